"""Checks, after an e2e run with --engine, what the engine answered through the real window.

Run as e2e_engine_check.py WORK_DIR SEED. The run sent three messages; the third was stopped
with Escape. Checks that
- the first reply the app saved and logged is the one `ai00_server --chat` gives for the same
  request, state and seed (the server's first chat uses SEED);
- the server's log says the second turn ran only its new tokens from a kept state;
- the stopped third reply was kept as far as it had come.
Prints "INFO <text>" and "FAIL <problem>" lines; exits non-zero only when it cannot run.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_history_check import chat_requests, first_role  # noqa: E402

PROMPT_LINE = re.compile(
    r"prompt (\d+) tokens, (\d+) from the kept state, (\d+) run; first piece after (-?\d+) ms; "
    r"(\d+) tokens generated, ended by ([^;\n]+)")


def saved_chat(state):
    folder = os.path.join("assets", "chathistory", state)
    with open(os.path.join(folder, "HistoryList.json"), encoding="utf-8-sig") as f:
        entry = json.load(f)["ChatHistories"][0]
    with open(os.path.join(folder, entry["HistoryJsonFileName"]), encoding="utf-8-sig") as f:
        return json.load(f)["ChatHistory"]


def cli_reply(body, state, seed, quant):
    """The reply of the command-line face, as the app keeps it (it turns " into ')."""
    done = subprocess.run(
        ["./ai00_server", "--chat", "assets/models/standin-model.st", "--state", "assets/models/" + state,
         "--seed", str(seed), "--quant", quant, "--vocab", "assets/tokenizer/rwkv_vocab_v20230424.txt"],
        cwd="backend", input=body.encode("utf-8"), capture_output=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode("utf-8", "replace"))
    return done.stdout.decode("utf-8").replace('"', "'")


def main():
    os.chdir(sys.argv[1])
    seed = int(sys.argv[2])
    problems = []
    state, _ = first_role()
    with open("log.txt", encoding="utf-8", newline="") as f:
        log = f.read()
    bodies = [r.partition("\r\n\r\n")[2].removesuffix("\n") for r in chat_requests(log)]
    if len(bodies) != 3:
        print(f"FAIL log.txt holds {len(bodies)} chat requests, expected 3")
        return
    chat = saved_chat(state)
    replies = [m["content"] for m in chat if m.get("role") == "assistant"]
    if len(replies) != 3:
        print(f"FAIL the saved chat holds {len(replies)} replies, expected 3: {chat!r}")
        return
    load = re.search(r'"quant_type":"([^"]*)"', log)
    quant = (load.group(1) if load else "none").lower()

    # The first reply: shown, logged and saved as the command-line face gives it.
    expected = cli_reply(bodies[0], state, seed, quant)
    if not expected:
        problems.append("ai00_server --chat gave an empty reply for the first request")
    if replies[0] != expected:
        problems.append(f"saved first reply {replies[0][:80]!r} is not the command-line face's {expected[:80]!r}")
    elif "Received from Localhost " + expected not in log:
        problems.append("log.txt does not hold the first reply as received")
    else:
        print(f"INFO first reply, as ai00_server --chat --seed {seed} gives it: {expected[:60]!r}")

    # The second turn went on from the state kept after the first.
    try:
        with open("server.log", encoding="utf-8") as f:
            turns = PROMPT_LINE.findall(f.read())
    except OSError as e:
        turns = []
        problems.append(f"no server log: {e}")
    if len(turns) >= 2:
        total, kept, run = (int(x) for x in turns[1][:3])
        # What is new: the blank line and "User: and then?\n\nAssistant:", a dozen tokens.
        if kept == 0 or run != total - kept or run > 16:
            problems.append(f"the second turn's prompt of {total} tokens ran {run} from {kept} kept")
        else:
            print(f"INFO second turn: prompt of {total} tokens, {kept} from the kept state, {run} run")
    else:
        problems.append(f"server.log holds {len(turns)} engine turns, expected 3")

    # The third reply was stopped where it was, and kept.
    if "Reply stopped by the user" not in log:
        problems.append("log.txt does not say the third reply was stopped")
    if not replies[2]:
        problems.append("the stopped third reply was not kept")
    elif len(turns) >= 3 and turns[2][5] != "client left":
        problems.append(f"the third reply ended by {turns[2][5]!r}, not by the stop")
    else:
        print(f"INFO stopped third reply kept: {len(replies[2])} characters")
    for p in problems:
        print("FAIL " + p)


if __name__ == "__main__":
    main()
