#!/bin/sh
# Installs the build into a scratch prefix and verifies its systemd units
# there: the service must name the programs of that prefix, and
# systemd-analyze must find them executable. Status 77 (skipped) where
# systemd-analyze is missing.
set -eu
build=$1
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze"; exit 77; }
prefix=$(mktemp -d)
units=$(mktemp -d)
trap 'rm -rf "$prefix" "$units"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
service="$prefix/lib/systemd/system/kv@.service"
grep -qx "ExecStart=$prefix/libexec/kv/kv-nightly KV.CFG" "$service" || { echo "the service does not run $prefix/libexec/kv/kv-nightly:"; cat "$service"; exit 1; }
# kv-nightly --log runs kv-log beside it.
test -x "$prefix/libexec/kv/kv-log" || { echo "kv-nightly finds no kv-log"; exit 1; }
# kv-nightly runs the kv and kvcheck beside it.
for program in kv kvcheck; do
  test -x "$prefix/libexec/kv/../../bin/$program" || { echo "kv-nightly finds no $program"; exit 1; }
done
if grep -q '/usr/bin/kv' "$service"; then echo "the service names /usr/bin"; exit 1; fi
# The manual pages of the prefix answer the units' Documentation=.
for unit in service timer; do cp "$prefix/lib/systemd/system/kv@.$unit" "$units/kv@srv-bbs.$unit"; done
warnings=$(MANPATH="$prefix/share/man:" systemd-analyze verify "$units/kv@srv-bbs.service" "$units/kv@srv-bbs.timer" 2>&1) || { echo "$warnings"; exit 1; }
if [ -n "$warnings" ]; then echo "$warnings"; exit 1; fi
echo "units of $prefix verified"
