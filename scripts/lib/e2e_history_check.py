"""Checks, after an e2e run, that the message typed into the chat box is the one the app sent to
the server and saved, with a reply after it.

Run in the run's copy of the staged folder with the typed message as its argument, and the
number of chat requests the run sent (default 1). Prints
"INFO <text>" for what it found and "FAIL <problem>" for each problem (all FAIL lines last);
exits non-zero only when it cannot run at all (e.g. no role file).
"""
import json
import os
import re
import sys

# A log entry starts "[date time][category]"; its text runs to the start of the next entry.
LOG_ENTRY = re.compile(r"^\[\d+/\d+/\d+ \d+:\d+:\d+\]\[[^\]\n]*\]", re.M)
SENT = "SendGenerateRequest to Localhost "
# The model load logs a request under the same name, to another path.
CHAT_PATH = "POST /api/oai/v1/chat/completions "


def first_role():
    """The state folder name and the user prefix of the first role in assets/role.ini."""
    with open("assets/role.ini", encoding="utf-8-sig") as f:
        first = next(line for line in f.read().splitlines() if line.strip())
    fields = first.split(",")
    # The app puts a role's user prefix (its fifth field, if any) and a line feed before the
    # message in the request it sends; the saved history keeps the message alone.
    prefix = fields[4] + "\n" if len(fields) > 4 else ""
    return fields[2].strip(), prefix


def chat_requests(log_text):
    """The chat requests in the log, each as the app logged it just before writing it to the
    server: the HTTP head (CR LF lines, ending in an empty line) and the JSON body on one line."""
    starts = [m.start() for m in LOG_ENTRY.finditer(log_text)]
    entries = [log_text[a:b] for a, b in zip(starts, starts[1:] + [len(log_text)])]
    texts = [e.split("]", 2)[2] for e in entries]
    return [t[len(SENT):] for t in texts if t.startswith(SENT + CHAT_PATH)]


def check_request(request, content, message, problems):
    """The request is complete and its last message is the user's, holding exactly content."""
    head, sep, body = request.partition("\r\n\r\n")
    body = body.removesuffix("\n")
    length = re.search(r"\r\nContent-Length: (\d+)$", head)
    if not sep or not length:
        problems.append(f"log.txt: the chat request has no complete head: {request[:200]!r}")
        return
    if int(length.group(1)) != len(body.encode("utf-8")):
        problems.append(f"log.txt: Content-Length {length.group(1)} but the body is {len(body.encode('utf-8'))} bytes")
    try:
        messages = json.loads(body)["messages"]
    except Exception as e:
        problems.append(f"log.txt: the chat request body is not the expected JSON ({e}): {body[:200]!r}")
        return
    last = messages[-1] if messages else None
    if last != {"role": "user", "content": content}:
        problems.append(f"log.txt: the request sent {last!r} as its last message, typed {message!r}")
    else:
        print(f"INFO request sent to the server ends with the typed message {message!r}")


def check_sent(prefix, message, problems, expected):
    """log.txt holds the expected number of chat requests, and the first carries the typed
    message."""
    with open("log.txt", encoding="utf-8", newline="") as f:
        requests = chat_requests(f.read())
    if len(requests) != expected:
        problems.append(f"log.txt holds {len(requests)} chat requests, expected {expected}")
    for request in requests[:1]:
        check_request(request, prefix + message, message, problems)


def check_conversation(folder, index_path, entry, message, problems):
    """The conversation an index entry names starts with the typed message, has a reply after
    it, and the entry's title is the message."""
    path = os.path.join(folder, entry.get("HistoryJsonFileName", ""))
    try:
        with open(path, encoding="utf-8-sig") as f:
            chat = json.load(f)["ChatHistory"]
    except Exception as e:
        problems.append(f"{path}: {e}")
        return
    users = [i for i, m in enumerate(chat) if m.get("role") == "user"]
    if not users:
        problems.append(f"{path} holds no user message")
        return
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


def check_saved(state, message, problems):
    """The role's history index lists one conversation, and it holds the typed message."""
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
        check_conversation(folder, index_path, entry, message, problems)


def main():
    message = sys.argv[1]
    expected = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    state, prefix = first_role()
    problems = []
    check_sent(prefix, message, problems, expected)
    check_saved(state, message, problems)
    for p in problems:
        print("FAIL " + p)


if __name__ == "__main__":
    main()
