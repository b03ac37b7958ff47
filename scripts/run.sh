#!/usr/bin/env bash
# Installs what is missing, builds the application and its server, and starts the application
# from build/run/, a copy of its staged folder: the stage stays as a user gets it (no log, no
# lock, no saved chats), while the copy keeps its log, settings and saved chats from one run to
# the next. Only the two programs are built; scripts/test.sh builds the tests and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
cmake -S . -B build -G Ninja >/dev/null
if [ ! -x build/stage/velto ] || [ ! -x build/stage/backend/ai00_server ]; then
  echo "First build of the application and its server: 3 to 10 minutes on a 2-core machine."
fi
started=$SECONDS
cmake --build build --target velto ai00_server
echo "Built in $((SECONDS - started)) s."
mkdir -p build/run
# --remove-destination: a file in use by a copy still running is replaced, not written over.
cp -a --remove-destination build/stage/. build/run/
exec ./build/run/velto "$@"
