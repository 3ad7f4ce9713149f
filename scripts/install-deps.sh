#!/usr/bin/env bash
# Installs the Debian 12 packages Kolibri needs. Idempotent: when everything is
# already installed it only checks and returns within a second or two.
#   install-deps.sh           packages to build and run the program
#   install-deps.sh --test    also the packages the test suite and benchmarks use
set -euo pipefail

run_pkgs=(cmake g++ make pkg-config qt6-base-dev libgl-dev libx11-dev libxcb1-dev libxcb-xkb-dev libpulse-dev
  libsndfile1-dev libsoxr-dev fonts-dejavu-core ableton-link-dev libasio-dev dpkg-dev file libola-dev
  qt6-websockets-dev libqrencode-dev help2man libasound2-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libkissfft-dev xvfb xauth
  pulseaudio pulseaudio-utils sox x11-utils xdotool imagemagick clang libclang-rt-14-dev
  aubio-tools valgrind fluidsynth fluid-soundfont-gm python3 liblo-dev iproute2
  desktop-file-utils appstream lintian man-db openbox xfwm4 kwin-x11 kwin-style-breeze dbus-daemon wmctrl
  x11-apps ola pipewire pipewire-pulse wireplumber pipewire-bin
  timgm6mb-soundfont musescore-general-soundfont-small hydrogen openmpt123 tecnoballz-data njam-data
  nodejs a7xpg-data titanion-data parsec47-data rrootage-data tumiki-fighters-data alienblaster-data
  powermanga-data chromium-bsu-data solarwolf
  chromium chromium-driver python3-selenium zbar-tools alsa-utils)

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
# The ola package (also pulled in by libola-dev) starts its daemon as soon as it is installed,
# with every plugin on (Art-Net, sACN and the rest talking to the network). Kolibri and its
# tests never rely on that daemon (the tests start their own olad with only the plugins they
# need, network ones only inside a private network namespace), so that start is held back
# while the packages are installed (the policy file below refuses it).
if [[ " ${missing[*]} " =~ \ (ola|libola-dev)\  && ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get -o DPkg::Lock::Timeout=600 update -q
apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
