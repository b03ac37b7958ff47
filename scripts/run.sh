#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application from build/run/, a copy of its
# staged folder: the stage stays as a user gets it (no log, no lock, no saved chats), while the
# copy keeps its log, settings and saved chats from one run to the next.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
mkdir -p build/run
# --remove-destination: a file in use by a copy still running is replaced, not written over.
cp -a --remove-destination build/stage/. build/run/
exec ./build/run/velto "$@"
