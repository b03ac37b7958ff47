#!/usr/bin/env bash
# Kill safety of the files the application writes. Runs tests/support/crash_driver (saves
# growing conversations through the worker and downloads model files through TDownloadThread
# from a loopback HTTP server) in one folder, kills it with SIGKILL at a random moment between
# 20 and 400 ms, KILLS times, restarting it each time, and after every kill checks what is on
# disk (scripts/lib/crash_check.py):
#   - HistoryList.json and every <30 letters>_history.json are valid JSON of the expected shape;
#   - the conversation the driver noted as saved last exists, holds at least the noted number
#     of entries and is listed in HistoryList.json;
#   - a model file at its final name has the served file's size and SHA-256 (a leftover
#     "<name>.part" is allowed, but never larger than the served file);
#   - a leftover QSaveFile temporary ("<real name>.XXXXXX") is allowed and never read as a real
#     file; any other file is reported;
#   - the driver reported no problem (no "dialog:" line) and did not end on its own.
# A final pass checks every file again from scratch.
#
# Usage: [VELTO_BUILD=DIR] scripts/crash_kill.sh [KILLS]
# KILLS defaults to 200; SEED=n repeats a run's kill moments. VELTO_BUILD names the configured
# build folder (default build; a relative path is taken from the repository root).
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_TAG=crash_kill
source scripts/lib/common.sh

kills="${1:-200}"
[[ "$kills" =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: $0 [KILLS]" >&2
    exit 2
}
seed="${SEED:-$$}"
RANDOM=$seed
readonly MODEL_BYTES=$((3 * 1024 * 1024 + 12345))  # not a multiple of the 64 KiB read chunk

build=$(build_dir)
tmp=""
http_pid=""
driver_pid=""
CHECK_PID=""

# end_pid SIGNAL PID: sends SIGNAL to a child still running and reaps it.
end_pid() {
    if alive "$2"; then
        kill "-$1" "$2"
        wait "$2" 2>/dev/null
    fi
}

cleanup() {
    local rc=$?
    set +e
    end_pid KILL "$driver_pid"
    end_pid TERM "$http_pid"
    end_pid TERM "$CHECK_PID"
    [ -n "$tmp" ] && rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

build_driver() {  # sets driver
    [ -f "$build/build.ninja" ] || die "no build folder: run bash scripts/test.sh first"
    cmake --build "$build" --target crash_driver -j 2 >/dev/null || die "building crash_driver failed"
    driver="$build/tests/crash_driver"
    [ -x "$driver" ] || die "$driver is missing"
}

# Serves a random model file from $tmp/serve on a loopback port; sets py, model_sha and url.
start_http_server() {
    local serve="$tmp/serve" port=""
    mkdir -p "$serve"
    head -c "$MODEL_BYTES" /dev/urandom >"$serve/model.bin"
    model_sha=$(sha256sum "$serve/model.bin" | cut -d' ' -f1)
    # The interpreter itself, not a wrapper such as a pyenv shim that would run it as a child the
    # cleanup's kill does not reach.
    py=$(python3 -c 'import sys; print(sys.executable)')
    # Port 0: the server takes a free port and prints it.
    "$py" -u -m http.server 0 --bind 127.0.0.1 --directory "$serve" >"$tmp/http.out" 2>&1 &
    http_pid=$!
    for _ in $(seq 100); do
        port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$tmp/http.out")
        [ -n "$port" ] && break
        alive "$http_pid" || die "the HTTP server did not start: $(cat "$tmp/http.out")"
        sleep 0.05
    done
    [ -n "$port" ] || die "the HTTP server did not report its port"
    url="http://127.0.0.1:$port/model.bin"
}

# The checker: one python process answering "check" / "final" lines.
start_checker() {
    coproc CHECK { exec "$py" -u "$repo/scripts/lib/crash_check.py" "$work" "$MODEL_BYTES" "$model_sha"; }
    check_in=${CHECK[1]}
    check_out=${CHECK[0]}
}

reply=""
ask() {  # "check" or "final"; sets reply
    echo "$1" >&"$check_in"
    read -r -t 60 reply <&"$check_out" || die "the checker did not answer"
}

# Starts the driver and SIGKILLs it after a random 20 to 400 ms; sets delay, and violation when
# the driver ended on its own.
kill_once() {  # kill number
    "$driver" "$work" "$url" >/dev/null 2>>"$tmp/driver.err" &
    driver_pid=$!
    delay=$((20 + RANDOM % 381))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    if ! alive "$driver_pid"; then
        local status=0
        wait "$driver_pid" || status=$?
        violation="the driver ended on its own (status $status) before kill $1"
        driver_pid=""
        return 0
    fi
    kill -KILL "$driver_pid"
    wait "$driver_pid" 2>/dev/null || true
    driver_pid=""
}

# Kills the driver KILLS times, checking the folder after each; stops at the first violation.
kill_loop() {
    local k total_checked temps parts
    for k in $(seq "$kills"); do
        kill_once "$k"
        [ -z "$violation" ] || return 0
        done_kills=$k
        ask check
        if [[ "$reply" != ok* ]]; then
            violation="after kill $k at $delay ms: ${reply#violation }"
            return 0
        fi
        if grep -q '^dialog:' "$tmp/driver.err" 2>/dev/null; then
            violation="after kill $k: the driver reported: $(grep -m1 '^dialog:' "$tmp/driver.err")"
            return 0
        fi
        if ((k % 50 == 0)); then
            read -r _ _ total_checked temps parts <<<"$reply"
            log "$k kills: $total_checked file checks, $temps leftover temporaries, $parts kills left a .part file"
        fi
    done
}

report() {
    local final_checked total_checked temps parts conversations models download_failures elapsed keep
    read -r _ final_checked total_checked temps parts <<<"${reply}"
    conversations=$(find "$work/assets/chathistory" -name '*_history.json' 2>/dev/null | wc -l)
    models=$(find "$work/models" -name 'model-*.st' 2>/dev/null | wc -l)
    download_failures=$(grep -c '^download failed:' "$tmp/driver.err" 2>/dev/null || true)
    elapsed=$((SECONDS - start_time))
    if [ -n "$violation" ]; then
        keep="$build/crash-kill-failure"
        rm -rf "$keep"
        cp -a "$tmp" "$keep"
        echo "crash_kill: FAIL after $done_kills of $kills kills in ${elapsed} s (seed $seed): $violation; files kept in $keep"
        exit 1
    fi
    echo "crash_kill: PASS: $done_kills kills in ${elapsed} s (seed $seed); ${total_checked:-0} file checks (final pass: ${final_checked:-0} files): $conversations conversation files, $models complete model files; leftover QSaveFile temporaries seen: ${temps:-0}; kills that left a .part file: ${parts:-0}; downloads that failed without a kill: ${download_failures:-0}"
}

build_driver
tmp=$(mktemp -d /tmp/velto-crash.XXXXXX)
work="$tmp/work"
mkdir -p "$work"
start_http_server
log "serving $MODEL_BYTES bytes at $url; seed $seed; $kills kills"
start_checker

violation=""
done_kills=0
kill_loop
if [ -z "$violation" ]; then
    ask final
    [[ "$reply" == ok* ]] || violation="final check: ${reply#violation }"
fi
report
