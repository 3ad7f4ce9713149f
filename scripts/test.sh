#!/usr/bin/env bash
# Installs what the tests need, builds Kolibri with warnings as errors and runs every test
# through CTest. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

echo "== build (warnings are errors)"
bash scripts/build.sh build -DKOLIBRI_WERROR=ON
echo "== tests"
(cd build && ctest --output-on-failure -j2 --timeout 600)
echo "== sanitizers"
bash scripts/sanitize.sh
echo "== fuzzing"
bash scripts/fuzz.sh
