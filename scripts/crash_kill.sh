#!/usr/bin/env bash
# Kill safety of the files the application writes. Runs tests/support/crash_driver (saves
# growing conversations through the worker and downloads model files through TDownloadThread
# from a loopback HTTP server) in one folder, kills it with SIGKILL at a random moment between
# 20 and 400 ms, KILLS times, restarting it each time, and after every kill checks what is on
# disk:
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
# Usage: scripts/crash_kill.sh [KILLS]   (default 200; SEED=n repeats a run's kill moments)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

kills="${1:-200}"
[[ "$kills" =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: $0 [KILLS]" >&2
    exit 2
}
seed="${SEED:-$$}"
RANDOM=$seed
readonly MODEL_BYTES=$((3 * 1024 * 1024 + 12345))  # not a multiple of the 64 KiB read chunk

start_time=$SECONDS
tmp=""
http_pid=""
driver_pid=""
CHECK_PID=""

log() { printf '[crash_kill %3ds] %s\n' "$((SECONDS - start_time))" "$*"; }
die() {
    log "FATAL: $*"
    exit 1
}
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

cleanup() {
    local rc=$?
    set +e
    if alive "$driver_pid"; then
        kill -KILL "$driver_pid"
        wait "$driver_pid" 2>/dev/null
    fi
    if alive "$http_pid"; then
        kill -TERM "$http_pid"
        wait "$http_pid" 2>/dev/null
    fi
    if alive "$CHECK_PID"; then
        kill -TERM "$CHECK_PID"
        wait "$CHECK_PID" 2>/dev/null
    fi
    [ -n "$tmp" ] && rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the driver ----
[ -f build/build.ninja ] || die "no build folder: run bash scripts/test.sh first"
cmake --build build --target crash_driver -j 2 >/dev/null || die "building crash_driver failed"
driver="$repo/build/tests/crash_driver"
[ -x "$driver" ] || die "$driver is missing"

tmp=$(mktemp -d /tmp/velto-crash.XXXXXX)
work="$tmp/work"
serve="$tmp/serve"
mkdir -p "$work" "$serve"

# ---- the served model file and the loopback server ----
head -c "$MODEL_BYTES" /dev/urandom >"$serve/model.bin"
model_sha=$(sha256sum "$serve/model.bin" | cut -d' ' -f1)
# The interpreter itself, not a wrapper such as a pyenv shim that would run it as a child the
# cleanup's kill does not reach.
py=$(python3 -c 'import sys; print(sys.executable)')
# Port 0: the server takes a free port and prints it.
"$py" -u -m http.server 0 --bind 127.0.0.1 --directory "$serve" >"$tmp/http.out" 2>&1 &
http_pid=$!
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\).*/\1/p' "$tmp/http.out")
    [ -n "$port" ] && break
    alive "$http_pid" || die "the HTTP server did not start: $(cat "$tmp/http.out")"
    sleep 0.05
done
[ -n "$port" ] || die "the HTTP server did not report its port"
url="http://127.0.0.1:$port/model.bin"
log "serving $MODEL_BYTES bytes at $url; seed $seed; $kills kills"

# ---- the checker: one python process answering "check" / "final" lines ----
cat >"$tmp/check.py" <<'EOF'
import hashlib, json, os, re, sys

work, model_bytes, model_sha = sys.argv[1], int(sys.argv[2]), sys.argv[3]
state_dir = os.path.join(work, "assets", "chathistory", "crash.state")
models_dir = os.path.join(work, "models")
note_path = os.path.join(work, "last_saved.json")

CONVERSATION = re.compile(r"^[A-Za-z]{30}_history\.json$")
MODEL = re.compile(r"^model-\d+\.st$")
# QSaveFile writes "<name>.XXXXXX" and renames it over <name> on commit.
TEMP = re.compile(r"^(?P<real>.+)\.[A-Za-z0-9]{6}$")

verified = {}  # path -> (inode, size, mtime_ns) of a content already found good
totals = {"checked": 0, "temps": set(), "part_rounds": 0}


def stamp(path):
    st = os.stat(path)
    return (st.st_ino, st.st_size, st.st_mtime_ns)


def load_json(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return json.loads(data.decode("utf-8"))


def check_index(path):
    doc = load_json(path)
    entries = doc["ChatHistories"]
    assert isinstance(entries, list), "ChatHistories is not a list"
    names = []
    for e in entries:
        for key in ("Date", "Number", "Title", "HistoryJsonFileName"):
            assert isinstance(e.get(key), str), f"an entry lacks {key}"
        assert CONVERSATION.match(e["HistoryJsonFileName"]), f"bad file name {e['HistoryJsonFileName']!r}"
        names.append(e["HistoryJsonFileName"])
    return names


def check_conversation(path):
    chat = load_json(path)["ChatHistory"]
    assert isinstance(chat, list), "ChatHistory is not a list"
    for i, m in enumerate(chat):
        assert m.get("role") == ("user" if i % 2 == 0 else "assistant"), f"entry {i} has role {m.get('role')!r}"
        assert isinstance(m.get("content"), str) and m["content"].startswith(f"{i} "), f"entry {i} content"
        assert m.get("view") in ("true", "false"), f"entry {i} view"
    return len(chat)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check(full):
    problems = []
    checked = 0
    if full:
        verified.clear()

    def once(path, fn):
        # Runs fn on a file whose content changed since it was last found good.
        nonlocal checked
        try:
            s = stamp(path)
        except FileNotFoundError:
            return
        if verified.get(path) == s:
            return
        fn(path)
        verified[path] = s
        checked += 1

    def temp_of(name, real_ok):
        m = TEMP.match(name)
        return m is not None and real_ok(m.group("real"))

    index_names = None
    parts = 0
    if os.path.isdir(state_dir):
        for name in sorted(os.listdir(state_dir)):
            path = os.path.join(state_dir, name)
            try:
                if name == "HistoryList.json":
                    index_names = check_index(path)
                    checked += 1
                elif CONVERSATION.match(name):
                    once(path, check_conversation)
                elif temp_of(name, lambda r: r == "HistoryList.json" or CONVERSATION.match(r)):
                    totals["temps"].add(path)
                else:
                    problems.append(f"unexpected file {path}")
            except Exception as e:
                problems.append(f"{path}: {type(e).__name__}: {e}")

    if os.path.isdir(models_dir):
        for name in sorted(os.listdir(models_dir)):
            path = os.path.join(models_dir, name)
            if MODEL.match(name):
                def model(p):
                    size = os.path.getsize(p)
                    assert size == model_bytes, f"size {size}, served {model_bytes}"
                    assert sha256(p) == model_sha, "checksum differs from the served file"
                try:
                    once(path, model)
                except Exception as e:
                    problems.append(f"incomplete model file {path}: {e}")
            elif name.endswith(".part") and MODEL.match(name[: -len(".part")]):
                parts += 1
                if os.path.getsize(path) > model_bytes:
                    problems.append(f"{path} is larger than the served file")
            elif name.endswith(".part.validator") and MODEL.match(name[: -len(".part.validator")]):
                # The server's validator that a resume sends back; one line, never torn.
                with open(path, "rb") as f:
                    line = f.read()
                if not (line.startswith(b"ETag: ") or line.startswith(b"Last-Modified: ")):
                    problems.append(f"{path} holds no validator: {line[:60]!r}")
            elif temp_of(name, lambda r: r.endswith(".part.validator") and MODEL.match(r[: -len(".part.validator")])):
                totals["temps"].add(path)
            else:
                problems.append(f"unexpected file {path}")

    for name in os.listdir(work):
        if name in ("assets", "models", "last_saved.json"):
            continue
        if temp_of(name, lambda r: r == "last_saved.json"):
            totals["temps"].add(os.path.join(work, name))
        else:
            problems.append(f"unexpected file {os.path.join(work, name)}")

    if os.path.exists(note_path):
        try:
            note = load_json(note_path)
            checked += 1
            conv = os.path.join(state_dir, note["file"])
            count = check_conversation(conv)
            if count < note["count"]:
                problems.append(f"{note['file']} holds {count} entries, {note['count']} were saved")
            if index_names is None or note["file"] not in index_names:
                problems.append(f"{note['file']} was saved but HistoryList.json does not list it")
        except Exception as e:
            problems.append(f"last saved conversation: {type(e).__name__}: {e}")

    totals["checked"] += checked
    if parts and not full:
        totals["part_rounds"] += 1
    return problems, checked


for line in sys.stdin:
    problems, checked = check(line.strip() == "final")
    if problems:
        print("violation " + " | ".join(problems[:5]) + (f" | and {len(problems) - 5} more" if len(problems) > 5 else ""))
    else:
        print(f"ok {checked} {totals['checked']} {len(totals['temps'])} {totals['part_rounds']}")
EOF
coproc CHECK { exec "$py" -u "$tmp/check.py" "$work" "$MODEL_BYTES" "$model_sha"; }
check_in=${CHECK[1]}
check_out=${CHECK[0]}

reply=""
ask() {  # "check" or "final"; sets reply
    echo "$1" >&"$check_in"
    read -r -t 60 reply <&"$check_out" || die "the checker did not answer"
}

# ---- the kill loop ----
violation=""
done_kills=0
for k in $(seq "$kills"); do
    "$driver" "$work" "$url" >/dev/null 2>>"$tmp/driver.err" &
    driver_pid=$!
    delay=$((20 + RANDOM % 381))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    if ! alive "$driver_pid"; then
        status=0
        wait "$driver_pid" || status=$?
        violation="the driver ended on its own (status $status) before kill $k"
        driver_pid=""
        break
    fi
    kill -KILL "$driver_pid"
    wait "$driver_pid" 2>/dev/null || true
    driver_pid=""
    done_kills=$k
    ask check
    if [[ "$reply" != ok* ]]; then
        violation="after kill $k at $delay ms: ${reply#violation }"
        break
    fi
    if grep -q '^dialog:' "$tmp/driver.err" 2>/dev/null; then
        violation="after kill $k: the driver reported: $(grep -m1 '^dialog:' "$tmp/driver.err")"
        break
    fi
    if ((k % 50 == 0)); then
        read -r _ _ total_checked temps parts <<<"$reply"
        log "$k kills: $total_checked file checks, $temps leftover temporaries, $parts kills left a .part file"
    fi
done

if [ -z "$violation" ]; then
    ask final
    [[ "$reply" == ok* ]] || violation="final check: ${reply#violation }"
fi

read -r _ final_checked total_checked temps parts <<<"${reply}"
conversations=$(find "$work/assets/chathistory" -name '*_history.json' 2>/dev/null | wc -l)
models=$(find "$work/models" -name 'model-*.st' 2>/dev/null | wc -l)
download_failures=$(grep -c '^download failed:' "$tmp/driver.err" 2>/dev/null || true)
elapsed=$((SECONDS - start_time))

if [ -n "$violation" ]; then
    keep="$repo/build/crash-kill-failure"
    rm -rf "$keep"
    cp -a "$tmp" "$keep"
    echo "crash_kill: FAIL after $done_kills of $kills kills in ${elapsed} s (seed $seed): $violation; files kept in $keep"
    exit 1
fi
echo "crash_kill: PASS: $done_kills kills in ${elapsed} s (seed $seed); ${total_checked:-0} file checks (final pass: ${final_checked:-0} files): $conversations conversation files, $models complete model files; leftover QSaveFile temporaries seen: ${temps:-0}; kills that left a .part file: ${parts:-0}; downloads that failed without a kill: ${download_failures:-0}"
