# Stands in for the installation's update script: records how it was called.
printf '%s\n' "$#" "$1" "$(pwd)" > update.args.tmp
mv update.args.tmp update.args
