#!/usr/bin/env bash
# Runs the staged application the way a user does, on a private Xvfb display with the bundled
# stand-in server: splash -> notices -> starting -> chat, checks that a second copy started in the
# same folder refuses to run, sends one Japanese message, waits for
# the reply, closes the window with its close button and checks the log, the saved history and
# that no server process of this run is left.
#
# Usage: [VELTO_STAGE=DIR] scripts/e2e.sh [SCREENSHOT_DIR]   (default build/e2e-shots)
# VELTO_STAGE names the staged folder to run (default build/stage; a relative path is taken from
# the repository root). Needs a built stage (e.g. after scripts/test.sh), Xvfb, xdotool,
# ImageMagick and python3. The app starts its server on 127.0.0.1:65530, so that port must be
# free. Exits 0 only when every check held; in particular the message typed with xdotool must be
# the one the app sent to the server and saved.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
stage="${VELTO_STAGE:-build/stage}"
case $stage in
    /*) ;;
    *) stage="$repo/$stage" ;;
esac
shots="${1:-build/e2e-shots}"
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)

# The message typed into the chat box. It replaces the text the box holds when the window
# opens, so a run in which the typing does not arrive sends something else and fails the checks.
readonly MESSAGE="こんにちは。今日はいい天気だね！"
readonly PORT=65530
readonly DEADLINE=170  # seconds for the whole run; every wait below also checks it
# Design size of the window and the positions of the controls clicked (window coordinates at
# that size). The screens' controls sit in a design-size area centred in the window.
readonly DESIGN_W=926 DESIGN_H=588

start_time=$SECONDS
work=""
xvfb_pid=""
app_pid=""
server_pids=()
failures=()

log() { printf '[e2e %3ds] %s\n' "$((SECONDS - start_time))" "$*"; }
fail() { failures+=("$*"); log "FAIL: $*"; }
die() {
    log "FATAL: $*"
    exit 1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# True when pid $1 runs the server binary of this run's copy (guards against a reused pid).
is_our_server() {
    local exe
    exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
    [ "$exe" = "$work/backend/ai00_server" ]
}

our_servers() {  # every process running this run's copy of the server binary
    local d
    for d in /proc/[0-9]*; do
        is_our_server "${d#/proc/}" && echo "${d#/proc/}"
    done
    return 0
}

stop_pid() {  # pid: TERM, then KILL after 3 s
    local pid=$1
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 30); do
        alive "$pid" || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$?
    set +e
    if alive "$app_pid"; then stop_pid "$app_pid"; fi
    # Servers of this run: those recorded, and any other process running this run's copy of
    # the server binary (one started just before an interruption).
    if [ -n "$work" ]; then
        for p in "${server_pids[@]}" $(our_servers); do
            if is_our_server "$p"; then kill -KILL "$p" 2>/dev/null; fi
        done
    fi
    if alive "$xvfb_pid"; then stop_pid "$xvfb_pid"; fi
    if [ -n "$work" ] && [ -d "$work" ]; then
        # The run's log and the app's console output stay next to the screenshots.
        cp -f "$work/log.txt" "$shots/log.txt" 2>/dev/null
        cp -f "$work/app.out" "$shots/app.out" 2>/dev/null
        rm -rf "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

check_deadline() {
    if [ $((SECONDS - start_time)) -ge $DEADLINE ]; then die "time limit of $DEADLINE s reached ($1)"; fi
}

# wait_for DESCRIPTION TIMEOUT_S COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
    local what=$1 timeout=$2 t0=$SECONDS
    shift 2
    until "$@"; do
        check_deadline "$what"
        if [ $((SECONDS - t0)) -ge "$timeout" ]; then
            log "timed out after ${timeout} s waiting for $what"
            return 1
        fi
        if [ -n "$app_pid" ] && ! alive "$app_pid"; then
            log "the application exited while waiting for $what"
            return 1
        fi
        sleep 0.2
    done
}

# A log entry is "[date time][category]text"; this matches the text part exactly (ERE).
log_has() { [ -f "$work/log.txt" ] && grep -Eq "^\[[^]]*\]\[[^]]*\]$1" "$work/log.txt"; }

for tool in Xvfb xdotool import python3; do
    command -v "$tool" >/dev/null || die "$tool is not installed (bash scripts/install-deps.sh)"
done
if [ ! -x "$stage/velto" ] || [ ! -x "$stage/backend/ai00_server" ]; then
    die "no staged application in $stage: build first (bash scripts/test.sh)"
fi

# The app's server always uses this port; a server already there would answer in its place.
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
    die "port $PORT on 127.0.0.1 is already in use (another server or app instance is running); the app's own server could not listen there"
fi

work=$(mktemp -d /tmp/velto-e2e.XXXXXX)
cp -a "$stage/." "$work/"
rm -rf "$work/log.txt" "$work/debug.ini" "$work/assets/chathistory"
rm -f "$shots"/*.png "$shots/log.txt" "$shots/app.out"

# ---- display ----
display=""
for n in $(seq 90 140); do
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.out" 2>&1 &
    xvfb_pid=$!
    # Another run may have taken the number at the same moment: then Xvfb exits and the next
    # number is tried.
    t0=$SECONDS
    while alive "$xvfb_pid" && [ ! -S "/tmp/.X11-unix/X$n" ] && [ $((SECONDS - t0)) -lt 10 ]; do sleep 0.1; done
    if alive "$xvfb_pid" && [ -S "/tmp/.X11-unix/X$n" ]; then
        display=":$n"
        break
    fi
    stop_pid "$xvfb_pid"
    xvfb_pid=""
done
[ -n "$display" ] || die "no free X display between :90 and :140"
export DISPLAY=$display
log "Xvfb on $DISPLAY (pid $xvfb_pid), working copy $work"

# ---- the application ----
export XDG_RUNTIME_DIR="$work/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
(cd "$work" && exec env QT_QPA_PLATFORM=xcb ./velto >"$work/app.out" 2>&1) &
app_pid=$!
log "app pid $app_pid"

wid=""
find_window() {
    wid=$(xdotool search --onlyvisible --name '^pelune\.ai$' 2>/dev/null | head -n1) || true
    [ -n "$wid" ]
}
wait_for "the window" 20 find_window || die "the window did not appear"

# Window position and size; the window slides 10 px down after it appears, so the geometry
# is read until two reads 0.3 s apart agree.
WX=0 WY=0 WW=0 WH=0
read_geometry() {
    local out
    out=$(xdotool getwindowgeometry --shell "$wid") || return 1
    WX=$(sed -n 's/^X=//p' <<<"$out")
    WY=$(sed -n 's/^Y=//p' <<<"$out")
    WW=$(sed -n 's/^WIDTH=//p' <<<"$out")
    WH=$(sed -n 's/^HEIGHT=//p' <<<"$out")
}
geometry_settled() {
    read_geometry || return 1
    local before="$WX $WY $WW $WH"
    sleep 0.3
    read_geometry || return 1
    [ "$before" = "$WX $WY $WW $WH" ]
}
wait_for "the window to settle" 10 geometry_settled || die "the window geometry did not settle"
log "window $wid at ${WX},${WY} size ${WW}x${WH}"

# Screen position of a point given in design coordinates of a screen's centred content area.
content_x() { echo $((WX + (WW - DESIGN_W) / 2 + $1)); }
content_y() { echo $((WY + (WH - DESIGN_H) / 2 + $1)); }

click_at() {  # screen x, y
    # No --sync: xdotool waits for a motion event that never comes when the pointer is
    # already there.
    xdotool mousemove "$1" "$2"
    sleep 0.2  # the control sees the pointer enter before the press
    xdotool click 1
}

shot() {
    import -display "$DISPLAY" -window root "$shots/$1.png"
    log "screenshot $1.png"
}

# The colour of one screen pixel, "r g b".
pixel() {
    import -display "$DISPLAY" -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null |
        sed -n '2s/^[^(]*(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p'
}

# Probe point on the screens' backgrounds, clear of every control: the right edge of the
# window at half its height. Each screen's background gradient gives it a colour of its own
# there (measured at the design size 926x588):
#   splash   217,217,217  grey (black to white)
#   notices   66,100,102  dark teal
#   starting  a red-purple that keeps cycling (red >= 0xBC, green <= 0x9A)
#   chat      74,123,158  blue
# During a switch the screens fade out to one tenth over the window's own green-blue fill and
# back in, which matches none of these until the fade-in is nearly done.
PROBE_X=0 PROBE_Y=0
set_probe() {
    PROBE_X=$((WX + WW - 4))
    PROBE_Y=$((WY + WH / 2))
}

near() {  # r g b, expected r g b: every channel within 20
    local d1=$(($1 - $4)) d2=$(($2 - $5)) d3=$(($3 - $6))
    [ ${d1#-} -le 20 ] && [ ${d2#-} -le 20 ] && [ ${d3#-} -le 20 ]
}

is_screen() {  # screen name, r g b
    case $1 in
        splash) near "$2" "$3" "$4" 217 217 217 ;;
        notices) near "$2" "$3" "$4" 66 100 102 ;;
        starting) [ "$2" -ge 150 ] && [ $(($2 - $3)) -ge 40 ] ;;
        chat) near "$2" "$3" "$4" 74 123 158 ;;
        *) return 1 ;;
    esac
}

# Waits until the probe shows screen $1: its colour, held for three reads in a row (the end of
# the fade-in), or for the starting screen, whose colour never holds, two reads in its colour
# range and then the rest of the fade-in.
wait_screen() {  # screen name, timeout
    local name=$1 timeout=$2 t0=$SECONDS c last="" same=0
    while :; do
        check_deadline "the $name screen"
        alive "$app_pid" || {
            log "the application exited while waiting for the $name screen"
            return 1
        }
        c=$(pixel "$PROBE_X" "$PROBE_Y")
        # shellcheck disable=SC2086  # the colour is three words
        if [ -n "$c" ] && is_screen "$name" $c; then
            if [ "$c" = "$last" ] || [ "$name" = starting ]; then same=$((same + 1)); else same=0; fi
        else
            same=0
        fi
        last=$c
        if [ "$same" -ge 2 ]; then
            [ "$name" = starting ] && sleep 0.5
            return 0
        fi
        if [ $((SECONDS - t0)) -ge "$timeout" ]; then
            log "timed out after ${timeout} s waiting for the $name screen (background colour at the probe: ${last:-none})"
            return 1
        fi
        sleep 0.2
    done
}

# Clicks a control that switches to screen $1; clicks once more when the first click was not
# taken (e.g. it landed while the window was still being mapped).
click_to_screen() {  # screen name, screen x, screen y, timeout
    local name=$1 x=$2 y=$3 timeout=$4
    click_at "$x" "$y"
    wait_screen "$name" 6 && return 0
    log "still not on the $name screen: clicking again"
    click_at "$x" "$y"
    wait_screen "$name" "$timeout"
}

set_probe

# ---- splash ----
wait_screen splash 10 || die "the splash screen did not show"
# Logo, title and character fade in over 3 s from the start.
sleep 2.5
shot 1-splash
# Forward arrow Image7 at (395,395) size 119x103; it bobs by 5 px, its centre stays on it.
click_to_screen notices "$(content_x $((395 + 119 / 2)))" "$(content_y $((395 + 103 / 2)))" 10 ||
    die "the splash arrow did not lead to the notices screen"
shot 2-notices

# ---- notices -> starting ----
# Forward arrow Image9 at (413,464) size 100x89. With every model file present the app goes
# to the starting screen and begins the server start-up sequence.
click_to_screen starting "$(content_x $((413 + 100 / 2)))" "$(content_y $((464 + 89 / 2)))" 10 ||
    die "the notices arrow did not lead to the starting screen"
shot 3-starting

# ---- the server and the model load ----
record_servers() {
    local p
    for p in $(pgrep -P "$app_pid" 2>/dev/null || true); do
        if is_our_server "$p" && [[ " ${server_pids[*]} " != *" $p "* ]]; then server_pids+=("$p"); fi
    done
    [ ${#server_pids[@]} -gt 0 ]
}
wait_for "the app to start backend/ai00_server" 15 record_servers ||
    die "no ai00_server child of the app appeared"
log "server pid(s): ${server_pids[*]}"
wait_for "\"Set UUID\" in log.txt" 40 log_has 'Set UUID' || die "the model load did not finish (no Set UUID)"
log "model loaded"

# ---- chat screen ----
# The chat screen opens 5 s after the load returns, then fades in.
wait_screen chat 20 || die "the chat screen did not open"
record_servers || true
read_geometry
set_probe
shot 4-chat

# ---- a second copy in the same folder ----
# It must say that the application is already running and end, leaving the first copy's files
# and its server alone.
log_bytes=$(stat -c %s "$work/log.txt")
(cd "$work" && exec env QT_QPA_PLATFORM=xcb ./velto >"$work/second.out" 2>&1) &
second_pid=$!
second_box=""
find_second_box() {
    # --all: a window of that process (without it, any window matching either test).
    second_box=$(xdotool search --all --onlyvisible --pid "$second_pid" --name '.' 2>/dev/null | head -n1) || true
    [ -n "$second_box" ]
}
if wait_for "the second copy's box" 15 find_second_box; then
    sleep 0.5  # drawn, and ready for keys
    shot 4b-second-copy
    # Return presses the box's OK button, as a person's key press (XTEST) into the box.
    xdotool windowfocus "$second_box" 2>/dev/null || true
    xdotool key Return
    second_rc=0
    for _ in $(seq 50); do alive "$second_pid" || break; sleep 0.1; done
    if alive "$second_pid"; then
        fail "the second copy did not end after its box was answered"
        stop_pid "$second_pid"
    else
        wait "$second_pid" || second_rc=$?
        [ "$second_rc" -eq 3 ] || fail "the second copy ended with status $second_rc, expected 3"
    fi
else
    fail "the second copy showed no box"
    stop_pid "$second_pid"
fi
[ "$(stat -c %s "$work/log.txt")" = "$log_bytes" ] || fail "the second copy wrote to log.txt"
[ "$(our_servers | wc -l)" -eq 1 ] || fail "servers running after the second copy: $(our_servers | tr '\n' ' ')"
log "second copy refused to start"

# The input box Memo1: Rectangle11 spans the bottom of the chat screen (x 25, 8 px above the
# window's bottom, 89 px high); the white box starts 8 px inside it and the text area 17 px
# further right, 373x72.
rect11_y=$((WH - 89 - 8))
memo_x=$((WX + 25 + 8 + 17 + 373 / 2))
memo_y=$((WY + rect11_y + 8 + 72 / 2))
click_at "$memo_x" "$memo_y"
sleep 0.3
xdotool key --clearmodifiers ctrl+a
sleep 0.3
# xdotool types a character missing from the keymap by remapping a spare key code to it; Qt
# picks up each new mapping, so Japanese text arrives through Xvfb's keymap. The typing replaces
# the box's selected start-up text; whatever the box then holds is what Return sends, and the
# checks below require it to be exactly MESSAGE.
log "typing $MESSAGE with xdotool"
xdotool type --delay 60 "$MESSAGE"
sleep 0.5
shot 5-chat-typed
xdotool key --clearmodifiers Return
log "message sent"

wait_for "\"LLM Query Processing Finished. :)\" in log.txt" 60 log_has 'LLM Query Processing Finished\. :\)$' ||
    die "no reply finished"
sleep 0.8  # the chat view redraws from the buffer every 20 ms; let the last bubble settle
shot 6-chat-reply
record_servers || true

# ---- close ----
window_names() {  # the titles of the visible windows, e.g. a message box the app shows
    local w
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
        printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"
    done
}
app_gone() { ! alive "$app_pid"; }
# The chat screen's close button Image14 at (16,16), 25x25, in the window's corner.
click_at $((WX + 16 + 12)) $((WY + 16 + 12))
closed_by_button=1
if ! wait_for "the application to exit after the close button" 15 app_gone; then
    closed_by_button=0
    fail "the close button did not end the application within 15 s (windows open: $(window_names))"
    stop_pid "$app_pid"
fi
app_rc=0
wait "$app_pid" || app_rc=$?
app_pid=""
[ "$closed_by_button" = 1 ] && [ "$app_rc" != 0 ] && fail "the application exited with status $app_rc"
log "application closed (status $app_rc)"

# ---- checks ----
# The server is terminated by the app; give a killed process a moment to be reaped by init.
servers_gone() { [ -z "$(our_servers)" ]; }
if ! wait_for "the server to end" 5 servers_gone; then
    fail "ai00_server of this run survived the application: pid(s) $(our_servers | tr '\n' ' ')(recorded while running: ${server_pids[*]})"
fi

for line in 'LLM Thread Started\.' 'New Query Start' 'Received from Localhost .+' 'LLM Query Processing Finished\. :\)'; do
    log_has "$line\$" || fail "log.txt has no line \"${line//\\/}\""
done

history_report=$(cd "$work" && python3 - "$MESSAGE" <<'EOF'
import json, os, re, sys

message = sys.argv[1]
problems = []
with open("assets/role.ini", encoding="utf-8-sig") as f:
    first = next(line for line in f.read().splitlines() if line.strip())
fields = first.split(",")
state = fields[2].strip()
# The app puts a role's user prefix (its fifth field, if any) and a line feed before the
# message in the request it sends; the saved history keeps the message alone.
prefix = fields[4] + "\n" if len(fields) > 4 else ""

# The chat request as the app logged it just before writing it to the server: one log entry
# "[date time][category]SendGenerateRequest to Localhost " + the HTTP head (CR LF lines, ending
# in an empty line) + the JSON body on one line. The model load logs a request under the same
# name, to another path.
with open("log.txt", encoding="utf-8", newline="") as f:
    log_text = f.read()
starts = [m.start() for m in re.finditer(r"^\[\d+/\d+/\d+ \d+:\d+:\d+\]\[[^\]\n]*\]", log_text, re.M)]
log_entries = [log_text[a:b] for a, b in zip(starts, starts[1:] + [len(log_text)])]
chat_prefix = "SendGenerateRequest to Localhost POST /api/oai/v1/chat/completions "
requests = [e.split("]", 2)[2] for e in log_entries]
requests = [r[len("SendGenerateRequest to Localhost "):] for r in requests if r.startswith(chat_prefix)]
if len(requests) != 1:
    problems.append(f"log.txt holds {len(requests)} chat requests, expected 1")
for request in requests[:1]:
    head, sep, body = request.partition("\r\n\r\n")
    body = body.removesuffix("\n")
    length = re.search(r"\r\nContent-Length: (\d+)$", head)
    if not sep or not length:
        problems.append(f"log.txt: the chat request has no complete head: {request[:200]!r}")
        continue
    if int(length.group(1)) != len(body.encode("utf-8")):
        problems.append(f"log.txt: Content-Length {length.group(1)} but the body is {len(body.encode('utf-8'))} bytes")
    try:
        messages = json.loads(body)["messages"]
    except Exception as e:
        problems.append(f"log.txt: the chat request body is not the expected JSON ({e}): {body[:200]!r}")
        continue
    last = messages[-1] if messages else None
    if last != {"role": "user", "content": prefix + message}:
        problems.append(f"log.txt: the request sent {last!r} as its last message, typed {message!r}")
    else:
        print(f"INFO request sent to the server ends with the typed message {message!r}")
folder = os.path.join("assets", "chathistory", state)
index_path = os.path.join(folder, "HistoryList.json")
try:
    with open(index_path, encoding="utf-8-sig") as f:
        entries = json.load(f).get("ChatHistories", [])
except Exception as e:
    problems.append(f"{index_path}: {e}")
    entries = None
if entries is not None and len(entries) != 1:
    problems.append(f"{index_path} lists {len(entries)} conversations, expected 1")
for entry in (entries or [])[:1]:
    path = os.path.join(folder, entry.get("HistoryJsonFileName", ""))
    try:
        with open(path, encoding="utf-8-sig") as f:
            chat = json.load(f)["ChatHistory"]
    except Exception as e:
        problems.append(f"{path}: {e}")
        continue
    users = [i for i, m in enumerate(chat) if m.get("role") == "user"]
    if not users:
        problems.append(f"{path} holds no user message")
        continue
    first_user = chat[users[0]]["content"]
    if first_user != message:
        problems.append(f"{path}: user message is {first_user!r}, typed {message!r}")
    replies = [m for m in chat[users[0] + 1:] if m.get("role") == "assistant" and m.get("content", "").strip()]
    if not replies:
        problems.append(f"{path} holds no non-empty assistant reply after the message")
    else:
        print(f"INFO reply: {replies[0]['content'][:60]!r}")
    if entry.get("Title") != message:
        problems.append(f"{index_path}: title is {entry.get('Title')!r}")
for p in problems:
    print("FAIL " + p)
EOF
) || fail "the log and history check could not run"
while IFS= read -r line; do
    case "$line" in
        FAIL\ *) fail "${line#FAIL }" ;;
        INFO\ *) log "${line#INFO }" ;;
    esac
done <<<"$history_report"

elapsed=$((SECONDS - start_time))
if [ ${#failures[@]} -eq 0 ]; then
    echo "e2e: PASS in ${elapsed} s: splash -> notices -> starting -> chat, typed message sent to the server, reply received and saved, closed by the close button, server pid(s) ${server_pids[*]} gone; screenshots in $shots"
    exit 0
fi
echo "e2e: FAIL in ${elapsed} s: ${#failures[@]} problem(s): $(printf '%s; ' "${failures[@]}")"
exit 1
