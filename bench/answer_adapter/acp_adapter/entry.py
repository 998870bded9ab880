"""A stand-in chat adapter for the answer benchmarks (bench/answer_view.py). Standard library only.

Run as `python -m acp_adapter.entry` from a core folder. It answers initialize and session/new as the tests' chat
adapter does, and answers each session/prompt with an answer chosen by the prompt's text, streamed as
agent_message_chunk updates and followed by the result {"stopReason": "end_turn"}:

  bench a [tag]      one update holding 10 MB of prose lines
  bench A <n>        one update holding n MiB of the same prose (id "A<n>")
  bench b [tag]      1 MiB in 16,384 updates of 64 bytes each
  bench c [tag]      10,000 short updates that together form Markdown (headings, lists, links, fenced code)
  bench m [tag]      10 MB of Markdown, in updates of 16 KiB
  bench s [tag]      400 sections of Markdown ("## Section <k>: ..."), 1.4 MB, in updates of 16 KiB
  bench t <n>        a short Markdown answer of a few paragraphs (its words chosen by n), in updates of about 64 bytes

Every answer ends with the line "END-OF-ANSWER-<id>." (id: the words after "bench", run together, for example "a",
"a2" or "t17"), whole in the answer's last update, so that a page can tell when the whole answer is shown. All the
updates of an answer go out in one write, as fast as the pipe takes them. Once they are written (and flushed), the
adapter writes "last_byte.json" in its working folder, {"id", "t": wall-clock seconds, "bytes": the answer's UTF-8
length, "chunks"}, and only then the prompt's result. Any other prompt is answered "You said: <text>".
"""
import json
import os
import sys
import time

TEN_MB = 10 * 1000 * 1000

WORDS = ("the answer of an agent reads like plain prose with a few longer words here and there so that lines "
         "wrap at different places on the page while the reader follows along and the view keeps up with "
         "every piece of text that arrives from the native side of the program through its bridge to the page "
         "where it is shown as it comes in and kept for later reading once the turn has ended").split()


class Words:
    """A cheap, repeatable stream of words (a linear congruential generator picks them)."""

    def __init__(self, seed):
        self.state = seed * 2654435761 % 2**32 or 1

    def pick(self, options):
        self.state = (self.state * 1103515245 + 12345) % 2**31
        return options[self.state % len(options)]

    def sentence(self, low=6, high=16):
        n = low + self.pick(range(high - low + 1))
        words = [self.pick(WORDS) for _ in range(n)]
        return words[0].capitalize() + " " + " ".join(words[1:]) + "."


def prose(size, seed):
    """Lines of prose (under 100 characters each, paragraphs of four to eight lines) of about size bytes."""
    w = Words(seed)
    pool = []
    for _ in range(512):
        line = w.sentence()
        while len(line) < 60:
            line += " " + w.sentence(3, 6)
        pool.append(line[:96].rstrip() + "\n")
    out, total, k = [], 0, 0
    while total < size:
        line = pool[(k * 7919 + k // 512) % len(pool)]
        out.append(line)
        total += len(line)
        k += 1
        if k % (4 + k % 5) == 0:
            out.append("\n")
            total += 1
    return "".join(out)


def markdown_block(w, k):
    """One section of Markdown: a heading, prose with links and emphasis, lists, a fenced code block, a quote."""
    parts = [f"## Section {k}: {w.sentence(2, 5)[:-1]}\n\n"]
    parts.append(f"{w.sentence()} See [the notes on part {k}](https://example.com/notes/{k}) and "
                 f"**{w.pick(WORDS)} {w.pick(WORDS)}** for more. {w.sentence()} `value_{k}` {w.sentence()}\n\n")
    for i in range(3 + k % 3):
        parts.append(f"- {w.sentence(3, 9)} [{w.pick(WORDS)}](https://example.com/{k}/{i})\n")
    parts.append("\n")
    for i in range(1, 4):
        parts.append(f"{i}. *{w.pick(WORDS)}*: {w.sentence(4, 10)}\n")
    parts.append("\n```python\n")
    parts.append(f"def step_{k}(items):\n    total = 0\n    for item in items:\n"
                 f"        total += len(item) * {k % 17 + 1}\n    return total\n")
    parts.append("```\n\n")
    parts.append(f"> {w.sentence()}\n\n### Details {k}\n\n{w.sentence()} {w.sentence()}\n\n")
    return "".join(parts)


def markdown(size, seed):
    w = Words(seed)
    out, total, k = [], 0, 0
    while total < size:
        block = markdown_block(w, k)
        out.append(block)
        total += len(block)
        k += 1
    return "".join(out)


def sections(count, size, seed):
    """count sections of Markdown, each a markdown_block and prose after it to about size bytes."""
    w = Words(seed)
    out = []
    for k in range(count):
        block = markdown_block(w, k)
        out.append(block + prose(max(0, size - len(block)), seed + k) + "\n")
    return "".join(out)


def short_turn(n):
    w = Words(n + 1)
    text = f"### Turn {n}\n\n{w.sentence()} {w.sentence()} {w.sentence()}\n\n"
    text += f"{w.sentence()} See [item {n}](https://example.com/turn/{n}). {w.sentence()}\n\n"
    for i in range(3):
        text += f"- {w.sentence(3, 8)}\n"
    text += f"\n{w.sentence()} `name_{n}` {w.sentence()}\n\n"
    return text


def split_even(text, count):
    """The text in count pieces of nearly equal length (cut anywhere, as a token stream would)."""
    size, extra = divmod(len(text), count)
    pieces, at = [], 0
    for i in range(count):
        step = size + (1 if i < extra else 0)
        pieces.append(text[at:at + step])
        at += step
    return pieces


def split_every(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def answer_chunks(words):
    """The answer's updates for the prompt's words after "bench"; None for a prompt that is not a benchmark's."""
    if not words:
        return None
    kind, tag = words[0], "".join(words)
    end = f"END-OF-ANSWER-{tag}.\n"
    if kind == "a":
        body = prose(TEN_MB - len(end) - 1, 1)
        return [body[:TEN_MB - len(end) - 1] + "\n" + end]
    if kind == "A" and len(words) > 1 and words[1].isdigit():
        size = int(words[1]) * 1024 * 1024
        return [prose(size - len(end) - 1, 1)[:size - len(end) - 1] + "\n" + end]
    if kind == "b":
        total, size = 1 << 20, 64
        body = prose(total, 2)[:total - size]
        chunks = split_every(body, size)
        last = "\n" + end
        chunks.append("." * (size - len(last)) + last)
        return chunks
    if kind == "c":
        body = markdown(320_000, 3)
        return split_even(body, 9_999) + ["\n\n" + end]
    if kind == "m":
        body = markdown(TEN_MB - len(end) - 2, 4)
        return split_every(body, 16 * 1024) + ["\n\n" + end]
    if kind == "s":
        return split_every(sections(400, 3500, 5), 16 * 1024) + ["\n\n" + end]
    if kind == "t":
        n = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        return split_every(short_turn(n), 64) + ["\n" + end]
    return None


def write(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def line(obj):
    return (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode("utf-8")


def chunk_line(session_id, text):
    return line({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": session_id, "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}})


def note_last_byte(tag, chunks):
    record = {"id": tag, "t": time.time(), "bytes": sum(len(c.encode("utf-8")) for c in chunks),
              "chunks": len(chunks)}
    with open("last_byte.json.part", "w") as f:
        json.dump(record, f)
    os.replace("last_byte.json.part", "last_byte.json")


def prompt_text(params):
    return " ".join(b.get("text", "") for b in params.get("prompt", []) if b.get("type") == "text")


def main():
    sessions = 0
    while True:
        raw = sys.stdin.buffer.readline()
        if not raw:
            break
        try:
            msg = json.loads(raw.decode("utf-8", errors="replace"))
        except ValueError:
            continue
        if not isinstance(msg, dict) or "method" not in msg:
            continue
        method, params, rid = msg["method"], msg.get("params") or {}, msg.get("id")
        if method == "initialize":
            write(line({"jsonrpc": "2.0", "id": rid, "result": {"agentInfo": {"name": "bench-agent", "version": "0.1"}}}))
        elif method == "session/new":
            sessions += 1
            write(line({"jsonrpc": "2.0", "id": rid, "result": {"sessionId": f"chat-{sessions}"}}))
        elif method == "session/prompt":
            sid = params.get("sessionId")
            words = prompt_text(params).split()
            chunks = answer_chunks(words[1:]) if words[:1] == ["bench"] else None
            if chunks is None:
                chunks = ["You said: " + " ".join(words)]
            write(b"".join(chunk_line(sid, c) for c in chunks))
            note_last_byte("".join(words[1:]), chunks)
            write(line({"jsonrpc": "2.0", "id": rid, "result": {"stopReason": "end_turn"}}))
        elif method == "session/status":
            write(line({"jsonrpc": "2.0", "id": rid, "result": {"found": True, "isRunning": False, "queuedCount": 0}}))
        elif rid is not None:
            write(line({"jsonrpc": "2.0", "id": rid, "result": {}}))


if __name__ == "__main__":
    main()
