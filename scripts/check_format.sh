#!/usr/bin/env bash
# Checks that every C++ source and header the repository tracks is laid out as .clang-format
# says. Exits non-zero and names the files that are not. Fix with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "format: clean"
