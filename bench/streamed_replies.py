#!/usr/bin/env python3
"""Time to the first and to the last character of a question on a terminal, with and without a
streamed reply, measured side by side.

Runs the program on a pseudo-terminal against the local fake service, which answers like a
low-cost model: the first text after FIRST seconds, then one chunk a 1/RATE of a second, CHUNKS
chunks in all. With a stream the text is written as it comes; without, the service sends the
whole reply once all of it is written (as the program asked before replies were streamed).
Prints the median times from the request's arrival, the stream's figures against the chunks'
own times (the first chunk's and [DONE]'s), the ratios, and the program's peak memory. It
asserts nothing, since the machines it runs on are shared and noisy.

    python3 bench/streamed_replies.py build/klevarin [runs] [FIRST] [RATE] [CHUNKS]
"""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import fake_openai  # noqa: E402
import harness  # noqa: E402

LEVEL_PROMPT = "レベル番号（1〜3）を入力してください: "
ANSWER_PROMPT = "あなたの答えを入力してください: "


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def one_run(binary, home, chunks, first, rate, is_streamed):
    """(first character, last character, first chunk sent, [DONE] sent) in seconds from the
    request's arrival, and the program's peak memory in KiB."""
    pieces = ["Frage %d. " % n for n in range(chunks)]
    text = "".join(pieces).strip()
    sent = []
    if is_streamed:
        parts = [fake_openai.sse_pause(first)]
        for piece in pieces:
            parts += [piece, fake_openai.sse_pause(1.0 / rate)]
        reply = fake_openai.reply_sse(*parts[:-1], sent_times=sent)
    else:
        reply = fake_openai.reply_text(text, delay=first + (chunks - 1) / rate)
    with fake_openai.FakeOpenAI() as fake:
        fake.script(reply)
        env = harness.minimal_env(home, SSL_CERT_FILE=fake.ca_cert, OPENAI_BASE_URL=fake.base_url,
                                  OPENAI_API_KEY=fake_openai.VALID_KEY)
        with harness.PtySession([binary], env) as s:
            s.expect(LEVEL_PROMPT)
            s.sendline("1")
            start = len(s.text)
            first_seen = last_seen = None
            deadline = time.monotonic() + 60 + first + chunks / rate
            while last_seen is None and time.monotonic() < deadline:
                s._read_some(0.002)
                now = time.monotonic()
                if first_seen is None and "Frage" in s.text[start:]:
                    first_seen = now
                if text in s.text[start:]:
                    last_seen = now
            s.expect(ANSWER_PROMPT)
            memory = peak_memory_kib(s.pid)
        asked = fake.chat_requests()[0].time
    if last_seen is None:
        raise RuntimeError("the question never showed whole")
    chunk_times = (sent[0] - asked, sent[-1] - asked) if sent else (None, None)
    return first_seen - asked, last_seen - asked, chunk_times[0], chunk_times[1], memory


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/klevarin")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    first = float(sys.argv[3]) if len(sys.argv) > 3 else 0.4
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    chunks = int(sys.argv[5]) if len(sys.argv) > 5 else 300
    home = tempfile.mkdtemp(prefix="klevarin-bench-")
    results = {True: [], False: []}
    for _ in range(runs):
        for is_streamed in (True, False):
            results[is_streamed].append(one_run(binary, home, chunks, first, rate, is_streamed))

    def median(is_streamed, i):
        return statistics.median(r[i] for r in results[is_streamed])

    print("Question on a terminal: first text after %.2f s, %g chunks a second, %d chunks "
          "(median of %d runs)" % (first, rate, chunks, runs))
    print("%-32s %12s %12s %8s" % ("", "streamed", "whole", "ratio"))
    for name, i in (("first character, s from request", 0), ("last character, s from request", 1)):
        print("%-32s %12.3f %12.3f %8.2f" % (name, median(True, i), median(False, i),
                                              median(True, i) / median(False, i)))
    print("%-32s %12d %12d %8.2f" % ("peak memory, KiB", median(True, 4), median(False, 4),
                                     median(True, 4) / median(False, 4)))
    print("streamed: first character %.1f ms after the first chunk was sent (target 30), "
          "last %.1f ms after [DONE] (target 30)"
          % ((median(True, 0) - median(True, 2)) * 1000, (median(True, 1) - median(True, 3)) * 1000))


if __name__ == "__main__":
    main()
