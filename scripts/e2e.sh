#!/usr/bin/env bash
# Runs the staged application the way a user does, on a private Xvfb display with the bundled
# stand-in server: splash -> notices -> starting -> chat, checks that a second copy started in the
# same folder refuses to run, sends one Japanese message, waits for
# the reply, closes the window with its close button and checks the log, the saved history and
# that no server process of this run is left.
#
# With --engine the stand-in model and state files of the copy are replaced by a small random
# RWKV model and states in the real format (made by engine/test/reference.py), so the server's
# engine answers: three turns are sent (the third stopped with Escape mid-reply), and
# scripts/lib/e2e_engine_check.py compares what the app showed and saved with the reply of
# `ai00_server --chat` for the same request, state and seed, and reads in the server's log that
# the second turn ran only its new tokens. --engine makes an RWKV-6 model, --engine7 an RWKV-7
# one (the server tells them apart by their tensors, as it does with downloaded files).
#
# Usage: [VELTO_BUILD=DIR] [VELTO_STAGE=DIR] scripts/e2e.sh [--engine|--engine7] [SCREENSHOT_DIR]
#        (default SCREENSHOT_DIR: <build folder>/e2e-shots, or e2e-engine-shots and
#        e2e-engine7-shots with --engine and --engine7)
# VELTO_BUILD names the build folder (default build), VELTO_STAGE the staged folder to run
# (default <build folder>/stage); a relative path is taken from the repository root. Needs a built
# stage (e.g. after scripts/test.sh), Xvfb, xdotool, ImageMagick and python3. The app starts its
# server on 127.0.0.1:65530, so that port must be free. Exits 0 only when every check held; in
# particular the message typed with xdotool must be the one the app sent to the server and saved.
# The positions of the controls clicked are in scripts/lib/controls.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
LOG_TAG=e2e
source scripts/lib/common.sh
source scripts/lib/controls.sh

stage=$(stage_dir)
engine=0
generation=6
case "${1:-}" in
    --engine) engine=1; shift ;;
    --engine7) engine=1; generation=7; shift ;;
esac
shots="${1:-$(build_dir)/e2e-$([ $engine = 1 ] && echo "engine$([ $generation = 7 ] && echo 7 || true)-" || true)shots}"
mkdir -p "$shots"
shots=$(cd "$shots" && pwd)

# The message typed into the chat box. It replaces the text the box holds when the window
# opens, so a run in which the typing does not arrive sends something else and fails the checks.
readonly MESSAGE="こんにちは。今日はいい天気だね！"
readonly PORT=65530
readonly DEADLINE=240  # seconds for the whole run; every wait below also checks it
# The engine's sampling seed for the server the app starts: its first reply is the one
# `ai00_server --chat --seed 7` gives, the third the one of seed 9.
readonly SEED=7

work=""
xvfb_pid=""
app_pid=""
server_pids=()
failures=()

fail() { failures+=("$*"); log "FAIL: $*"; }

# ---- processes ----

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
    gone_within "$pid" 30 || kill -KILL "$pid" 2>/dev/null || true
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
        cp -f "$work/server.log" "$shots/server.log" 2>/dev/null
        rm -rf "$work"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- waiting ----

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

# ---- setting up ----

check_prerequisites() {
    local tool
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
}

# A fresh copy of the stage without log, debug settings or saved chats, with a runtime folder of
# its own for the app's copies; clears the screenshot folder.
make_work_copy() {
    work=$(mktemp -d /tmp/velto-e2e.XXXXXX)
    cp -a "$stage/." "$work/"
    rm -rf "$work/log.txt" "$work/debug.ini" "$work/assets/chathistory"
    rm -f "$shots"/*.png "$shots/log.txt" "$shots/app.out"
    export XDG_RUNTIME_DIR="$work/xdg"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    [ "$engine" = 1 ] && make_random_model
    return 0
}

# A random model of a few layers over the stand-in model file, and a state for it over each
# stand-in state file, so the role list and model list stay as they ship.
make_random_model() {
    local models="$work/backend/assets/models" ref="$repo/engine/test/reference.py" s n=1 shape
    if [ "$generation" = 7 ]; then
        shape=(--version 7 --layers 4 --dim 512 --head 64 --ffn 2048 --ranks 32,32,16,64)
    else
        shape=(--layers 4 --dim 512 --head 64 --ffn 1792 --mix 32 --decay 64)
    fi
    log "making a random RWKV-$generation model in $models"
    /usr/bin/python3 "$ref" model "${shape[@]}" \
        --vocab 65536 --seed 5 --dtype bf16 "$models/standin-model.st" || die "reference.py could not make the model"
    for s in "$models"/*.state; do
        n=$((n + 1))
        /usr/bin/python3 "$ref" state --model "$models/standin-model.st" --seed "$n" --dtype bf16 "$s" ||
            die "reference.py could not make $s"
    done
}

start_display() {  # Xvfb on the first free display number from :90 to :140; exports DISPLAY
    local n t0 display=""
    for n in $(seq 90 140); do
        if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
        Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.out" 2>&1 &
        xvfb_pid=$!
        # Another run may have taken the number at the same moment: then Xvfb exits and the
        # next number is tried.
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
}

launch_app() {  # output file name: starts a copy of the app in the working copy, in the background
    (cd "$work" && exec env QT_QPA_PLATFORM=xcb AI00_SEED=$SEED AI00_LOG_FILE="$work/server.log" ./velto >"$work/$1" 2>&1) &
}

# ---- the window ----

wid=""
find_window() {
    wid=$(xdotool search --onlyvisible --name '^pelune\.ai$' 2>/dev/null | head -n1) || true
    [ -n "$wid" ]
}

# Window position and size.
WX=0 WY=0 WW=0 WH=0
read_geometry() {
    local out
    out=$(xdotool getwindowgeometry --shell "$wid") || return 1
    WX=$(sed -n 's/^X=//p' <<<"$out")
    WY=$(sed -n 's/^Y=//p' <<<"$out")
    WW=$(sed -n 's/^WIDTH=//p' <<<"$out")
    WH=$(sed -n 's/^HEIGHT=//p' <<<"$out")
}
# The window slides 10 px down after it appears: settled when two reads 0.3 s apart agree.
geometry_settled() {
    read_geometry || return 1
    local before="$WX $WY $WW $WH"
    sleep 0.3
    read_geometry || return 1
    [ "$before" = "$WX $WY $WW $WH" ]
}

click_control() {  # control name in scripts/lib/controls.sh
    local point x y
    point=$(control_point "$1" "$WX" "$WY" "$WW" "$WH") || die "cannot click $1"
    read -r x y <<<"$point"
    # No --sync: xdotool waits for a motion event that never comes when the pointer is
    # already there.
    xdotool mousemove "$x" "$y"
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

# ---- which screen shows ----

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
click_to_screen() {  # screen name, control name, timeout
    local name=$1 control=$2 timeout=$3
    click_control "$control"
    wait_screen "$name" 6 && return 0
    log "still not on the $name screen: clicking again"
    click_control "$control"
    wait_screen "$name" "$timeout"
}

# ---- the steps ----

start_app() {  # the app, up to its settled window
    launch_app app.out
    app_pid=$!
    log "app pid $app_pid"
    wait_for "the window" 20 find_window || die "the window did not appear"
    wait_for "the window to settle" 10 geometry_settled || die "the window geometry did not settle"
    log "window $wid at ${WX},${WY} size ${WW}x${WH}"
    set_probe
}

through_start_screens() {  # splash -> notices -> starting
    wait_screen splash 10 || die "the splash screen did not show"
    # Logo, title and character fade in over 3 s from the start.
    sleep 2.5
    shot 1-splash
    click_to_screen notices splash_next 10 || die "the splash arrow did not lead to the notices screen"
    shot 2-notices
    click_to_screen starting notices_next 10 || die "the notices arrow did not lead to the starting screen"
    shot 3-starting
}

record_servers() {  # adds the app's server children to server_pids; true when there is one
    local p
    for p in $(pgrep -P "$app_pid" 2>/dev/null || true); do
        if is_our_server "$p" && [[ " ${server_pids[*]} " != *" $p "* ]]; then server_pids+=("$p"); fi
    done
    [ ${#server_pids[@]} -gt 0 ]
}

wait_model_loaded() {  # the server started and the model loaded
    wait_for "the app to start backend/ai00_server" 15 record_servers ||
        die "no ai00_server child of the app appeared"
    log "server pid(s): ${server_pids[*]}"
    wait_for "\"Set UUID\" in log.txt" 40 log_has 'Set UUID' || die "the model load did not finish (no Set UUID)"
    log "model loaded"
}

open_chat() {
    # The chat screen opens 5 s after the load returns, then fades in.
    wait_screen chat 20 || die "the chat screen did not open"
    record_servers || true
    read_geometry
    set_probe
    shot 4-chat
}

second_pid=""
second_box=""
find_second_box() {
    # --all: a window of that process (without it, any window matching either test).
    second_box=$(xdotool search --all --onlyvisible --pid "$second_pid" --name '.' 2>/dev/null | head -n1) || true
    [ -n "$second_box" ]
}

# A second copy in the same folder must say that the application is already running and end
# (status 3), leaving the first copy's files and its server alone.
check_second_copy() {
    local log_bytes second_rc=0
    log_bytes=$(stat -c %s "$work/log.txt")
    launch_app second.out
    second_pid=$!
    if wait_for "the second copy's box" 15 find_second_box; then
        sleep 0.5  # drawn, and ready for keys
        shot 4b-second-copy
        # Return presses the box's OK button, as a person's key press (XTEST) into the box.
        xdotool windowfocus "$second_box" 2>/dev/null || true
        xdotool key Return
        if ! gone_within "$second_pid" 50; then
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
}

send_message() {  # types MESSAGE into the chat box, sends it and waits for the reply
    click_control chat_input
    sleep 0.3
    xdotool key --clearmodifiers ctrl+a
    sleep 0.3
    # xdotool types a character missing from the keymap by remapping a spare key code to it; Qt
    # picks up each new mapping, so Japanese text arrives through Xvfb's keymap. The typing
    # replaces the box's selected start-up text; whatever the box then holds is what Return
    # sends, and the checks below require it to be exactly MESSAGE.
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
}

finished_turns() { grep -c 'LLM Query Processing Finished\. :)$' "$work/log.txt" 2>/dev/null || true; }
turns_reach() { [ "$(finished_turns)" -ge "$1" ]; }
first_pieces_reach() { [ "$(grep -c '^engine: first piece after' "$work/server.log" 2>/dev/null || true)" -ge "$1" ]; }

# Types TEXT (ASCII) into the chat box and sends it; with "stop", presses Escape once the reply
# has streamed for a moment. Waits for turn number TURN to finish.
send_more() {  # text, turn, [stop]
    click_control chat_input
    sleep 0.3
    xdotool type --delay 60 "$1"
    xdotool key --clearmodifiers Return
    log "sent \"$1\""
    if [ "${3:-}" = stop ]; then
        # As soon as the reply has begun: the server logs its first piece.
        wait_for "the reply of turn $2 to begin" 30 first_pieces_reach "$2" || die "the reply of turn $2 did not begin"
        sleep 0.2
        xdotool key Escape
        log "Escape pressed"
    fi
    wait_for "turn $2 to finish" 60 turns_reach "$2" || die "turn $2 did not finish"
    sleep 0.8
    shot "7-turn-$2"
}

# What the engine gave, as the app showed, logged and saved it, against the command-line face.
check_engine() {
    take_report "the engine check" python3 "$repo/scripts/lib/e2e_engine_check.py" "$work" "$SEED"
    # The server told the model's generation from its tensors.
    grep -q "model loaded in [0-9]* ms: RWKV-$generation, " "$work/server.log" ||
        fail "the server's log does not say it loaded an RWKV-$generation model"
}

window_names() {  # the titles of the visible windows, e.g. a message box the app shows
    local w
    for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
        printf '"%s" ' "$(xdotool getwindowname "$w" 2>/dev/null)"
    done
}
app_gone() { ! alive "$app_pid"; }

close_by_button() {  # the app must end, with status 0, after its close button
    local closed_by_button=1 app_rc=0
    click_control chat_close
    if ! wait_for "the application to exit after the close button" 15 app_gone; then
        closed_by_button=0
        fail "the close button did not end the application within 15 s (windows open: $(window_names))"
        stop_pid "$app_pid"
    fi
    wait "$app_pid" || app_rc=$?
    app_pid=""
    [ "$closed_by_button" = 1 ] && [ "$app_rc" != 0 ] && fail "the application exited with status $app_rc"
    log "application closed (status $app_rc)"
}

# ---- checks after the run ----

servers_gone() { [ -z "$(our_servers)" ]; }
check_servers_gone() {
    # The server is terminated by the app; give a killed process a moment to be reaped by init.
    if ! wait_for "the server to end" 5 servers_gone; then
        fail "ai00_server of this run survived the application: pid(s) $(our_servers | tr '\n' ' ')(recorded while running: ${server_pids[*]})"
    fi
}

check_log_lines() {
    local line
    for line in 'LLM Thread Started\.' 'New Query Start' 'Received from Localhost .+' 'LLM Query Processing Finished\. :\)'; do
        log_has "$line\$" || fail "log.txt has no line \"${line//\\/}\""
    done
    # The log names what answers the chats, as the server reports it at the model load.
    line='Server mode: canned replies .+'
    [ "$engine" = 1 ] && line='Server mode: engine, model .+'
    log_has "$line\$" || fail "log.txt does not name the server's mode (\"$line\")"
}

# The request the app sent and the saved history must hold exactly MESSAGE (see
# scripts/lib/e2e_history_check.py); its FAIL lines are failures, its INFO lines are logged.
check_history() {
    take_report "the log and history check" \
        bash -c 'cd "$1" && shift && exec "$@"' - "$work" python3 "$repo/scripts/lib/e2e_history_check.py" \
        "$MESSAGE" "$([ "$engine" = 1 ] && echo 3 || echo 1)"
}

# Runs a check script (NAME COMMAND...): its FAIL lines are failures, its INFO lines are logged.
take_report() {
    local what=$1 report line
    shift
    report=$("$@") || fail "$what could not run"
    while IFS= read -r line; do
        case "$line" in
            FAIL\ *) fail "${line#FAIL }" ;;
            INFO\ *) log "${line#INFO }" ;;
        esac
    done <<<"$report"
}

report() {
    local elapsed=$((SECONDS - start_time))
    if [ ${#failures[@]} -eq 0 ]; then
        echo "e2e: PASS in ${elapsed} s: splash -> notices -> starting -> chat, typed message sent to the server, reply received and saved$([ "$engine" = 1 ] && echo ' (by the engine, as its command-line face gives it; the second turn ran only its new tokens; a stopped reply kept)'), closed by the close button, server pid(s) ${server_pids[*]} gone; screenshots in $shots"
        exit 0
    fi
    echo "e2e: FAIL in ${elapsed} s: ${#failures[@]} problem(s): $(printf '%s; ' "${failures[@]}")"
    exit 1
}

check_prerequisites
make_work_copy
start_display
start_app
through_start_screens
wait_model_loaded
open_chat
check_second_copy
send_message
if [ "$engine" = 1 ]; then
    send_more "and then?" 2
    send_more "tell me a long story" 3 stop
fi
close_by_button
check_servers_gone
check_log_lines
check_history
[ "$engine" = 1 ] && check_engine
report
