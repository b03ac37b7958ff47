#!/usr/bin/env bash
# The one list of system packages the project needs (Debian 12). Installs only what is
# missing, so a second run returns at once.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build clang-format
  qt6-base-dev qt6-multimedia-dev libxkbcommon-dev
  xvfb xauth x11-apps x11-utils xdotool imagemagick python3 python3-numpy
  fonts-noto-cjk fonts-noto-color-emoji
  g++-mingw-w64-x86-64 wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
