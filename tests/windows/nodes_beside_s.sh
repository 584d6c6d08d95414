#!/usr/bin/env bash
# Board nodes beside kv.exe /S and kvundo.exe under Wine, bounded in time.
#   nodes_beside_s.sh BUILD-WINDOWS-DIR [PART...]   (WINEPREFIX set, wineserver up)
# Parts (all by default):
#   open   one program holds a file while kvcheck, /S and kvundo look at it:
#          a table of holders, each with kvcheck's status and reason, kv's
#          status and message, and whether the users file kept its levels.
#   busy   a table of node kinds: for each, nodes update their own slices of
#          the records while /S and kvundo run at random moments (and
#          kvcheck between them); each row gives the updates, the updates
#          lost, the failed calls, the runs and the runs committed.
# The rows of each table run at once, each on a board of its own.
#
# Wine refuses no read or write in a range another process locked, as
# Windows does; kv-test.exe and the nodes that take no lock ask the locks
# first, so that both meet the lock violations a Windows board gives.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"
shift
parts=${*:-open busy}

# A board of the row's own, and a folder beside it for the row's files.
new_board() {
  board="$scratch/$case_name-board$row"
  work="$scratch/$case_name-work$row"
  mkdir -p "$board" "$work"
  cp "$source_dir/example/KV.CFG" "$source_dir/example/TRAILER.TXT" "$board/"
  (cd "$board" && "$wine" "$build/kv-node.exe" make USERS.DAT 300)
}
in_board() { (cd "$board" && timeout 60 "$wine" "$@"); }
kv_exe() { if [ -e "$build/kv-test.exe" ]; then echo "$build/kv-test.exe"; else echo "$build/kv.exe"; fi; }
kvundo_exe() { if [ -e "$build/kvundo-test.exe" ]; then echo "$build/kvundo-test.exe"; else echo "$build/kvundo.exe"; fi; }
level_of() { in_board "$build/kv-node.exe" level USERS.DAT "$1" | tr -d '\r'; }

# Starts a holder of `file` for `seconds`, and waits until it has it.
start_holder() {
  local mode=$1 file=$2 seconds=$3 record=${4:-0}
  (cd "$board" && timeout 60 "$wine" "$build/kv-node.exe" "$mode" "$file" "$seconds" "$record") &
  holder=$!
  for _ in $(seq 200); do [ -e "$board/$file.ready" ] && return 0; sleep 0.05; done
  fail "the $mode holder did not open $file"
}

# Runs the rows of a table at once, each a line of arguments to
# `row_function` in a board of its own, and prints their lines in the
# table's order.
rows_at_once() {
  local row_function=$1 pids=() line last=0
  row=0
  while IFS= read -r line; do
    [ -n "$line" ] && [ "${line:0:1}" != "#" ] || continue
    row=$((row + 1)); last=$row
    (failures=0; eval "$row_function $line" >"$scratch/row$row.out" 2>&1; echo "$failures" >"$scratch/row$row.failures") &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for row in $(seq 1 "$last"); do
    cat "$scratch/row$row.out"
    failures=$((failures + $(cat "$scratch/row$row.failures" 2>/dev/null || echo 1)))
  done
}

# Under KV.CFG's brackets record 1 goes from level 20 to 30, record 7
# stays at 20 and record 8 goes to 15.

# One row of the holders' table: HOLDER FILE SECONDS HELD-RECORD
# KVCHECK-STATUS KVCHECK-WORDS KV-STATUS KV-WORDS RECORD LEVEL-AFTER, the
# last two a record /S would change and the level it has after the run.
holder_row() {
  local mode=$1 file=$2 seconds=$3 held=$4 want_check=$5 check_words=$6 want_kv=$7 kv_words=$8 watched=$9
  local want_level=${10}
  new_board
  # A board that has had one night: a backup for the holders of USERS.BAK.
  in_board "$(kv_exe)" KV.CFG /S >/dev/null 2>&1 || fail "the first night failed"
  in_board "$(kvundo_exe)" KV.CFG >/dev/null 2>&1 || fail "the first night's undo failed"
  if [ "$mode" = link ]; then
    rm "$board/USERS.BAK" && ln "$board/USERS.DAT" "$board/USERS.BAK"
  elif [ "$mode" != none ]; then
    start_holder "$mode" "$file" "$seconds" "$held"
  fi
  local check run status check_status
  check=$(in_board "$build/kvcheck.exe" --quiet --dry-run 2>&1) && check_status=0 || check_status=$?
  rm -f "$board/TOPTEN.TXT"
  run=$(in_board "$(kv_exe)" KV.CFG /T /S 2>&1) && status=0 || status=$?
  local level
  level=$(level_of "$watched")
  [ "$check_status" = "$want_check" ] || fail "$mode $file: kvcheck status $check_status: $check"
  [ -z "$check_words" ] || grep -qF "$check_words" <<<"$check" || fail "$mode $file: kvcheck says: $check"
  [ "$status" = "$want_kv" ] || fail "$mode $file: kv /S status $status: $run"
  grep -qF "$kv_words" <<<"$run" || fail "$mode $file: kv /S says: $run"
  if ! grep -qF "Levels left" <<<"$kv_words" && grep -qF "Levels left" <<<"$run"; then
    fail "$mode $file: kv /S left levels: $run"
  fi
  [ "$level" = "$want_level" ] || fail "$mode $file: record $watched has level $level"
  # A run that stops before the passes puts no report up.
  if [ "$status" = 1 ] && [ -e "$board/TOPTEN.TXT" ]; then fail "$mode $file: /S stopped after the reports"; fi
  [ -z "${holder:-}" ] || wait "$holder" || fail "the $mode holder failed"
  holder=
  printf '  %-9s %-10s kvcheck %s, kv %s, record %s level %s: %s\n' "$mode" "$file" "$check_status" "$status" \
    "$watched" "$level" "$(tr -d '\r' <<<"$run" | grep -v -e '^Scanning' -e '^Updating' -e ' ran for ' | head -1)"
}

# What /S says of one record it copied while a node held it past the wait.
HELD_ONE="KV: Levels left as they were: 0 changed by another program meanwhile, 0 in records locked past the wait,"
HELD_ONE="$HELD_ONE 1 records copied while a node held them locked, their levels left"

part_open() {
  holder=
  echo "$case_name: holder, file, kvcheck's status, kv /T /S's status, the level of a record /S changes"
  rows_at_once holder_row <<'ROWS'
none USERS.DAT 0 0 0 "" 0 "Updating users file" 1 30
# Nodes may keep the users file open with read-write sharing.
hold USERS.DAT 4 0 0 "" 0 "Updating users file" 1 30
# A record locked past the run's wait: copied as it is, its level left, counted.
holdlock USERS.DAT 6 1 0 "" 0 "$HELD_ONE" 1 20
# The same with a lock given back once the copy is made: the level is
# still left, since the copy has the record as it was on disk.
holdcopy USERS.DAT 6 1 0 "" 0 "$HELD_ONE" 1 20
# A record whose level stays, locked past the wait, keeps no other
# record's level: only the record whose level changes is locked.
holdlock USERS.DAT 6 7 0 "" 0 "$HELD_ONE" 8 15
# A reader that shares only reading stops /S before any change.
reader USERS.DAT 4 0 1 "another program has USERS.DAT open denying others writing" 1 "KV: Can't access file USERS.DAT" 1 20
# A reader of the backup: it cannot be replaced, found before the passes.
reader USERS.BAK 4 0 1 "another program has the backup USERS.BAK open" 1 "KV: Can't access file USERS.BAK" 1 20
link USERS.BAK 0 0 1 "USERS.BAK is a second name (a hard link) of USERS.DAT" 1 "KV: Can't access file USERS.BAK: it is a second name of USERS.DAT, to be removed with the nodes down" 1 20
ROWS
  ok "every holder as the table says"
}

# One row of the node kinds' table: KIND NODES RUNNER, where RUNNER is kv
# (/S and kvundo in turn, and kvcheck) or kvcheck (kvcheck alone).
kind_row() {
  local kind=$1 nodes=$2 runner=$3 seconds=8
  new_board
  local before=() pids=() slice
  for slice in $(seq 0 $((nodes - 1))); do
    before+=("$(in_board "$build/kv-node.exe" sum USERS.DAT "$slice" "$nodes" | tr -d '\r')")
  done
  cp "$board/USERS.DAT" "$work/before.dat"
  for slice in $(seq 0 $((nodes - 1))); do
    (cd "$board" && timeout 60 "$wine" "$build/kv-node.exe" "$kind" USERS.DAT "$seconds" "$slice" "$nodes" \
       >"$work/$slice.count") &
    pids+=($!)
  done
  sleep 0.5
  local end=$((SECONDS + seconds - 1)) runs=0 commits=0 checks=0 check_fails=0 statuses="" status turn=0 program
  while [ "$SECONDS" -lt "$end" ]; do
    # kvcheck alone looks as often as it can.
    [ "$runner" = kvcheck ] || sleep "0.$((RANDOM % 4))"
    if [ "$runner" = kv ]; then
      program=$([ $((turn % 2)) = 0 ] && echo "$(kv_exe) KV.CFG /S" || echo "$(kvundo_exe) KV.CFG")
      turn=$((turn + 1))
      in_board $program >"$work/run.txt" 2>&1 && status=0 || status=$?
      runs=$((runs + 1)); statuses="$statuses $status"
      if [ "$status" = 0 ]; then commits=$((commits + 1))
      elif ! grep -qE "(KV|kvundo): Can't access file USERS.DAT" "$work/run.txt"; then
        fail "$kind: ${program##*/} status $status: $(cat "$work/run.txt")"
      fi
    fi
    in_board "$build/kvcheck.exe" --quiet --dry-run >"$work/check.txt" 2>&1 && status=0 || status=$?
    checks=$((checks + 1))
    [ "$status" = 0 ] || check_fails=$((check_fails + 1))
  done
  for node in "${pids[@]}"; do wait "$node" || fail "$kind: a node failed"; done
  local made found failed updates=0 lost=0 failures_seen=0
  for slice in $(seq 0 $((nodes - 1))); do
    read -r made failed < <(tr -d '\r' <"$work/$slice.count")
    found=$(( $(in_board "$build/kv-node.exe" sum USERS.DAT "$slice" "$nodes" | tr -d '\r') - before[slice] ))
    updates=$((updates + made)); lost=$((lost + made - found)); failures_seen=$((failures_seen + failed))
  done
  printf '  %-13s %2s nodes  updates %5s  lost %s  failed calls %4s  runs %2s  committed %2s  kvcheck %s of %s not 0\n' \
    "$kind" "$nodes" "$updates" "$lost" "$failures_seen" "$runs" "$commits" "$check_fails" "$checks"
  [ "$lost" = 0 ] || fail "$kind: $lost updates lost"
  case $kind in
    deny*)
      [ "$commits" = 0 ] || fail "$kind: $commits runs committed beside a node denying write sharing"
      [ "$check_fails" = "$checks" ] || fail "$kind: kvcheck said 0 beside a node denying write sharing"
      # Nothing but the node's own calls words changed.
      if cmp -l "$work/before.dat" "$board/USERS.DAT" | awk '{ o = ($1 - 1) % 152 } o != 121 && o != 122 { bad = 1 } END { exit !bad }'; then
        fail "$kind: a stopped run changed USERS.DAT"
      fi
      [ ! -e "$board/USERS.BAK" ] || fail "$kind: a stopped run made USERS.BAK" ;;
    plain*)
      [ "$commits" = "$runs" ] || fail "$kind: $commits of $runs runs committed (statuses:$statuses)"
      [ "$runner" = kv ] || [ "$failures_seen" = 0 ] || fail "$kind: kvcheck's looks failed $failures_seen node calls" ;;
    *)
      [ "$commits" = "$runs" ] || fail "$kind: $commits of $runs runs committed (statuses:$statuses)"
      [ "$failures_seen" = 0 ] || fail "$kind: $failures_seen updates failed"
      [ "$check_fails" = 0 ] || fail "$kind: kvcheck said $check_fails times that /S would stop" ;;
  esac
  [ "$runner" != kv ] || [ "$runs" -gt 0 ] || fail "$kind: no run"
}

part_busy() {
  echo "$case_name: node kind, nodes, their updates and those lost, failed calls, /S and kvundo runs and commits"
  rows_at_once kind_row <<'ROWS'
lock 4 kv
lock-delete 4 kv
retry 4 kv
retry-delete 4 kv
plain 4 kv
keep 4 kv
keep-delete 4 kv
deny 1 kv
# kvcheck's looks take no lock and deny no sharing: a node that neither
# locks nor retries meets no failure beside kvcheck alone.
plain 4 kvcheck
ROWS
  ok "every node kind as the table says"
}

for case_name in $parts; do "part_$case_name"; done
[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "nodes beside /S: every part passed"
