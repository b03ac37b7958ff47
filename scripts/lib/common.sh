# shellcheck shell=bash
# Helpers shared by the proof scripts (e2e.sh, crash_kill.sh, full_disk.sh). Sourced; a script
# sets LOG_TAG, the name its log lines carry, before it calls log.

# The repository root (this file sits in scripts/lib/).
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
start_time=$SECONDS

log() { printf '[%s %3ds] %s\n' "$LOG_TAG" "$((SECONDS - start_time))" "$*"; }
die() {
    log "FATAL: $*"
    exit 1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# gone_within PID TENTHS: true once PID has ended, false when it still runs after TENTHS x 0.1 s.
gone_within() {
    local pid=$1 tenths=$2
    for _ in $(seq "$tenths"); do
        alive "$pid" || return 0
        sleep 0.1
    done
    ! alive "$pid"
}

# A path as given when absolute, else taken from the repository root.
from_repo() {
    case $1 in
        /*) echo "$1" ;;
        *) echo "$repo/$1" ;;
    esac
}

# The build folder the scripts use: VELTO_BUILD, default build. The staged application in it:
# VELTO_STAGE, default <build folder>/stage. Relative paths are taken from the repository root.
build_dir() { from_repo "${VELTO_BUILD:-build}"; }
stage_dir() { from_repo "${VELTO_STAGE:-${VELTO_BUILD:-build}/stage}"; }
