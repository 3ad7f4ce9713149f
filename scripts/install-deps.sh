#!/usr/bin/env bash
# Installs the Debian 12 packages Kolibri needs. Idempotent: when everything is
# already installed it only checks and returns within a second or two.
#   install-deps.sh           packages to build and run the program
#   install-deps.sh --test    also the packages the test suite and benchmarks use
set -euo pipefail

run_pkgs=(cmake g++ make pkg-config qt6-base-dev libgl-dev libx11-dev libxcb1-dev libxcb-xkb-dev libpulse-dev
  libsndfile1-dev libsoxr-dev fonts-dejavu-core)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libkissfft-dev xvfb xauth
  pulseaudio pulseaudio-utils sox x11-utils xdotool imagemagick clang libclang-rt-14-dev
  aubio-tools valgrind fluidsynth fluid-soundfont-gm
  pipewire pipewire-pulse wireplumber pipewire-bin)

pkgs=("${run_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  pkgs+=("${test_pkgs[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $EUID -ne 0 ]]; then
  echo "These packages are missing: ${missing[*]}" >&2
  echo "Run this script as root (or install them with apt-get)." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
