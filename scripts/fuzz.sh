#!/usr/bin/env bash
# Fuzzes the parsers of the core library with libFuzzer (targets in fuzz/).
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
#
# Installs what is missing, builds build-fuzz, replays every saved crash input in
# fuzz/regressions/<target>/, then runs each target for the given time from a temporary copy of
# fuzz/corpus/<target>/ (the committed seeds never grow). A new crash input is copied to
# fuzz/regressions/<target>/ so that later runs replay it. Exits non-zero when a saved input
# still fails or a run finds a crash, a sanitizer error or a broken property.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [SECONDS_PER_TARGET]" >&2
    exit 2
fi

# --- packages: clang with libFuzzer and the sanitizer runtimes, the build tools, Qt ---
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
updated=0
for p in clang-14 libclang-rt-14-dev cmake ninja-build qt6-base-dev; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        if [ "$updated" -eq 0 ]; then
            $SUDO apt-get update -qq
            updated=1
        fi
        echo "Installing: $p"
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p"
    fi
done

# --- build ---
build="$root/build-fuzz"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build"
mapfile -t targets <"$build/fuzz_targets.txt"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Options per target. The line reader gets inputs long enough to pass its 16384-byte line limit.
target_options() {
    case "$1" in
        line_reader) echo "-max_len=40000" ;;
        *) echo "" ;;
    esac
}

work="$(mktemp -d)"
# The files the targets write go to memory when possible (see fuzz/FuzzSupport.h).
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    VELTO_FUZZ_TMP="$(mktemp -d -p /dev/shm velto_fuzz_run.XXXXXX)"
else
    VELTO_FUZZ_TMP="$work/files"
    mkdir -p "$VELTO_FUZZ_TMP"
fi
export VELTO_FUZZ_TMP
trap 'rm -rf "$work" "$VELTO_FUZZ_TMP"' EXIT
failed=()
summary=()

# --- replay saved crash inputs ---
for t in "${targets[@]}"; do
    dir="$root/fuzz/regressions/$t"
    [ -d "$dir" ] || continue
    mapfile -t inputs < <(find "$dir" -type f ! -name '.*' | sort)
    [ ${#inputs[@]} -eq 0 ] && continue
    echo "== replay $t: ${#inputs[@]} saved input(s)"
    for input in "${inputs[@]}"; do
        if ! "$build/fuzz_$t" "$input" >"$work/replay.log" 2>&1; then
            tail -n 30 "$work/replay.log"
            echo "FAILED: $t still fails on $input"
            failed+=("$t (replay of ${input#"$root"/})")
        fi
    done
done

# --- fuzz ---
for t in "${targets[@]}"; do
    corpus="$work/$t/corpus"
    artifacts="$work/$t/artifacts"
    mkdir -p "$corpus" "$artifacts"
    cp -r "$root/fuzz/corpus/$t/." "$corpus/"
    dict=()
    [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
    echo "== fuzz $t for ${seconds}s"
    status=0
    # shellcheck disable=SC2046  # the target's options are separate words
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${dict[@]}" $(target_options "$t") "$corpus" \
        >"$work/$t.log" 2>&1 || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)"
    mapfile -t found < <(find "$artifacts" -type f | sort)
    if [ "$status" -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
        grep -v '^"' "$work/$t.log" | tail -n 40
        mkdir -p "$root/fuzz/regressions/$t"
        for f in "${found[@]}"; do
            cp "$f" "$root/fuzz/regressions/$t/"
            echo "saved: fuzz/regressions/$t/$(basename "$f")"
        done
        failed+=("$t (exit $status)")
        summary+=("$(printf '%-14s %10s runs  FAILED' "$t" "${runs:-?}")")
    else
        summary+=("$(printf '%-14s %10s runs  ok' "$t" "${runs:-?}")")
    fi
done

echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}"
    exit 1
fi
echo "all targets passed"
