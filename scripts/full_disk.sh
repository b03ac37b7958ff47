#!/usr/bin/env bash
# Saves chats on a full disk and checks that nothing saved before is lost. A copy of the staged
# folder, with a saved conversation and its index, goes onto a small tmpfs in a private mount
# namespace (so nothing outside this script sees the mount); the tmpfs is then filled, and
# tests/support/disk_driver saves a longer conversation, starts a new one and exports a file
# there, through the application's save code. Every old file must keep its bytes, no new or
# temporary file may be left, and every failure must have been reported as "An error occurred".
# Then the folder lock (through tests/support/spawn_driver): the velto.lock another machine left
# in the folder is locked again on the full disk, and a copy that finds no file there either
# locks one it makes or runs unguarded; neither is taken for another copy running.
#
# Usage: [VELTO_BUILD=DIR] [VELTO_STAGE=DIR] scripts/full_disk.sh
# (root, or a user allowed to make mount namespaces). VELTO_BUILD names the built tree (default
# build, e.g. after scripts/test.sh), VELTO_STAGE its staged folder (default <build folder>/stage);
# a relative path is taken from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
driver="$(build_dir)/tests/disk_driver"
lock_driver="$(build_dir)/tests/spawn_driver"
stage=$(stage_dir)
for program in "$driver" "$lock_driver"; do
    [ -x "$program" ] || { echo "full_disk: $program is missing (build first)"; exit 1; }
done

if [ "${FULL_DISK_INNER:-}" != 1 ]; then
    exec unshare --mount --propagation private env FULL_DISK_INNER=1 bash "$0" "$@"
fi

# A tmpfs with room for the stage and 512 KiB more; sets mnt.
mount_small_disk() {
    local stage_kib
    mnt=$(mktemp -d /tmp/velto-full-disk.XXXXXX)
    trap 'umount "$mnt" 2>/dev/null; rmdir "$mnt" 2>/dev/null' EXIT
    stage_kib=$(du -sk "$stage" | cut -f1)
    mount -t tmpfs -o "size=$((stage_kib + 512))k" tmpfs "$mnt"
}

# The stage's copy on the disk, with one saved conversation and its index.
copy_app_with_saved_chat() {
    local state="$mnt/app/assets/chathistory/standin-state-ai.state"
    cp -r "$stage" "$mnt/app"
    mkdir -p "$state"
    printf '%s' '{"ChatHistory":[{"role":"user","content":"おはよう","view":"true"},{"role":"assistant","content":"おはよう！","view":"true"},{"role":"user","content":"今日の天気は？","view":"true"},{"role":"assistant","content":"晴れだよ","view":"true"}]}' \
        >"$state/Saved_history.json"
    printf '%s' '{"ChatHistories":[{"Date":"2026\/12\/01 10:00","Number":"Saved","Title":"おはよう","HistoryJsonFileName":"Saved_history.json"}]}' \
        >"$state/HistoryList.json"
    # A second role with two saved chats and an index that cannot be read.
    local neko="$mnt/app/assets/chathistory/standin-state-neko.state"
    mkdir -p "$neko"
    printf '%s' '{"ChatHistory":[{"role":"user","content":"にゃん","view":"true"}]}' >"$neko/One_history.json"
    printf '%s' '{"ChatHistory":[{"role":"user","content":"にゃにゃ","view":"true"}]}' >"$neko/Two_history.json"
    printf '%s' '{"ChatHistories":[{"Date":' >"$neko/HistoryList.json"
    # A lock file as Qt's lock files on another machine look: process id, program, host.
    printf '4242\nvelto\nother-host\n' >"$mnt/app/velto.lock"
}

app_files() { (cd "$mnt/app" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

mount_small_disk
copy_app_with_saved_chat
before=$(app_files)

# Fill what is left, then run the saves.
dd if=/dev/zero of="$mnt/filler" bs=4k status=none 2>/dev/null || true
echo "full_disk: $(df -h "$mnt" | tail -1)"
out=$("$driver" "$mnt/app")
echo "$out" | sed 's/^/full_disk: driver: /' | cut -c1-200

failures=()
after=$(app_files)
if [ "$before" != "$after" ]; then
    failures+=("files changed on the full disk:")
    failures+=("$(diff <(echo "$before") <(echo "$after") || true)")
fi
grep -qx 'done' <<<"$out" || failures+=("the driver did not finish")
boxes=$(grep -c '^box: ' <<<"$out" || true)
[ "$boxes" -ge 3 ] || failures+=("expected a box for each of the three failed saves, got $boxes")
if grep '^box: ' <<<"$out" | grep -v '^box: An error occurred: ' | grep -qv '^box: 会話の一覧.*保存できませんでした'; then
    failures+=("a failed save was reported in another way")
fi
grep -q '^box: 会話の一覧.*保存できませんでした' <<<"$out" || failures+=("the rebuilt index that could not be saved was not reported")
grep -q '作り直しました。' <<<"$out" && failures+=("a rebuild that could not be written was reported as done")
grep -qx 'unsaved: 1' <<<"$out" || failures+=("the unsaved chat was not known as unsaved")

# The driver ends with 10 plus the outcome: 10 acquired, 11 another copy running, 12 unavailable.
lock_status() { "$lock_driver" --try-lock "$mnt/app" >/dev/null 2>&1 && echo 0 || echo $?; }
status=$(lock_status)
[ "$status" = 10 ] || failures+=("the lock file left by another machine gave $status, expected 10 (acquired)")
[ ! -e "$mnt/app/velto.lock" ] || failures+=("the copy that held the lock left velto.lock behind")
status=$(lock_status)
[ "$status" = 10 ] || [ "$status" = 12 ] ||
    failures+=("with no lock file on the full disk the lock gave $status, expected 10 or 12")

# Again, and this time the disk is freed while the driver waits: the next turn's end saves the
# chat and the index that a full disk kept back, and the next start rebuilds the unreadable
# index, keeping a copy of it.
umount "$mnt"
mount -t tmpfs -o "size=$(( $(du -sk "$stage" | cut -f1) + 512 ))k" tmpfs "$mnt"
copy_app_with_saved_chat
ai="$mnt/app/assets/chathistory/standin-state-ai.state"
neko="$mnt/app/assets/chathistory/standin-state-neko.state"
dd if=/dev/zero of="$mnt/filler" bs=4k status=none 2>/dev/null || true
coproc DRIVER { "$driver" "$mnt/app" --free; }
# Copies of the pipes: bash drops the coprocess's own as soon as it ends.
driver_pid=$DRIVER_PID
exec {from_driver}<&"${DRIVER[0]}" {to_driver}>&"${DRIVER[1]}"
while IFS= read -r line <&"$from_driver"; do
    [ "$line" = waiting ] && break
done
rm -f "$mnt/filler"
echo freed >&"$to_driver"
rest=$(cat <&"$from_driver")
exec {from_driver}<&- {to_driver}>&-
wait "$driver_pid" || failures+=("the driver failed after the disk was freed")
echo "$rest" | sed 's/^/full_disk: after freeing: /' | cut -c1-200
grep -qx 'unsaved after freeing: 0' <<<"$rest" || failures+=("what a full disk kept back was not saved once it had room")
grep -qx 'neko listed at the next start: 2' <<<"$rest" || failures+=("the unreadable index was not rebuilt at the next start")
listed=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["ChatHistories"]))' "$ai/HistoryList.json")
[ "$listed" = 2 ] || failures+=("the chat started on the full disk is not in the index ($listed listed)")
for f in $(python3 -c 'import json,sys; print(" ".join(e["HistoryJsonFileName"] for e in json.load(open(sys.argv[1]))["ChatHistories"]))' "$ai/HistoryList.json"); do
    [ -s "$ai/$f" ] || failures+=("the index names $f, which is missing")
done
copies=$(grep -l '^{"ChatHistories":\[{"Date":$' "$neko"/HistoryList.unreadable-*.json 2>/dev/null | wc -l)
[ "$copies" = 1 ] || failures+=("the unreadable index was not kept once ($copies copies)")

if [ ${#failures[@]} -gt 0 ]; then
    printf 'full_disk: FAIL: %s\n' "${failures[@]}"
    exit 1
fi
echo "full_disk: PASS: $boxes failed saves reported, every file on the full disk kept its bytes, no file left behind; the lock left by another machine was taken over; once freed, the chat and the index were saved and the unreadable index rebuilt"
