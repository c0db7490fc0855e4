#!/bin/sh
# Sample update script. The child runs it with /bin/sh from the application
# directory when the PBX asks for an update, with the checked download URL
# as its one argument, and does not wait for it. What an update means is the
# site's choice: this sample installs nothing.
echo "sbcupdate.bat: asked to update from ${1:-(no URL)}; this sample installs nothing"
exit 0
