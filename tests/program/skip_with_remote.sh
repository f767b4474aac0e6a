# Sourced by the tests that run wiidrive for real and expect it to find no
# remote: with one connected to this machine they cannot hold, and skip.
for dev in /sys/bus/hid/drivers/wiimote/*:*; do
	if [ -e "$dev" ]; then
		echo "SKIP: a remote is connected to this machine ($dev)"
		exit 77
	fi
done
