#!/bin/sh
# wiidrive.exe as users build it: it needs no DLL beyond Windows' own, and
# under wine, where no remote is found, it prints exactly "No wiimotes
# found." after the 5 s search and exits with status 0.
#
#   wiidrive_exe_test.sh WIIDRIVE_EXE OBJDUMP RUNNER...
#
# RUNNER is the command that runs a Windows program under wine
# (run-windows-test with its arguments).
set -u
exe=$1
objdump=$2
shift 2

dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $dlls)"
for dll in $dlls; do
	case $(echo "$dll" | tr 'A-Z' 'a-z') in
	kernel32.dll | msvcrt.dll | hid.dll | setupapi.dll | bthprops.cpl) ;;
	*) echo "FAIL: $exe needs $dll"; exit 1 ;;
	esac
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'No wiimotes found.' >"$dir/expected"
start=$(date +%s%N)
"$@" "$exe" </dev/null >"$dir/out" 2>"$dir/err"
rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "exit status $rc after $ms ms (wine's start and end included); output:"
cat "$dir/out"
echo
[ "$rc" -eq 0 ] || { echo "FAIL: exit status $rc"; cat "$dir/err"; exit 1; }
cmp -s "$dir/out" "$dir/expected" || { echo "FAIL: output differs"; exit 1; }
[ "$ms" -ge 5000 ] || { echo "FAIL: ended before the 5 s search"; exit 1; }
echo "PASS"
