#!/usr/bin/env bash
# The service unit as the package installs it, checked by systemd's own tools without a
# running systemd: `systemd-analyze verify` (which also wants the program and its manual page
# where the unit names them: a copy of the unit points at the built ones) and the offline
# security analysis, whose exposure must stay at 3.0 or below.
#   systemd_unit.sh UNIT KOLIBRI MANUAL_PAGE_GZ
set -euo pipefail
unit=$1
kolibri=$2
manual=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL $*" >&2
  exit 1
}

grep -qx 'ExecStart=/usr/bin/kolibri --headless --config /etc/kolibri/Kolibri.conf' "$unit" ||
  fail "the unit does not run the installed program without a screen"
mkdir -p "$work/man/man1"
cp "$manual" "$work/man/man1/kolibri.1.gz"
sed "s|^ExecStart=/usr/bin/kolibri |ExecStart=$kolibri |" "$unit" >"$work/kolibri.service"

echo "== systemd-analyze verify"
said=$(MANPATH=$work/man systemd-analyze verify "$work/kolibri.service" 2>&1) ||
  fail "verify: $said"
[[ -z $said ]] || fail "verify says: $said"
echo "clean"

echo "== systemd-analyze security"
report=$(systemd-analyze security --offline=true "$work/kolibri.service" 2>&1) || true
exposure=$(sed -n 's/.*Overall exposure level for kolibri.service: \([0-9.]*\).*/\1/p' <<<"$report")
[[ -n $exposure ]] || fail "no exposure level: $report"
echo "exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "exposure $exposure is above 3.0: $report"

echo "== what the unit allows"
for line in User=kolibri "SupplementaryGroups=audio lp" StateDirectory=kolibri \
  ConfigurationDirectory=kolibri ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes \
  ProtectHome=yes DevicePolicy=closed "DeviceAllow=char-alsa rw" "DeviceAllow=/dev/parport0 rw" \
  "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" WantedBy=multi-user.target; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
echo "PASS"
