#!/bin/sh
# The README's run command, scripts/run, on a machine with no remote: what
# it builds goes to standard error, and its standard output is exactly the
# program's "No wiimotes found.", with status 0.  A device chosen with
# WIIDRIVE_COM3 stays in the build folder's cache for the runs after.
set -u
top=$1
build=$2
. "$(dirname "$0")/skip_with_remote.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A device exported by whoever runs the tests is not this test's to open.
unset WIIDRIVE_COM3
WIIDRIVE_BUILD_DIR=$build "$top/scripts/run" </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
echo "exit status $rc; standard output:"
cat "$dir/out"
echo
echo "standard error: $(wc -l <"$dir/err") lines"
[ "$rc" -eq 0 ] || { cat "$dir/err"; echo "FAIL: exit status $rc"; exit 1; }
printf 'No wiimotes found.' | cmp -s - "$dir/out" || { echo "FAIL: standard output is not the program's alone"; exit 1; }
grep -q "Build files have been written" "$dir/err" || { echo "FAIL: the build's output did not go to standard error"; exit 1; }

# The choice of device: given once, kept by the runs after.
cached() { sed -n 's/^WIIDRIVE_COM3:[A-Z]*=//p' "$build/CMakeCache.txt"; }
choice="$dir/no-such-tty"
WIIDRIVE_COM3=$choice WIIDRIVE_BUILD_DIR=$build "$top/scripts/run" </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
echo "with WIIDRIVE_COM3: exit status $rc, cached device $(cached)"
[ "$rc" -eq 0 ] && printf 'No wiimotes found.' | cmp -s - "$dir/out" || { cat "$dir/err"; echo "FAIL: a run with a missing device"; exit 1; }
[ "$(cached)" = "$choice" ] || { echo "FAIL: the device given is not in the cache"; exit 1; }
WIIDRIVE_BUILD_DIR=$build "$top/scripts/run" </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
echo "again without it: exit status $rc, cached device $(cached)"
[ "$rc" -eq 0 ] || { cat "$dir/err"; echo "FAIL: exit status $rc"; exit 1; }
[ "$(cached)" = "$choice" ] || { echo "FAIL: a run without the variable lost the choice"; exit 1; }
# Back to the built-in default for the next run of this test.
cmake -S "$top" -B "$build" -UWIIDRIVE_COM3 >/dev/null 2>&1
echo "PASS"
