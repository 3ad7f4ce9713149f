#!/usr/bin/env bash
# Measures capture latency against a private sound server with a null sink looped back into
# the default source; run by hand:
#   tests/e2e/measure_latency.sh BUILD_DIR/tests/e2e/capture_latency [RUNS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/e2e/pulse_server.sh
source "$here/pulse_server.sh"
start_pulse --null-sink
"$1" "${2:-10}"
