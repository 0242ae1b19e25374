#!/usr/bin/env bash
# The unit file as systemd reads it: `systemd-analyze verify` accepts it
# without a word about it, its ExecStart pointing at the built binary (the
# installed path does not exist on a build machine), and it keeps the
# settings the service relies on.
# Usage: verify_unit.sh <unit file> <built computed binary>
set -euo pipefail
unit=$1
binary=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (the Debian package systemd; scripts/setup installs it)"
  exit 77
fi

required=(
  "Type=notify" "NotifyAccess=main" "ExecStart=/usr/bin/computed -c /etc/computed/config.yaml"
  "Restart=on-failure" "User=computed" "StateDirectory=computed" "ProtectSystem=strict" "ProtectHome=true"
  "NoNewPrivileges=true" "PrivateTmp=true" "PrivateDevices=true"
)
for line in "${required[@]}"; do
  grep -qxF "$line" "$unit" || { echo "FAIL: $unit lacks the line: $line"; exit 1; }
done
grep -qE '^WatchdogSec=[1-9][0-9]*s?$' "$unit" || { echo "FAIL: $unit lacks WatchdogSec"; exit 1; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/computed-unit.XXXXXX")
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/computed|$binary|g" "$unit" >"$dir/computed.service"

status=0
output=$(systemd-analyze verify "$dir/computed.service" 2>&1) || status=$?
# Lines about other units of this machine are not ours to mend.
ours=$(grep -F "computed.service" <<<"$output" || true)
if [ "$status" -ne 0 ] || [ -n "$ours" ]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$output"
  exit 1
fi
echo "ok: systemd-analyze verify accepts $unit"
