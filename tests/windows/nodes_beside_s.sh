#!/usr/bin/env bash
# Board nodes beside kv.exe /S under Wine, bounded in time.
#   nodes_beside_s.sh BUILD-WINDOWS-DIR [PART...]   (WINEPREFIX set, wineserver up)
# Parts (all by default):
#   open   a node that has USERS.DAT open for writing: kvcheck says it has it
#          open, and /S stops before any change with "KV: Can't access file
#          USERS.DAT"; a node that also locks a record: kvcheck says it holds a
#          lock (or, where /S waits on record locks, that it has the file open
#          for writing).
#   busy   four kinds of node (record locks with LockFileEx or none, read-write
#          sharing, with delete sharing or without), each on its own quarter
#          of the records, update the users file while /S runs at random
#          moments: no update is lost, and /S commits in the board's idle
#          moments.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"
shift
parts=${*:-open busy}

new_board() {
  board="$scratch/$1"
  mkdir -p "$board"
  cp "$source_dir/example/KV.CFG" "$source_dir/example/TRAILER.TXT" "$board/"
  (cd "$board" && "$wine" "$build/kv-node.exe" make USERS.DAT 300)
}
in_board() { (cd "$board" && timeout 60 "$wine" "$@"); }

# Starts a node that holds the users file for `seconds`, and waits until it does.
start_holder() {
  local mode=$1 seconds=$2
  (cd "$board" && timeout 60 "$wine" "$build/kv-node.exe" "$mode" USERS.DAT "$seconds") &
  holder=$!
  for _ in $(seq 200); do [ -e "$board/USERS.DAT.ready" ] && return 0; sleep 0.05; done
  fail "the $mode node did not open USERS.DAT"
}

part_open() {
  new_board open
  cp "$board/USERS.DAT" "$scratch/before.dat"
  start_holder hold 6
  local check run status
  check=$(in_board "$build/kvcheck.exe" --quiet --dry-run 2>&1) && status=0 || status=$?
  [ "$status" = 1 ] || fail "kvcheck beside an open node: status $status"
  grep -qF "another program has USERS.DAT open" <<<"$check" || fail "kvcheck: $check"
  ! grep -qF "holds a lock" <<<"$check" || fail "kvcheck calls an open a lock: $check"
  run=$(in_board "$build/kv.exe" KV.CFG /S 2>&1) && status=0 || status=$?
  [ "$status" = 1 ] || fail "kv /S beside an open node: status $status"
  grep -qF "KV: Can't access file USERS.DAT" <<<"$run" || fail "kv /S: $run"
  cmp -s "$scratch/before.dat" "$board/USERS.DAT" || fail "/S changed USERS.DAT"
  [ ! -e "$board/USERS.BAK" ] || fail "/S made USERS.BAK"
  wait "$holder" || fail "the hold node failed"
  ok "kvcheck status 1 (has USERS.DAT open), kv /S status 1 (Can't access file), nothing changed"

  start_holder holdlock 4
  check=$(in_board "$build/kvcheck.exe" --quiet --dry-run 2>&1) && status=0 || status=$?
  [ "$status" = 1 ] || fail "kvcheck beside a locking node: status $status"
  # A kvcheck that tells locks apart names the lock; one for an /S that
  # waits on record locks names the open for writing that stops it.
  grep -qE "another program (holds a lock on USERS.DAT|has USERS.DAT open for writing)" <<<"$check" ||
    fail "kvcheck: $check"
  wait "$holder" || fail "the holdlock node failed"
  ok "kvcheck status 1 beside a node with a record locked, and says so"
}

part_busy() {
  new_board busy
  local modes=(lock plain lock-delete plain-delete) runs=0 commits=0 statuses="" node slice
  local before=() pids=()
  for slice in 0 1 2 3; do
    before+=("$(in_board "$build/kv-node.exe" sum USERS.DAT $slice 4 | tr -d '\r')")
    (cd "$board" && timeout 60 "$wine" "$build/kv-node.exe" "${modes[$slice]}" USERS.DAT 10 $slice 4 \
       >"$scratch/$slice.count") &
    pids+=($!)
  done
  # /S at random moments while the nodes run, with two sets of brackets in
  # turn, so that every run that commits changes the levels.
  sed -e 's/^-10 15\r$/-10 16\r/' -e 's/^-2 20\r$/-2 21\r/' -e 's/^1 30\r$/1 31\r/' -e 's/^3 40\r$/3 41\r/' \
    "$board/KV.CFG" >"$board/OTHER.CFG"
  [ "$(cmp -l "$board/KV.CFG" "$board/OTHER.CFG" | wc -l)" = 4 ] || fail "OTHER.CFG is not KV.CFG with four levels one up"
  local end=$((SECONDS + 10)) config=KV.CFG
  while [ "$SECONDS" -lt "$end" ]; do
    sleep "0.$((RANDOM % 5))"
    config=$([ "$config" = KV.CFG ] && echo OTHER.CFG || echo KV.CFG)
    in_board "$build/kv.exe" "$config" /S >"$scratch/run.txt" 2>&1 && status=0 || status=$?
    runs=$((runs + 1)); statuses="$statuses $status"
    # A node that has the file open for writing stops /S before any change.
    if [ "$status" = 0 ]; then commits=$((commits + 1));
    elif [ "$status" != 1 ] || ! grep -qF "KV: Can't access file USERS.DAT" "$scratch/run.txt"; then
      fail "/S status $status: $(cat "$scratch/run.txt")"
    fi
  done
  for node in "${pids[@]}"; do wait "$node" || fail "a node failed"; done
  # Each node's updates, against what its own records gained.
  local made found tally=""
  for slice in 0 1 2 3; do
    made=$(tr -d '\r' <"$scratch/$slice.count")
    found=$(( $(in_board "$build/kv-node.exe" sum USERS.DAT $slice 4 | tr -d '\r') - before[slice] ))
    tally="$tally ${modes[$slice]} $made/$found"
    [ "$made" = "$found" ] || fail "the ${modes[$slice]} node made $made updates, and $found are in USERS.DAT"
  done
  [ "$commits" -gt 0 ] || fail "no /S run committed in $runs (statuses:$statuses)"
  echo "$case_name: updates made/in the file:$tally; $runs /S runs, $commits committed (statuses:$statuses)"
}

for case_name in $parts; do "part_$case_name"; done
[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "nodes beside /S: every part passed"
