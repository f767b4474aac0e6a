#!/bin/sh
# scripts/deps as a user who is not root: apt-get runs through sudo where
# there is one, and through su where there is none (a Debian installed with
# a root password).  The commands it calls are stand-ins on PATH that log
# their arguments; the package list is one package that is "not installed".
set -u
top=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin" "$dir/scripts"
cp "$top/scripts/deps" "$dir/scripts/"
echo "wiidrive-test-package # a comment" >"$dir/scripts/list.txt"
stub() { printf '#!/bin/sh\n%s\n' "$2" >"$dir/bin/$1"; chmod +x "$dir/bin/$1"; }
stub id 'echo 1000'
stub dpkg-query 'exit 1'
stub apt-get 'echo "apt-get $*" >>"$LOG"'
# Only what the script needs besides the stand-ins.
for tool in sh sed grep dirname; do ln -s "$(command -v $tool)" "$dir/bin/$tool"; done
export LOG="$dir/log"
fail=0
check() { # name, expected log
	if [ "$(cat "$LOG" 2>/dev/null)" = "$2" ]; then echo "ok: $1"; else
		echo "FAIL: $1; log:"; cat "$LOG" 2>/dev/null; fail=1
	fi
	rm -f "$LOG"
}
expected="via-X apt-get update
apt-get install -y --no-install-recommends wiidrive-test-package"

stub sudo 'echo "via-sudo" >>"$LOG"; exec "$@"'
PATH=$dir/bin "$dir/scripts/deps" list.txt >/dev/null 2>&1
check "through sudo" "$(echo "$expected" | sed 's/^via-X /via-sudo\n/')"

rm "$dir/bin/sudo"
stub su '[ "$1" = root ] && [ "$2" = -c ] || exit 9; echo "via-su" >>"$LOG"; exec sh -c "$3"'
PATH=$dir/bin "$dir/scripts/deps" list.txt >"$dir/out" 2>&1
check "through su without sudo" "$(echo "$expected" | sed 's/^via-X /via-su\n/')"
grep -q "root's password" "$dir/out" || { echo "FAIL: nothing said why su asks for a password"; fail=1; }

stub su 'exit 1'
if PATH=$dir/bin "$dir/scripts/deps" list.txt >"$dir/out" 2>&1; then
	echo "FAIL: a refused su counted as installed"; fail=1
elif grep -q "As root, run:  apt-get install wiidrive-test-package" "$dir/out"; then
	echo "ok: a refused su says what to run"
else
	echo "FAIL: a refused su does not say what to run:"; cat "$dir/out"; fail=1
fi
[ "$fail" -eq 0 ] && echo PASS
exit "$fail"
