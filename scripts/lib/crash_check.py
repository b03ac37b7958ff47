"""Checks the files crash_driver leaves in its folder after each kill.

Usage: crash_check.py WORK MODEL_BYTES MODEL_SHA256
Reads one line a round from standard input: "check" looks again only at files whose content
changed since they were last found good, "final" at every file. Answers each with one line:
"ok CHECKED TOTAL_CHECKED TEMPORARIES PART_ROUNDS" or "violation <problems>".
"""
import hashlib
import json
import os
import re
import sys

work, model_bytes, model_sha = sys.argv[1], int(sys.argv[2]), sys.argv[3]
state_dir = os.path.join(work, "assets", "chathistory", "crash.state")
models_dir = os.path.join(work, "models")
note_path = os.path.join(work, "last_saved.json")

CONVERSATION = re.compile(r"^[A-Za-z]{30}_history\.json$")
MODEL = re.compile(r"^model-\d+\.st$")
# QSaveFile writes "<name>.XXXXXX" and renames it over <name> on commit.
TEMP = re.compile(r"^(?P<real>.+)\.[A-Za-z0-9]{6}$")
VALIDATOR = ".part.validator"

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


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def temp_of(name, real_ok):
    """True when name is a QSaveFile temporary of a file whose name real_ok accepts."""
    m = TEMP.match(name)
    return m is not None and real_ok(m.group("real"))


def is_validator(name):
    return name.endswith(VALIDATOR) and MODEL.match(name[: -len(VALIDATOR)])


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


def check_model(path):
    size = os.path.getsize(path)
    assert size == model_bytes, f"size {size}, served {model_bytes}"
    assert sha256(path) == model_sha, "checksum differs from the served file"


class Round:
    """One pass over the folder: the problems found and the number of files checked."""

    def __init__(self):
        self.problems = []
        self.checked = 0

    def once(self, path, fn):
        """Runs fn on a file whose content changed since it was last found good."""
        try:
            s = stamp(path)
        except FileNotFoundError:
            return
        if verified.get(path) == s:
            return
        fn(path)
        verified[path] = s
        self.checked += 1

    def history_folder(self):
        """Checks the index and the conversations; returns the names the index lists (None
        without an index)."""
        index_names = None
        if not os.path.isdir(state_dir):
            return index_names
        for name in sorted(os.listdir(state_dir)):
            path = os.path.join(state_dir, name)
            try:
                if name == "HistoryList.json":
                    index_names = check_index(path)
                    self.checked += 1
                elif CONVERSATION.match(name):
                    self.once(path, check_conversation)
                elif temp_of(name, lambda r: r == "HistoryList.json" or CONVERSATION.match(r)):
                    totals["temps"].add(path)
                else:
                    self.problems.append(f"unexpected file {path}")
            except Exception as e:
                self.problems.append(f"{path}: {type(e).__name__}: {e}")
        return index_names

    def models_folder(self):
        """Checks complete model files, partial downloads and their validators; returns the
        number of partial downloads."""
        parts = 0
        if not os.path.isdir(models_dir):
            return parts
        for name in sorted(os.listdir(models_dir)):
            path = os.path.join(models_dir, name)
            if MODEL.match(name):
                try:
                    self.once(path, check_model)
                except Exception as e:
                    self.problems.append(f"incomplete model file {path}: {e}")
            elif name.endswith(".part") and MODEL.match(name[: -len(".part")]):
                parts += 1
                if os.path.getsize(path) > model_bytes:
                    self.problems.append(f"{path} is larger than the served file")
            elif is_validator(name):
                # The server's validator that a resume sends back; one line, never torn.
                with open(path, "rb") as f:
                    line = f.read()
                if not (line.startswith(b"ETag: ") or line.startswith(b"Last-Modified: ")):
                    self.problems.append(f"{path} holds no validator: {line[:60]!r}")
            elif temp_of(name, is_validator):
                totals["temps"].add(path)
            else:
                self.problems.append(f"unexpected file {path}")
        return parts

    def work_folder(self):
        """Nothing but the two folders and the driver's note (or its temporary) at the top."""
        for name in os.listdir(work):
            if name in ("assets", "models", "last_saved.json"):
                continue
            if temp_of(name, lambda r: r == "last_saved.json"):
                totals["temps"].add(os.path.join(work, name))
            else:
                self.problems.append(f"unexpected file {os.path.join(work, name)}")

    def last_saved(self, index_names):
        """The conversation the driver noted as saved last holds at least the noted entries and
        is listed in the index."""
        if not os.path.exists(note_path):
            return
        try:
            note = load_json(note_path)
            self.checked += 1
            conv = os.path.join(state_dir, note["file"])
            count = check_conversation(conv)
            if count < note["count"]:
                self.problems.append(f"{note['file']} holds {count} entries, {note['count']} were saved")
            if index_names is None or note["file"] not in index_names:
                self.problems.append(f"{note['file']} was saved but HistoryList.json does not list it")
        except Exception as e:
            self.problems.append(f"last saved conversation: {type(e).__name__}: {e}")


def check(full):
    if full:
        verified.clear()
    rnd = Round()
    index_names = rnd.history_folder()
    parts = rnd.models_folder()
    rnd.work_folder()
    rnd.last_saved(index_names)
    totals["checked"] += rnd.checked
    if parts and not full:
        totals["part_rounds"] += 1
    return rnd.problems, rnd.checked


for line in sys.stdin:
    problems, checked = check(line.strip() == "final")
    if problems:
        print("violation " + " | ".join(problems[:5]) + (f" | and {len(problems) - 5} more" if len(problems) > 5 else ""))
    else:
        print(f"ok {checked} {totals['checked']} {len(totals['temps'])} {totals['part_rounds']}")
