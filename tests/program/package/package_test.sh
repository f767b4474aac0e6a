#!/bin/sh
# Builds the Debian package (scripts/package, or cpack in a cross build),
# inspects it (files, modes, control fields, dependencies, hardening, no
# path of the build machine inside), runs lintian on it, unpacks it into a
# scratch root and runs the unpacked wiidrive once with no remote, on a
# pseudo-terminal named by WIIDRIVE_COM3: exactly "No wiimotes found.",
# status 0, and the line set to 115200 baud.
#
#   package_test.sh SOURCE BUILD VERSION ARCH KIND SYSROOT [EMULATOR...]
#
# KIND is native or cross; a cross build's SYSROOT holds the target's
# libraries and their packages (empty for a native build), EMULATOR runs the
# target's programs.
set -u
usage="usage: package_test.sh SOURCE BUILD VERSION ARCH native|cross SYSROOT [EMULATOR...]"
[ $# -ge 6 ] || { echo "$usage" >&2; exit 2; }
src=$1 build=$2 version=$3 arch=$4 kind=$5 sysroot=$6
shift 6
. "$src/tests/program/skip_with_remote.sh"
. "$(dirname "$0")/checks.sh"

# A native package is built as the README says, from scratch; a cross one
# from this build.
if [ "$kind" = native ]; then
	out=$dir/build
	"$src/scripts/package" "$out" "$arch" >"$dir/package.log" 2>&1
else
	out=$dir/out
	cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$dir/package.log" 2>&1
fi || {
	cat "$dir/package.log"
	echo "FAIL: building the package"
	exit 1
}
deb=$out/wiidrive_${version}_${arch}.deb
[ -f "$deb" ] || { cat "$dir/package.log"; ls "$out"; echo "FAIL: no $(basename "$deb")"; exit 1; }
echo "== $(basename "$deb")"

# The files, their owners and modes.
dpkg-deb -c "$deb" | tee "$dir/list"
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$dir/list" | sort >"$dir/files"
sort >"$dir/files.expected" <<LIST
-rwxr-xr-x root/root ./usr/bin/wiidrive
-rw-r--r-- root/root ./usr/lib/sysusers.d/wiidrive.conf
-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-wiidrive.rules
-rw-r--r-- root/root ./usr/share/doc/wiidrive/README.Debian
-rw-r--r-- root/root ./usr/share/doc/wiidrive/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/wiidrive/copyright
-rw-r--r-- root/root ./usr/share/man/man1/wiidrive.1.gz
LIST
diff -u "$dir/files.expected" "$dir/files" || fail "the files differ from the list above"
awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }' "$dir/list" | grep . && fail "directories not 0755 root/root"

# The control fields.
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = wiidrive ] || fail "Package is not wiidrive"
[ "$(field Version)" = "$version" ] || fail "Version is not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is not $arch"
dpkg-deb -f "$deb" Description | sed -n '2p' | grep -q . || fail "no extended description"

# Every library the program needs is a dependency, with the versions
# dpkg-shlibdeps computes for the packaged program against the target's
# libraries (this machine's, or a cross build's sysroot).  A library's
# package is Debian's name for its soname (libfoo.so.N: libfooN;
# libfoo2.so.N: libfoo2-N); the C library's parts are all libc6.
names() { tr ',' '\n' | sed 's/(.*)//; s/[[:space:]]//g' | grep . | sort -u; }
mkdir -p "$dir/root"
dpkg-deb -x "$deb" "$dir/root" || fail "dpkg-deb -x"
exe=$dir/root/usr/bin/wiidrive
readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | while read -r so; do
	case $so in
	libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*) echo libc6 ;;
	*.so.*)
		name=${so%%.so.*} n=${so##*.so.}
		case $name in *[0-9]) name=$name- ;; esac
		echo "$name$n" | tr _ -
		;;
	esac
done | sort -u >"$dir/needed"
depends=$(field Depends)
echo "$depends" | names >"$dir/depends"
diff -u "$dir/needed" "$dir/depends" || fail "Depends ($depends) is not the packages of the libraries the program needs"
computed=$(sh "$src/packaging/shlibdeps" "$arch" "$exe" ${sysroot:+"$sysroot"}) || fail "dpkg-shlibdeps on the packaged program"
echo "Depends: $depends"
[ "$depends" = "$computed" ] || fail "Depends ($depends) is not dpkg-shlibdeps's $computed"
echo "$depends" | grep -q '(>=' || fail "Depends carries no versions"

# The postinst creates the system group the udev rule names: run on the
# scratch root (an empty /etc, as a new system's) as dpkg --root runs it
# (DPKG_ROOT), the host's systemd-sysusers reads the package's sysusers.d
# file there.
mkdir -p "$dir/control" "$dir/root/etc"
dpkg-deb -e "$deb" "$dir/control" || fail "dpkg-deb -e"
[ "$(stat -c %A "$dir/control/postinst" 2>/dev/null)" = -rwxr-xr-x ] || fail "no postinst of mode 0755"
if command -v systemd-sysusers >/dev/null 2>&1; then
	DPKG_ROOT=$dir/root sh "$dir/control/postinst" configure || fail "the postinst failed"
	gid=$(awk -F: '$1 == "wiidrive" { print $3 }' "$dir/root/etc/group" 2>/dev/null)
	if [ -n "$gid" ] && [ "$gid" -lt 1000 ]; then
		echo "postinst: system group wiidrive, gid $gid"
	else
		fail "the postinst made no system group wiidrive (gid '$gid')"
	fi
fi

# Stripped as dh_strip strips (the compilers' .comment too), with the build
# id kept; hardened as Debian builds (lintian below looks at each feature).
file -L "$exe" | grep -q ', stripped' || fail "the program is not stripped"
readelf -S "$exe" | grep -qF ' .comment ' && fail "the program keeps its .comment section"
readelf -n "$exe" | grep -q 'Build ID: ' || fail "the program lost its build id"
for path in "$src" "$build" "$dir"; do
	found=$(
		grep -rlaF "$path" "$dir/root"
		dpkg-deb -I "$deb" | grep -F "$path"
		for gz in "$dir"/root/usr/share/doc/wiidrive/changelog.gz "$dir"/root/usr/share/man/man1/wiidrive.1.gz; do
			gzip -dc "$gz" | grep -qF "$path" && echo "$gz"
		done
	)
	[ -z "$found" ] || fail "the package holds the path $path: $found"
done

# lintian: no error and no warning, and among its notes no missing hardening
# feature and no section a stripped program should have lost.
lintian --fail-on error,warning --display-info "$deb" >"$dir/lintian" 2>&1
rc=$?
grep -v '^running with root privileges' "$dir/lintian"
[ "$rc" -eq 0 ] || fail "lintian reports an error or a warning (status $rc)"
grep -E ': (hardening-|binary-has-unneeded-section)' "$dir/lintian" >/dev/null &&
	fail "lintian finds the program built or stripped otherwise than Debian builds"

# The unpacked program, once.
python3 - "$@" "$exe" <<'PY' || fail "the unpacked wiidrive"
import os, subprocess, sys, termios
cmd = sys.argv[1:]
master, slave = os.openpty()
line = os.ttyname(slave)
os.close(slave)
env = dict(os.environ, WIIDRIVE_COM3=line)
run = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60)
# The master side reads the settings the program left on the line.
speed = termios.tcgetattr(master)[5]
print("exit status %d, output %r, %s at %s" %
      (run.returncode, run.stdout, "115200 baud" if speed == termios.B115200 else "not 115200 baud", line))
sys.exit(0 if run.returncode == 0 and run.stdout == b"No wiimotes found." and speed == termios.B115200 else 1)
PY

[ "$fails" -eq 0 ] || exit 1
echo PASS
