#!/bin/sh
# wiidrive as built for users, on a machine with no remote: after the 5 s
# search it prints exactly "No wiimotes found." and exits with status 0.
#
#   no_remote_test.sh WIIDRIVE [EMULATOR...]
#
# EMULATOR is the command that runs the build's programs, in a build for
# another machine.
set -u
exe=$1
shift
. "$(dirname "$0")/skip_with_remote.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'No wiimotes found.' >"$dir/expected"
start=$(date +%s%N)
env -u WIIDRIVE_COM3 "$@" "$exe" </dev/null >"$dir/out"
rc=$?
end=$(date +%s%N)
ms=$(( (end - start) / 1000000 ))
echo "exit status $rc after $ms ms; output:"
cat "$dir/out"
echo
[ "$rc" -eq 0 ] || { echo "FAIL: exit status $rc"; exit 1; }
cmp -s "$dir/out" "$dir/expected" || { echo "FAIL: output differs"; exit 1; }
[ "$ms" -ge 5000 ] || { echo "FAIL: ended before the 5 s search"; exit 1; }
[ "$ms" -lt 7000 ] || { echo "FAIL: took too long after the 5 s search"; exit 1; }
echo "PASS"
