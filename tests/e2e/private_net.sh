#!/usr/bin/env bash
# Runs a command inside a private network namespace in which only loopback is up, so that
# whatever it announces (Ableton Link) stays on this machine's loopback. The namespace ends
# with the command.
#   private_net.sh COMMAND...
set -euo pipefail
if [[ "${KOLIBRI_PRIVATE_NET:-}" != 1 ]]; then
  exec unshare -n env KOLIBRI_PRIVATE_NET=1 bash "$0" "$@"
fi
ip link set lo up
if ip -o link show up | grep -v ': lo:' | grep -q .; then
  echo "private_net: more than loopback is up in the namespace" >&2
  exit 1
fi
exec "$@"
