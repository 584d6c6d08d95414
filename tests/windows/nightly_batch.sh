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
  ! grep -qE ' '$'\r''?$' "$board/KV.LOG" || fail "a line of KV.LOG ends with a space: $(grep -nE ' '$'\r''?$' "$board/KV.LOG")"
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

# Boards gone wrong after a good night. A users file that does not look
# like the board's runs nothing (status 4): every file stays as it was. A
# level out of reach runs the reports alone (status 3). Notepad's last
# line, without a line end, is read by kvcheck's dry run and by kv alike.
records() { dd if=USERS.DAT bs=152 skip="$1" count="$2" 2>/dev/null; }
replace_users() { cat >USERS.NEW && cat USERS.NEW >USERS.DAT && rm USERS.NEW; }
cut_to_a_prefix() { dd if=USERS.BAK bs=152 count=180 2>/dev/null | replace_users; }
cut_at_87_percent() { head -c 26524 USERS.DAT | replace_users; }
cut_to_100_records() { records 0 100 | replace_users; }
delete_one() { { records 0 4; records 5 5; } | replace_users; }
purge_a_third() { for k in $(seq 0 199); do [ $((k % 3)) = 1 ] || records "$k" 1; done | replace_users; }
grow_to_160() { for k in $(seq 0 199); do records "$k" 1; head -c 8 /dev/zero; done | replace_users; }
notepad_config() { printf 'USERS.DAT\r\nUSERS.LST\r\n10 90\r\n25, 45\r\n5 60 TOPTEN.TXT TRAILER.TXT\r\n-10 15\r\n-2 20\r\n-1.5 35' >KV.CFG; }
# Every file of the board but the job's log and console, with its inode.
board_state() { (cd "$board" && for f in $(ls | grep -v -e '^KV.LOG$' -e '^console.txt$'); do
  echo "$f $(stat -c %i "$f") $(md5sum <"$f")"; done); }

# board | records the good night had | tonight's change | batch status | in the log
while IFS='|' read -r case_name size change want_status log_line; do
  [ -n "$case_name" ] || continue
  make_board
  (cd "$board" && for i in $(seq 25); do cat USERS.DAT; done >USERS.ALL && head -c $((size * 152)) USERS.ALL |
    replace_users && rm USERS.ALL)
  run_batch
  [ "$status" = 0 ] && [ -e "$board/USERS.BAK" ] || { fail "the good night ended with status $status"; continue; }
  (cd "$board" && eval "$change")
  [ "$case_name" = notepad ] && (cd "$board" && "$wine" "$board/kvcheck.exe" --dry-run KV.CFG >dry-run.txt 2>&1 || true)
  before=$(board_state)
  users_before=$(md5sum <"$board/USERS.DAT")
  backup_before=$(md5sum <"$board/USERS.BAK")
  rm -f "$board/KV.LOG"
  run_batch
  expect_log "$log_line"
  [ "$status" = "$want_status" ] || fail "the batch file ended with status $status, wanted $want_status"
  case $want_status in
  4)
    [ "$(board_state)" = "$before" ] || fail "a file changed: $(diff <(echo "$before") <(board_state))"
    grep -q "users move tonight" "$board/KV.LOG" && fail "a count was logged" ;;
  3)
    diff <(echo "$before" | grep '^USERS\.[DB]A') <(board_state | grep '^USERS\.[DB]A') >/dev/null ||
      fail "the users file or its backup changed"
    expect_log "users would move with /S; none move tonight" ;;
  0)
    # A night that moves no one keeps the backup the last night's list
    # undoes; one that moves users backs up tonight's users file.
    if grep -qE '(^|[^0-9])0 of [0-9]+ users move tonight' "$board/KV.LOG"; then
      [ "$(md5sum <"$board/USERS.BAK")" = "$backup_before" ] || fail "a quiet night replaced the backup"
    else
      [ "$(md5sum <"$board/USERS.BAK")" = "$users_before" ] || fail "the backup is not tonight's users file"
    fi
    expect_log "users move tonight" ;;
  esac
  if [ "$case_name" = notepad ]; then
    # BEN SAMPLE (ratio -1.29, 25 copies) reaches only the last line's bracket.
    tr -d '\r' <"$board/dry-run.txt" | grep -qx "  20 -> 35: 25 users" || fail "the dry run: $(cat "$board/dry-run.txt")"
    (cd "$board" && "$wine" "$board/kvcheck.exe" --changes USERS.BAK USERS.DAT -c KV.CFG 2>/dev/null) | tr -d '\r' |
      grep -qx "  20 -> 35: 25 users" || fail "kv did not give the last line's level"
    expect_log "kvcheck: status 0, nothing to report"
  fi
  ok
done <<'CASES'
emptied|200|: >USERS.DAT|4|kvcheck: warning: the users file USERS.DAT is empty
cut-prefix|200|cut_to_a_prefix|4|has been cut short: its 27360 bytes are the first 27360 of the 30400 of its backup USERS.BAK
cut-87-percent|200|cut_at_87_percent|4|has been cut short: it ends in a partial record
cut-to-100-records|200|cut_to_100_records|4|holds 100 records, fewer than three quarters of the 200 of its backup USERS.BAK
purged-by-a-third|200|purge_a_third|4|holds 133 records, fewer than three quarters of the 200 of its backup USERS.BAK
swapped-lines|200|sed -i '0,/^USERS.DAT/s//USERS.TMP/; 0,/^USERS.LST/s//USERS.DAT/; 0,/^USERS.TMP/s//USERS.LST/' KV.CFG|4|the users file USERS.LST does not look like a file of 152-byte users records
records-of-160-bytes|200|grow_to_160|4|kvcheck: status 4, the users file does not look like the board's users file (above): no run tonight
ten-users-delete-one|10|delete_one|0|kvcheck: status 0, nothing to report
level-300|200|sed -i 's/^3 40/3 300/' KV.CFG|3|users given level 300 are out of reach
protected-level|200|sed -i 's/^3 40/3 25/' KV.CFG|3|users given level 25 keep it for good
protected-top-level|200|sed -i 's/^5 60 TOPTEN/5 45 TOPTEN/' KV.CFG|3|top uploaders get level 45, which kv never changes
level-120|200|sed -i 's/^3 40/3 120/' KV.CFG|3|kvcheck: status 3, /S would probably move users
notepad|200|notepad_config|0|users move tonight
CASES

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "the nightly batch file: every case passed"
