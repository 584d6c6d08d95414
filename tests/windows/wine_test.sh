# Shared by the Wine test scripts, sourced with the Windows build folder as
# $1: the build, the source, Wine, a scratch folder removed at the end
# (with any node still running), and a count of failures.
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine=${KV_WINE:-/usr/lib/wine/wine64}
scratch=$(mktemp -d)
trap 'jobs -p | xargs -r kill 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }
# Says what passed, while nothing has failed.
ok() { if [ "$failures" = 0 ]; then echo "ok: $case_name${1:+: $1}"; fi; }
