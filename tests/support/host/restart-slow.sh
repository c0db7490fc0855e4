# A restart script that takes a while: a test can act while it runs.
echo restart >> restart.marker
sleep 2
