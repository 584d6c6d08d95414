#!/usr/bin/env bash
# Times kv beside cp on generated users files of 1,000, 32,768 and
# 1,000,000 records, and measures peak memory. Run by hand; not part of CI.
# kv /S syncs the new users file to the disk, so "cp and sync" is the copy
# that does the same work.
#   bench/run_bench.sh [build-dir]      (needs hyperfine and python3)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kv=$(cd "${1:-$here/../build}" && pwd)/kv
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

for records in 1000 32768 1000000; do
  python3 "$here/make_users.py" "$records" "base-$records.dat"
  printf 'USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25, 45\r\n20 60 TOPTEN.TXT\r\n-10 15\r\n-2 20\r\n1 30\r\n3 40\r\n' > KV.CFG
  prepare="rm -f USERS.BAK USERS.LST TOPTEN.TXT; cp base-$records.dat USERS.DAT"
  hyperfine --warmup 2 --runs 10 --export-markdown "result-$records.md" \
    --prepare "$prepare" \
    -n "cp ($records records)" "cp USERS.DAT COPY.DAT" \
    -n "cp and sync ($records records)" "cp USERS.DAT COPY.DAT && sync COPY.DAT" \
    -n "kv /S ($records records)" "$kv /S" \
    -n "kv /T /S /U ($records records)" "$kv /T /S /U" >/dev/null
  cat "result-$records.md"
  eval "$prepare"
  /usr/bin/time -f "peak memory of kv /T /S /U on $records records: %M KB" "$kv" /T /S /U 2>&1 | tail -n 1
done
