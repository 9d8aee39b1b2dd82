#!/usr/bin/env bash
# The systemd units as systemd reads them: `systemd-analyze verify` of copies whose programs
# point at this build (systemd checks that they exist). It exits 0 even for lines it ignores, so
# any output fails the test.
#   units_test.sh <source dir> <kelvane-server binary>
set -euo pipefail
src=$1 server=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: systemd-analyze is not installed"
  exit 0
fi
mkdir -p "${KELVANE_TEST_TMP:-/tmp}"
tmp=$(mktemp -d "${KELVANE_TEST_TMP:-/tmp}/units-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/units" "$tmp/man/man1"
smbstatus=$(command -v smbstatus || echo /bin/true)
for unit in kelvane-server.service kelvane-smbstatus.socket kelvane-smbstatus@.service; do
  sed -e "s#/usr/bin/kelvane-server#$server#" \
      -e "s#/etc/default/kelvane-server#$src/deploy/kelvane-server.default#" \
      -e "s#/usr/bin/smbstatus#$smbstatus#" "$src/deploy/$unit" > "$tmp/units/$unit"
done
gzip -9n -c "$src/deploy/man/kelvane-server.1" > "$tmp/man/man1/kelvane-server.1.gz"

cd "$tmp/units"
out=$(MANPATH="$tmp/man" systemd-analyze verify kelvane-server.service \
        kelvane-smbstatus.socket kelvane-smbstatus@.service 2>&1) || status=$?
if [ -n "$out" ] || [ "${status:-0}" -ne 0 ]; then
  echo "systemd-analyze verify complained:"
  echo "$out"
  exit 1
fi

# What the service is meant to be, read back as systemd parses it.
want=(
  "Type=notify" "User=kelvane" "EnvironmentFile=" "Restart=on-failure" "KillSignal=SIGTERM"
  "ProtectSystem=strict" "NoNewPrivileges=yes" "PrivateTmp=yes" "ReadWritePaths=-/srv/kelvane"
)
for w in "${want[@]}"; do
  grep -q "^$w" kelvane-server.service || { echo "kelvane-server.service lacks $w"; exit 1; }
done
grep -q -- '--data ${KELVANE_DATA} --config-dir ${KELVANE_CONFIG_DIR}' kelvane-server.service ||
  { echo "ExecStart does not pass --data and --config-dir from the default file"; exit 1; }
echo "units verified"
