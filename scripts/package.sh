#!/usr/bin/env bash
# Builds the Debian package of Kolibri (programs, menu entry, icon, AppStream metadata, manual
# pages) in build-package/ (or the folder given as $1) and puts kolibri_<version>_<arch>.deb
# into the top folder of the sources. Install it with: apt install ./kolibri_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-package}
bash scripts/install-deps.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLIBRI_TESTS=OFF -DKOLIBRI_BENCH=OFF \
  >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kolibri kolibri-analyze kolibri_packaging_files
rm -f "$dir"/kolibri_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/kolibri_*.deb)
cp "${debs[@]}" .
echo "Built $(basename "${debs[0]}"). Install it with:  apt install ./$(basename "${debs[0]}")"
