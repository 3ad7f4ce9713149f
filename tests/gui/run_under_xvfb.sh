#!/usr/bin/env bash
# Runs a command under a private Xvfb (no window manager) on a free display, with Qt's xcb
# platform. The server is stopped when the command ends, whatever happens.
set -euo pipefail
# shellcheck source=tests/support/services.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/services.sh"
start_xvfb || exit 1
"$@"
