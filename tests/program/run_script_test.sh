#!/bin/sh
# The README's run command, scripts/run, on a machine with no remote: what
# it builds goes to standard error, and its standard output is exactly the
# program's "No wiimotes found.", with status 0.
set -u
top=$1
build=$2
for dev in /sys/bus/hid/drivers/wiimote/*:*; do
	if [ -e "$dev" ]; then
		echo "SKIP: a remote is connected to this machine ($dev)"
		exit 77
	fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
WIIDRIVE_BUILD_DIR=$build "$top/scripts/run" </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
echo "exit status $rc; standard output:"
cat "$dir/out"
echo
echo "standard error: $(wc -l <"$dir/err") lines"
[ "$rc" -eq 0 ] || { cat "$dir/err"; echo "FAIL: exit status $rc"; exit 1; }
printf 'No wiimotes found.' | cmp -s - "$dir/out" || { echo "FAIL: standard output is not the program's alone"; exit 1; }
grep -q "Build files have been written" "$dir/err" || { echo "FAIL: the build's output did not go to standard error"; exit 1; }
echo "PASS"
