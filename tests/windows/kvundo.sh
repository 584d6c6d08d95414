#!/usr/bin/env bash
# kvundo.exe under Wine: its usage, its refusals, and a bad night undone.
#   kvundo.sh BUILD-WINDOWS-DIR    (WINEPREFIX set, wineserver up)
# Each case starts from the example board; a "night" is kv.exe KV.CFG /S
# with brackets that move every user they reach.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"

new_board() {
  board="$scratch/$case_name"
  mkdir -p "$board"
  cp "$source_dir"/example/{KV.CFG,USERS.DAT,TRAILER.TXT} "$board/"
  cp "$board/USERS.DAT" "$scratch/$case_name.before"
}
in_board() { (cd "$board" && timeout 60 "$wine" "$@" </dev/null); }
night() { in_board "$build/kv.exe" KV.CFG /S >"$board/night.txt" 2>&1 || fail "the night: $(cat "$board/night.txt")"; }

# Turns the bits of one byte in the middle of the file.
damage() {
  local at=$(($(stat -c %s "$1") / 2)) byte
  byte=$(od -An -tu1 -j "$at" -N1 "$1")
  printf "\\$(printf %o $((255 - byte)))" | dd of="$1" bs=1 seek="$at" conv=notrunc status=none
}

# Starts a node that keeps USERS.DAT open (hold: sharing reading and
# writing; reader: denying others writing), and waits until it has.
start_holder() {
  (cd "$board" && timeout 60 "$wine" "$build/kv-node.exe" "$1" USERS.DAT 6 </dev/null) &
  holder=$!
  for _ in $(seq 200); do [ -e "$board/USERS.DAT.ready" ] && return 0; sleep 0.05; done
  fail "the node did not open USERS.DAT"
}

# case name | what is done first | kvundo's arguments | its status | words it says | USERS.DAT after: before, night
while IFS='|' read -r case_name setup arguments want_status words after; do
  [ -n "$case_name" ] || continue
  new_board
  holder=
  eval "$setup"
  [ "$case_name" != node-holds-the-users-file ] || start_holder hold
  [ "$case_name" != reader-denies-writing ] || start_holder reader
  cp "$board/USERS.DAT" "$scratch/$case_name.night"
  # shellcheck disable=SC2086  # the arguments are words of the table
  output=$(in_board "$build/kvundo.exe" $arguments 2>&1) && status=0 || status=$?
  [ -z "$holder" ] || wait "$holder" || true
  [ "$status" = "$want_status" ] || fail "status $status, wanted $want_status: $output"
  grep -qF -- "$words" <<<"$output" || fail "it says: $output"
  cmp -s "$scratch/$case_name.$after" "$board/USERS.DAT" || fail "USERS.DAT is not as $after"
  ok "status $status"
done <<'CASES'
usage|true|/?|0|Usage: kvundo [--dry-run] [configfile]|before
unknown-option|true|--frobnicate|64|kvundo: unknown option --frobnicate|before
no-night-yet|true||1|kvundo: No list of changes (USERS.BAK.kv-changes)|before
no-configuration|true|NOSUCH.CFG|1|KV: can't open NOSUCH.CFG|before
damaged-list|night; damage "$board/USERS.BAK.kv-changes"|KV.CFG|1|is damaged|night
node-holds-the-users-file|night|KV.CFG|0|kvundo: 5 of 5 levels put back|before
reader-denies-writing|night||1|kvundo: Can't access file USERS.DAT|night
dry-run-after-a-night|night|--dry-run KV.CFG|0|put back|night
a-bad-night-undone|night|KV.CFG|0|kvundo: 5 of 5 levels put back|before
undone-twice|night; in_board "$build/kvundo.exe" >/dev/null 2>&1|KV.CFG|0|put back already: nothing to do|before
CASES

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "kvundo.exe: every case passed"
