#!/usr/bin/env bash
# Installs what Kolibri needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DKOLIBRI_TESTS=OFF -DKOLIBRI_BENCH=OFF
exec ./build/app/kolibri "$@"
