#!/bin/sh
# Sample restart script. The monitor runs it with /bin/sh from the
# application directory before every start of the relaying child, with no
# argument, and cuts it short after 10 seconds. Put what the site needs
# before a start here (fetching a configuration, checking the network...).
# Its output goes to the monitor's standard output (the journal under the
# service manager).
echo "sbcrestart.bat: asked to prepare a start of the child in $(pwd); nothing to do"
exit 0
