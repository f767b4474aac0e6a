# Sourced by the package tests: fail records a failed check and goes on, so
# that one run shows every fault; $dir is a scratch folder removed at the
# end.  A test ends with: [ "$fails" -eq 0 ] || exit 1
fails=0
fail() {
	echo "FAIL: $*"
	fails=$((fails + 1))
}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
