#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application from its staged folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build
exec ./build/stage/velto "$@"
