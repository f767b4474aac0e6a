#!/bin/sh
# The Windows download as a user gets it: the zip holds wiidrive.exe,
# README.txt and LICENSE.txt, in that order, the texts with Windows' line
# ends (CRLF, no bare LF) and a Windows user's README; the unpacked
# wiidrive.exe then passes wiidrive_exe_test.sh (Windows' own DLLs only,
# exactly "No wiimotes found." and status 0 under wine).
#
#   wiidrive_zip_test.sh ZIP OBJDUMP RUNNER...
set -u
zip=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$zip" "$dir" <<'PY' || exit 1
import sys, zipfile
zip, out = sys.argv[1:]
with zipfile.ZipFile(zip) as z:
    names = z.namelist()
    print("members:", " ".join(names))
    if names != ["wiidrive.exe", "README.txt", "LICENSE.txt"]:
        sys.exit("FAIL: the members are not wiidrive.exe, README.txt, LICENSE.txt")
    z.extractall(out)
    for text in names[1:]:
        data = z.read(text)
        if b"\n" not in data or data.count(b"\n") != data.count(b"\r\n"):
            sys.exit("FAIL: %s has lines not ended by CRLF" % text)
PY
# The README is the Windows user's: it names the port and the program, and
# speaks of no Linux device or script of the source tree beyond the one
# command that makes the zip.
grep -q 'COM3' "$dir/README.txt" || { echo "FAIL: README.txt does not name COM3"; exit 1; }
grep -q 'wiidrive.exe' "$dir/README.txt" || { echo "FAIL: README.txt does not name wiidrive.exe"; exit 1; }
grep -nE '/dev/|scripts/run|scripts/test|WIIDRIVE_COM3' "$dir/README.txt" && { echo "FAIL: README.txt speaks of Linux"; exit 1; }
grep -q 'Permission is hereby granted' "$dir/LICENSE.txt" || { echo "FAIL: LICENSE.txt is not the licence"; exit 1; }
exec sh "$here/wiidrive_exe_test.sh" "$dir/wiidrive.exe" "$@"
