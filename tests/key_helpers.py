"""Shared pieces of the key and start-up tests: the program's texts as shown, and a piped
run that stops a program that loops (a prompt repeated on and on after input ended) within
seconds and without collecting its endless output."""

import os
import signal
import subprocess
import threading
import time

import harness
import program_texts as texts

# ---- the program's texts as the key and start-up tests see them through pipes

BANNER = "".join(line + "\n" for line in texts.BANNER_LINES)
LEVEL_MENU_LINES = texts.LEVEL_MENU_TITLE + "\n" + texts.LEVEL_MENU + "\n"

# ---- test data

QUESTION = "次の文の空欄に入る正しい語を選んでください。\nIch ___ aus Japan.\na) komme\nb) kommst"

JAPANESE = "[\u3040-\u30ff\u4e00-\u9fff]"  # a regex: some kana or kanji


def run_capped(argv, stdin_text, env, timeout=10, cap=1 << 20):
    """Like harness.run_piped, but the program is killed once it has written more than cap
    bytes to stdout or stderr, and AssertionError is raised then as on a time-out."""
    if isinstance(stdin_text, str):
        stdin_text = stdin_text.encode("utf-8")
    proc = subprocess.Popen(argv, env=env, start_new_session=True,
                            stdin=subprocess.DEVNULL if stdin_text is None else subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = bytearray(), bytearray()
    too_much = threading.Event()

    def kill():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    def collect(stream, into):
        for chunk in iter(lambda: stream.read1(65536), b""):
            if len(into) < cap:
                into += chunk
            else:
                too_much.set()
                kill()

    def feed():
        try:
            proc.stdin.write(stdin_text)
        except (BrokenPipeError, OSError):
            pass
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass

    threads = [threading.Thread(target=collect, args=(proc.stdout, out), daemon=True),
               threading.Thread(target=collect, args=(proc.stderr, err), daemon=True)]
    if stdin_text is not None:
        threads.append(threading.Thread(target=feed, daemon=True))
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    timed_out = False
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        timed_out = True
        kill()
        proc.wait()
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.monotonic()))
    for stream in (proc.stdout, proc.stderr):
        stream.close()
    result = harness.RunResult(proc.returncode, bytes(out[:cap]), bytes(err[:cap]))
    if too_much.is_set():
        raise AssertionError("%s wrote more than %d bytes (a loop?); killed.\n%s"
                             % (argv[0], cap, _tail(result)))
    if timed_out:
        raise AssertionError("%s did not finish within %ss; killed.\n%s" % (argv[0], timeout, _tail(result)))
    return result


def _tail(result, size=2000):
    return "exit status %s\n--- stdout (end) ---\n%s\n--- stderr (end) ---\n%s" % (
        result.returncode, result.stdout[-size:], result.stderr[-size:])
