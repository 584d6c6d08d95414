#!/usr/bin/env bash
# kvcheck.exe's table under Wine: a users' name with the code page 437
# letter 0x81 (ü) goes out as it is to a console whose code page is 437,
# and as '?' to a file; and no run says "Checked as root".
#   console_output.sh BUILD-WINDOWS-DIR    (WINEPREFIX set, wineserver up)
# Wine makes a console of a terminal, whose code page is 437 and which
# shows ü in the terminal's UTF-8; script(1) gives it one.
set -euo pipefail
source "$(dirname "$0")/wine_test.sh"
export LANG=C.UTF-8

board="$scratch/board"
mkdir -p "$board"
cp "$source_dir"/example/{KV.CFG,USERS.DAT,TRAILER.TXT} "$board/"
# Record 2's name, ANNA EXAMPLE, becomes M\x81LL EXAMPLE.
printf 'M\x81LL' | dd of="$board/USERS.DAT" bs=1 seek=152 conv=notrunc status=none

# Terminal controls out, and the cursor moves Wine's console writes
# between words made spaces again.
plain() { sed -e 's/\x1b\[[0-9]*C/ /g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1"; }

# case name | how kvcheck.exe is started | the name as it shows
while IFS='|' read -r case_name how name; do
  [ -n "$case_name" ] || continue
  command="cd '$board' && '$wine' '$build/kvcheck.exe' --dry-run KV.CFG"
  case $how in
    file) (eval "$command" >"$scratch/$case_name.txt" 2>&1 </dev/null) || true ;;
    console) timeout 60 script -qec "$command" /dev/null >"$scratch/$case_name.txt" 2>&1 </dev/null || true ;;
  esac
  output=$(plain "$scratch/$case_name.txt")
  grep -qF -- "$name EXAMPLE" <<<"$output" || fail "the name is not \"$name\": $(grep -a EXAMPLE <<<"$output")"
  ! grep -qF "Checked as root" <<<"$output" || fail "it says: $(grep -a root <<<"$output")"
  ok
done <<'CASES'
redirected-to-a-file|file|M?LL
a-code-page-437-console|console|MüLL
CASES

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "kvcheck.exe's console output: every case passed"
