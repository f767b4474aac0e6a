#!/bin/sh
# Runs scripts/package twice, in two folders of different names and depths,
# one after the other (the second in another time zone, umask and locale),
# and compares what they made byte for byte: each
# Debian package and the Windows zip.  Where two differ it shows where (the
# archives' members with their times and owners, the files and their
# bytes).
#
#   reproducible_test.sh SOURCE VERSION
set -u
[ $# -eq 2 ] || { echo "usage: reproducible_test.sh SOURCE VERSION" >&2; exit 2; }
src=$1 version=$2
. "$(dirname "$0")/checks.sh"

# What scripts/package makes by default: the package of this machine's
# architecture; on amd64 also those of the cross builds, and the zip.
native=$(dpkg --print-architecture)
archs=$native expected=
[ "$native" != amd64 ] || archs="amd64 arm64 armhf" expected="wiidrive-$version-windows-x86_64.zip"
for arch in $archs; do
	expected="$expected wiidrive_${version}_$arch.deb"
done
# The second build also runs as another machine might: another time zone,
# umask and locale.
build() {
	start=$(date +%s)
	"$src/scripts/package" "$1" >"$dir/log" 2>&1 || { cat "$dir/log"; echo "FAIL: scripts/package $1"; exit 1; }
	echo "scripts/package in $(basename "$1")/: $(($(date +%s) - start)) s"
}
build "$dir/first"
(
	umask 0002
	export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8
	build "$dir/second/elsewhere"
) || exit 1

# How two archives differ, member by member.
show() {
	case $1 in
	*.deb)
		for what in "ar tv" "dpkg-deb -c" "dpkg-deb -I"; do
			$what "$dir/first/$1" >"$dir/a" 2>&1
			$what "$dir/second/elsewhere/$1" >"$dir/b" 2>&1
			diff -u "$dir/a" "$dir/b" | sed "s/^/$what: /"
		done
		mkdir -p "$dir/x/a" "$dir/x/b"
		dpkg-deb -x "$dir/first/$1" "$dir/x/a"
		dpkg-deb -x "$dir/second/elsewhere/$1" "$dir/x/b"
		diff -r "$dir/x/a" "$dir/x/b"
		rm -rf "$dir/x"
		;;
	*.zip)
		for zip in "$dir/first/$1" "$dir/second/elsewhere/$1"; do
			python3 - "$zip" <<'PY'
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.date_time, oct(i.external_attr >> 16), i.create_system, i.compress_type,
              i.extra.hex(), hashlib.sha256(z.read(i)).hexdigest())
PY
		done >"$dir/members"
		cat "$dir/members"
		;;
	esac
}

for name in $expected; do
	a=$dir/first/$name b=$dir/second/elsewhere/$name
	if [ ! -f "$a" ] || [ ! -f "$b" ]; then
		fail "$name was not made twice"
	elif cmp -s "$a" "$b"; then
		echo "$(sha256sum "$a" | cut -d' ' -f1)  $name (both builds)"
	else
		sha256sum "$a" "$b"
		show "$name"
		fail "$name differs between the two builds"
	fi
done
[ "$fails" -eq 0 ] || exit 1
echo PASS
