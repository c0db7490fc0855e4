# A restart script that never finishes on its own.
echo restart >> restart.marker
exec sleep 60
