#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running KESTO need,
# when any is missing. Debian 12; needs root (or sudo) only when something is
# missing.
set -euo pipefail

# git lists the files the formatting check reads; file and dpkg-dev serve
# CPack's shared-library step; desktop-file-utils checks the menu entry;
# dbus-daemon runs the notification tests' session bus; lintian checks the
# package; mgetty-voice (vgetty) judges the simulated modem; qt6-multimedia-dev
# plays messages on the computer's sound output, and the tests hear it through
# a PulseAudio server with a null sink; trayer is the system tray of
# tools/screenshots.sh.
PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format git
  qt6-base-dev qt6-multimedia-dev libregina3-dev regina-rexx
  libgtest-dev libbenchmark-dev xvfb xauth
  espeak-ng sox mgetty-pvftools mgetty-voice stress-ng time
  dpkg-dev file man-db cu desktop-file-utils
  dbus-daemon lintian pulseaudio pulseaudio-utils trayer
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps.sh: installing needs root, and sudo is missing: run this as root" >&2
    exit 1
  fi
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
