#!/usr/bin/env bash
# Names of files in KV.CFG under Wine: a file saved as UTF-8, with or
# without a byte-order mark, names them in UTF-8; an ANSI file, or one
# whose bytes are no UTF-8 text, in the ANSI code page (Windows-1252 here).
#   utf8_names.sh BUILD-WINDOWS-DIR    (WINEPREFIX set, wineserver up)
# Each board keeps its users file and users list in a folder with an
# accent; the reports and the users file are byte for byte those of the
# example board run with plain names.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"
# Unix names in UTF-8 for Wine; its ANSI code page is then Windows-1252.
export LANG=C.UTF-8
clock=545736600

# KV.CFG of the example board with the users file and the users list in
# `folder`, saved as `saved`: utf8, bom (UTF-8 with a byte-order mark),
# ansi (Windows-1252), or mixed (UTF-8 names beside a code page 437 rule).
make_config() {
  local folder=$1 saved=$2 text
  text=$(sed -e "s|^USERS.DAT\r\$|$folder\\\\USERS.DAT\r|" -e "s|^USERS.LST\r\$|$folder\\\\USERS.LST\r|" \
    "$source_dir/example/KV.CFG")$'\r'
  case $saved in
    utf8) printf '%s\n' "$text" ;;
    bom) printf '\xef\xbb\xbf%s\n' "$text" ;;
    ansi) printf '%s\n' "$text" | iconv -f UTF-8 -t WINDOWS-1252 ;;
    mixed) printf '; \xc9\xcd\xcd\xbb\r\n%s\n' "$text" ;;
  esac
}

run_kv() {
  (cd "$1" && KV_TEST_CLOCK=$clock "$wine" "$build/kv-test.exe" KV.CFG /T /S /U >"$1/kv.txt" 2>&1 </dev/null) && kv_status=0 ||
    kv_status=$?
}

# The example board, with plain names, run once: what every board gives.
case_name=reference
reference="$scratch/reference"
mkdir -p "$reference"
cp "$source_dir"/example/{KV.CFG,USERS.DAT,TRAILER.TXT} "$reference/"
run_kv "$reference"
[ "$kv_status" = 0 ] || fail "the example board: status $kv_status: $(cat "$reference/kv.txt")"

long_folder="B$(printf 'ö%.0s' $(seq 34))"      # 69 bytes: its users file's line is 79 bytes
# case name | the folder | KV.CFG saved as | kv.exe status | kvcheck.exe status | kvcheck's word on the names
while IFS='|' read -r case_name folder saved want_kv want_check encoding; do
  [ -n "$case_name" ] || continue
  folder=${folder/LONG/$long_folder}
  board="$scratch/$case_name"
  mkdir -p "$board/$folder"
  cp "$source_dir/example/USERS.DAT" "$board/$folder/"
  cp "$source_dir/example/TRAILER.TXT" "$board/"
  make_config "$folder" "$saved" >"$board/KV.CFG"
  (cd "$board" && "$wine" "$build/kvcheck.exe" --dry-run KV.CFG >"$board/check.txt" 2>&1 </dev/null) && check_status=0 ||
    check_status=$?
  [ "$check_status" = "$want_check" ] || fail "kvcheck.exe: status $check_status: $(cat "$board/check.txt")"
  grep -qF "(its file names are in $encoding)" "$board/check.txt" || fail "kvcheck.exe: $(cat "$board/check.txt")"
  run_kv "$board"
  [ "$kv_status" = "$want_kv" ] || fail "kv.exe: status $kv_status: $(cat "$board/kv.txt")"
  if [ "$want_kv" = 0 ]; then
    for name in TOPTEN.TXT "$folder/USERS.LST" "$folder/USERS.DAT" "$folder/USERS.BAK"; do
      cmp -s "$reference/${name##*/}" "$board/$name" || fail "$name differs from the example board's"
    done
  else
    grep -qF "KV: Can't access file " "$board/kv.txt" || fail "kv.exe: $(cat "$board/kv.txt")"
    cmp -s "$source_dir/example/USERS.DAT" "$board/$folder/USERS.DAT" || fail "the users file changed"
  fi
  ok "kv.exe $kv_status, kvcheck.exe $check_status"
done <<'CASES'
utf8-with-a-mark|Böard1|bom|0|0|UTF-8
utf8-without-a-mark|Böard1|utf8|0|0|UTF-8
ansi|Böard1|ansi|0|0|the ANSI code page
utf8-name-of-79-bytes|LONG|utf8|0|0|UTF-8
utf8-beside-a-cp437-rule|Böard1|mixed|1|1|the ANSI code page
CASES

# The configuration's own name comes from the command line, in the ANSI
# code page, whatever encoding its names are in: named in UTF-8 as the top
# uploader file, it is still known as the configuration, and no report
# is written over it.
case_name=configuration-named-on-the-command-line
board="$scratch/$case_name"
mkdir -p "$board"
cp "$source_dir"/example/{USERS.DAT,TRAILER.TXT} "$board/"
sed -e 's/^5 60 TOPTEN.TXT TRAILER.TXT/5 60 Cönfig.CFG TRAILER.TXT/' "$source_dir/example/KV.CFG" >"$board/Cönfig.CFG"
cp "$board/Cönfig.CFG" "$scratch/config.before"
(cd "$board" && "$wine" "$build/kv.exe" Cönfig.CFG /T >"$board/kv.txt" 2>&1 </dev/null) && kv_status=0 || kv_status=$?
[ "$kv_status" = 2 ] || fail "kv.exe: status $kv_status: $(cat "$board/kv.txt")"
grep -qF "KV: Can't create top uploader file Cönfig.CFG" "$board/kv.txt" || fail "kv.exe: $(cat "$board/kv.txt")"
cmp -s "$scratch/config.before" "$board/Cönfig.CFG" || fail "the configuration was written over"
ok "kv.exe $kv_status"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "names in KV.CFG: every case passed"
