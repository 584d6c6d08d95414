#!/usr/bin/env bash
# The nightly batch file under Wine's cmd: each status of kvcheck reaches
# the log and chooses its run of kv, and kv's own status is logged.
#   nightly_batch.sh BUILD-WINDOWS-DIR    (WINEPREFIX set, wineserver up)
# Boards that really give kvcheck's statuses 0, 1 and 2 and kv's 0 and 2,
# and a stand-in kvcheck for 3, 64, 74 and a status the file does not know.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"

# A board as shipped, with the batch file and the programs beside it.
make_board() {
  board="$scratch/$case_name"
  mkdir -p "$board"
  cp "$source_dir"/example/* "$board/"
  cp "$build/kv.exe" "$build/kvcheck.exe" "$board/"
}

# Runs the batch file as a scheduled task would: started in another
# folder, the board's folder given, the build folder on the PATH (for the
# programs when they are not beside the batch file).
run_batch() {
  (cd "$scratch" && WINEPATH="Z:${build//\//\\}" "$wine" cmd /c "$board/KV-NIGHTLY.BAT" "Z:$board" \
     >"$board/console.txt" 2>&1) && status=0 || status=$?
}

expect_log() {
  grep -qF -- "$1" "$board/KV.LOG" || fail "KV.LOG lacks \"$1\"; it holds: $(cat "$board/KV.LOG")"
}

# /S ran when the backup is there; /T and /U when their reports are.
expect_runs() {
  local want=$1 got=""
  [ -e "$board/TOPTEN.TXT" ] && got="${got}T"
  [ -e "$board/USERS.BAK" ] && got="${got}S"
  [ -e "$board/USERS.LST" ] && got="${got}U"
  got=${got:-none}
  [ "$got" = "$want" ] || fail "runs \"$got\", wanted \"$want\""
}

# case name | how the board is changed | kvcheck's log line | kv's log line ("" none) | reports and /S made | batch status
while IFS='|' read -r case_name change check_line kv_line runs want_status; do
  [ -n "$case_name" ] || continue
  make_board
  (cd "$board" && eval "$change")
  run_batch
  expect_log "==== "
  expect_log "$check_line"
  if [ -n "$kv_line" ]; then expect_log "$kv_line"; elif grep -q "^kv: status" "$board/KV.LOG"; then fail "kv ran"; fi
  expect_runs "$runs"
  [ "$status" = "$want_status" ] || fail "the batch file ended with status $status, wanted $want_status"
  ok
done <<'CASES'
sound|true|kvcheck: status 0, nothing to report|kv: status 0, the run completed|TSU|0
programs-on-the-path|rm kv.exe kvcheck.exe|kvcheck: status 0, nothing to report|kv: status 0, the run completed|TSU|0
warnings|printf 'X' >>USERS.DAT|kvcheck: status 2, warnings only|kv: status 0, the run completed|TSU|0
kv-would-stop|rm USERS.DAT|kvcheck: status 1, kv would stop||none|1
report-not-written|sed -i 's/^USERS.LST/out\\USERS.LST/' KV.CFG|kvcheck: status 2, warnings only|kv: status 2, the run completed but a report was not written|TS|2
probable-mistake|cp "$build/kvcheck-standin.exe" kvcheck.exe; echo 3 >KVCHECK.STATUS|kvcheck: status 3, /S would probably move users|kv: status 0, the run completed|TU|3
usage-error|cp "$build/kvcheck-standin.exe" kvcheck.exe; echo 64 >KVCHECK.STATUS|kvcheck: status 64, a usage error: no run tonight||none|64
output-error|cp "$build/kvcheck-standin.exe" kvcheck.exe; echo 74 >KVCHECK.STATUS|kvcheck: status 74, its output could not be written: no run tonight||none|74
unknown-status|cp "$build/kvcheck-standin.exe" kvcheck.exe; echo 5 >KVCHECK.STATUS|kvcheck: an unknown status||none|1
kvcheck-not-found|rm kvcheck.exe|kvcheck: an unknown status (9009: kvcheck.exe not found)||none|1
CASES

# The job pointed at no board, or at a folder that is none, refuses: said
# on the console and in KV-NIGHTLY.LOG beside the batch file, which here
# lies in a folder of its own, with status 1 and no run anywhere. A folder
# with spaces, given quoted as the schtasks line gives it or set in BOARD,
# is the board.
#   case name | the board's folder | the argument ("" none) | BOARD in the file | batch log line ("" none) | runs | status
while IFS='|' read -r case_name folder argument in_file refusal runs want_status; do
  [ -n "$case_name" ] || continue
  job="$scratch/$case_name/KV"
  board="$scratch/$case_name/$folder"
  mkdir -p "$job" "$board"
  cp "$source_dir"/example/* "$board/"
  cp "$source_dir/example/KV-NIGHTLY.BAT" "$build/kv.exe" "$build/kvcheck.exe" "$job/"
  [ "$case_name" != no-kv-cfg ] || rm "$board/KV.CFG"
  [ -z "$in_file" ] || sed -i "s|^set BOARD=\r\$|set BOARD=Z:$board${in_file#board}\r|" "$job/KV-NIGHTLY.BAT"
  args=()
  [ -z "$argument" ] || args=("Z:$board${argument#board}")
  (cd "$scratch" && "$wine" cmd /c "$job/KV-NIGHTLY.BAT" "${args[@]}" >"$job/console.txt" 2>&1 </dev/null) && status=0 ||
    status=$?
  if [ -n "$refusal" ]; then
    grep -qF -- "$refusal" "$job/console.txt" || fail "console: $(cat "$job/console.txt")"
    grep -qF -- "$refusal" "$job/KV-NIGHTLY.LOG" 2>/dev/null || fail "KV-NIGHTLY.LOG lacks \"$refusal\""
    grep -q "^==== " "$job/KV-NIGHTLY.LOG" 2>/dev/null || fail "KV-NIGHTLY.LOG has no date line"
    [ ! -e "$board/KV.LOG" ] || fail "a KV.LOG was written"
    ! ls "$scratch"/*.LOG >/dev/null 2>&1 || fail "a log was written where the job started"
  else
    [ ! -e "$job/KV-NIGHTLY.LOG" ] || fail "refused: $(cat "$job/KV-NIGHTLY.LOG")"
    expect_log "kv: status 0, the run completed"
  fi
  expect_runs "$runs"
  [ "$status" = "$want_status" ] || fail "the batch file ended with status $status, wanted $want_status"
  ok
done <<'CASES'
no-folder|board|||KV-NIGHTLY: no board folder: give it as the first argument, or set BOARD in this file to it|none|1
no-kv-cfg|board|board||KV-NIGHTLY: no KV.CFG in Z:|none|1
no-such-folder|board|board\missing||KV-NIGHTLY: no KV.CFG in Z:|none|1
quoted-folder-with-spaces|My BBS|board|||TSU|0
board-set-with-spaces|My BBS||board||TSU|0
CASES

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "the nightly batch file: every case passed"
