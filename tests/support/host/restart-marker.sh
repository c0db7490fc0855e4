# Stands in for the installation's restart script: leaves a mark in the
# directory it runs in, so a test sees that it ran, where, and how often.
echo restart >> restart.marker
