#!/usr/bin/env bash
# The project's system packages (Debian 12), in two lists. Installs only what is missing, so a
# second run returns at once.
#
#   install-deps.sh --run    what building and running the application needs (scripts/run.sh)
#   install-deps.sh --test   that, plus what the tests, CI and the Windows check add
#   install-deps.sh          the same as --test
#
# The run list is installed without recommended packages: someone who only wants to talk with
# the application should not download a compiler for Windows.
set -euo pipefail

RUN_PACKAGES=(
  g++ cmake ninja-build
  qt6-base-dev qt6-multimedia-dev libxkbcommon-dev
  qt6-translations-l10n
  fonts-noto-cjk fonts-noto-color-emoji
)
TEST_PACKAGES=(
  clang-format
  xvfb xauth x11-apps x11-utils xdotool imagemagick python3 python3-numpy
  g++-mingw-w64-x86-64 wine64
)

case "${1:---test}" in
  --run) lists=(run) ;;
  --test) lists=(run test) ;;
  *)
    echo "usage: $0 [--run|--test]" >&2
    exit 2
    ;;
esac

missing() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
updated=false
# install OPTION PACKAGE...: installs the packages (none: does nothing) with apt's OPTION.
install() {
  local option=$1
  shift
  [ $# -eq 0 ] && return 0
  echo "Installing: $*"
  if ! $updated; then
    $SUDO apt-get update -qq
    updated=true
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $option "$@"
}

for list in "${lists[@]}"; do
  if [ "$list" = run ]; then
    mapfile -t todo < <(missing "${RUN_PACKAGES[@]}")
    install --no-install-recommends "${todo[@]}"
  else
    mapfile -t todo < <(missing "${TEST_PACKAGES[@]}")
    install --install-recommends "${todo[@]}"
  fi
done
