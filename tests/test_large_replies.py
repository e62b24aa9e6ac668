"""Reply bodies past the 4 MiB bound: the chat request fails with its own message, the program
keeps its memory small whatever the server sends, and the key check drops the model list as
it arrives.  Peak memory is read from the child's own resource usage (wait4)."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import unittest

import harness
from fake_openai import reply_large, reply_model_not_found, reply_pieces, reply_text
from harness import VALID_KEY
from program_texts import (ANSWER_PROMPT, DETAIL_OPENING, ERROR_PREFIX, GRADING_MODEL,
                           GRADING_SYSTEM_MESSAGE, LEVEL_PROMPT, LOCAL_SERVICE, MODEL_LIST_TITLE,
                           MODEL_REFUSED_FOR, NO_MODEL_LIST, QUESTION_MODEL, QUESTION_ROLE,
                           REPLY_UNREADABLE, TOO_LARGE, grading_prompt)
from quiz_helpers import (BANNER, END_OF_INPUT_ERROR_LINE, GRADING_HEADING_LINES,
                          LEVEL_MENU_LINES, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          question_heading_line)

MiB = 1024 * 1024
BOUND = 4 * MiB
HUNDRED_MB = 100 * 1000 * 1000

# What the program may use on top of a run with a small reply, and in all. Memory is measured
# in the release build only: under the sanitizers the resident size is the sanitizer's (shadow
# memory, padded blocks, freed blocks held back), not the program's.
MAX_GROWTH = 40 * MiB
# The whole peak is the growth on top of what the libraries take at start, which differs by
# release (about 15 MiB on Debian 12, 2 MiB more on Debian 13): 64 MiB with the usual growth.
MAX_STARTUP = 24 * MiB
# A question at the bound is kept for the challenge and quoted whole in the grading request
# while that is sent; where each of its bytes is read as U+FFFD it is three times the bound.
MAX_GROWTH_QUOTED = 52 * MiB

UNREADABLE = REPLY_UNREADABLE.replace("%(s)s", "") + "\n"
# The player chose no other model: the message ends the program, not as an error. It opens with
# the refusal of the question model, up to the service's name.
QUESTION_MODEL_REFUSED = ("%s".join(MODEL_REFUSED_FOR.split("%s")[:3])
                          % (QUESTION_ROLE, QUESTION_MODEL))


def tiny_values_at_the_bound(opening, element, closing, status=200):
    """A reply of exactly BOUND bytes: opening, element repeated (comma-separated), closing.
    Millions of tiny values that a parsed tree holds many times over."""
    count = (BOUND - len(opening) - len(closing)) // (len(element) + 1)
    return reply_pieces(BOUND, [(opening, 1), (element + b",", count - 1), (element + closing, 1)],
                        status=status)


def content_at_the_bound(prefix, filler):
    """A reply of exactly BOUND bytes whose content is the text prefix and then the byte filler
    up to the bound: (the reply, the content's bytes)."""
    opening = b'{"choices":[{"message":{"content":' + json.dumps(prefix, ensure_ascii=False)[:-1].encode()
    closing = b'"}}]}'
    count = BOUND - len(opening) - len(closing)
    reply = reply_pieces(BOUND, [(opening, 1), (filler, count), (closing, 1)])
    return reply, prefix.encode() + filler * count


def grading_body(question, answer):
    """The grading request's body, byte for byte, as the program writes it."""
    messages = [{"role": "system", "content": GRADING_SYSTEM_MESSAGE},
                {"role": "user", "content": grading_prompt(question, answer)}]
    return json.dumps({"model": GRADING_MODEL, "messages": messages}, ensure_ascii=False,
                      separators=(",", ":")).encode()


# A piped answer a little under the 16 MiB of a line that is read whole.
LONG_ANSWER = 15 * MiB
# Bytes that begin, go on, break and escape characters, 32 of them, so that the answer ends
# with the last: each invalid byte and each broken or overlong sequence is sent as U+FFFD.
MIXED_BYTES = (b"a\xff\xe3\x81\x82\x80\xc0\xaf\xed\xa0\x80\"\\\x01\t\xf0\x9f\xa6\x8a"
               b"\xf4\x90\x80\x80\xe0\x80\xaf\xe3\x81\xc3\xa4\xf5z")

# Enough replies for every attempt the chat client may make at one question.
ATTEMPTS = 3


def is_sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


# Linux carries a process's peak resident size over fork and exec, so a program started straight
# from this test process would report this process's own peak (large where a test builds 16 MiB
# texts). A small launcher starts it instead and reports the program's own peak on a pipe.
LAUNCHER = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
os.write(int(sys.argv[1]), b"%d" % (usage.ru_maxrss * 1024))  # Linux counts in KiB
code = os.waitstatus_to_exitcode(status)
sys.exit(code if code >= 0 else 128 - code)
"""


def run_measured(argv, stdin_text, env, timeout=60):
    """Runs argv like harness.run_piped, stdin_text a text or bytes, and returns (RunResult,
    peak resident bytes). The result keeps the first MiB of each stream; stdout_digest is the SHA-256 of all of stdout."""
    peak_read, peak_write = os.pipe()
    proc = subprocess.Popen([sys.executable, "-S", "-c", LAUNCHER, str(peak_write), *argv],
                            env=env, start_new_session=True, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[peak_write])
    os.close(peak_write)
    out, err = bytearray(), bytearray()
    out_digest = hashlib.sha256()

    def collect(stream, into, digest=None):
        for chunk in iter(lambda: stream.read1(65536), b""):
            if digest is not None:
                digest.update(chunk)
            if len(into) < 1 << 20:
                into += chunk

    threads = [threading.Thread(target=collect, args=(proc.stdout, out, out_digest), daemon=True),
               threading.Thread(target=collect, args=(proc.stderr, err), daemon=True)]
    for t in threads:
        t.start()
    proc.stdin.write(stdin_text if isinstance(stdin_text, bytes) else stdin_text.encode("utf-8"))
    proc.stdin.close()
    killer = threading.Timer(timeout, lambda: os.killpg(proc.pid, 9))
    killer.start()
    try:
        proc.wait()
    finally:
        killer.cancel()
    with os.fdopen(peak_read, "rb") as peak_pipe:
        peak = peak_pipe.read()
    for t in threads:
        t.join(timeout=5)
    proc.stdout.close()
    proc.stderr.close()
    result = harness.RunResult(proc.returncode, bytes(out), bytes(err))
    result.stdout_digest = out_digest.digest()
    if proc.returncode < 0 or proc.returncode >= 128 or not peak:
        raise AssertionError("killed (time-out %d s)\n%s" % (timeout, result))
    return result, int(peak)


class LargeReplyCase(QuizTestCase):
    def run_first_question(self, *replies, models=None):
        """Runs with the saved key up to the first question against a fake of its own (the
        chat client may leave scripted attempts unused); returns (result, peak bytes)."""
        self.fake = self.start_fake()
        self.fake.script(*replies)
        if models is not None:
            self.fake.script_models(*(models if isinstance(models, list) else [models]))
        return run_measured([self.binary], "1\n", self.env(OPENAI_API_KEY=VALID_KEY))

    def assertQuestionShown(self, result, question="Frage"):
        self.assertTrue(result.stdout.endswith(question + "\n" + ANSWER_PROMPT), result)

    def assertPeakBounded(self, peak, baseline, max_growth=MAX_GROWTH):
        self.assertLess(peak - baseline, max_growth,
                        "peak %.1f MiB against %.1f MiB with a small reply, %.0f MiB allowed"
                        % (peak / MiB, baseline / MiB, max_growth / MiB))
        self.assertLess(peak, MAX_STARTUP + max_growth, "peak %.1f MiB" % (peak / MiB))


class LargeReplyTest(LargeReplyCase):
    def test_body_at_the_bound_is_read_and_one_byte_more_is_refused(self):
        for framing in ("Content-Length", "chunked"):
            with_length = framing == "Content-Length"
            with self.subTest(framing):
                result, _ = self.run_first_question(reply_large(BOUND, with_length))
                self.assertQuestionShown(result)
            with self.subTest(framing + ", one byte more"):
                result, _ = self.run_first_question(
                    *[reply_large(BOUND + 1, with_length)] * ATTEMPTS)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stderr, TOO_LARGE)
                self.assertGreater(len(self.fake.chat_requests()), 0)

    def test_key_check_does_not_wait_for_a_long_list(self):
        # OpenRouter's list is 660 KB: at half a megabit a second it takes ten seconds, past the
        # check's five. The status decides at once; the question comes over a new connection.
        slow_list = reply_large(660 * 1024, bytes_per_second=64 * 1024)
        for name, models in [("announced", slow_list),
                             ("unannounced", dict(slow_list, stream=dict(
                                 slow_list["stream"], content_length=False)))]:
            with self.subTest(name):
                result, _ = self.run_first_question(reply_text("Frage"), models=models)
                self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED_LINE), result)
                self.assertQuestionShown(result)
                self.assertEqual(len(self.fake.models_requests()), 1)


class SmallMemoryTest(LargeReplyCase):
    """Peak memory whatever the server sends, measured in the release build only."""

    def setUp(self):
        super().setUp()
        if is_sanitized(self.binary):
            self.skipTest("the resident size of a sanitizer build is the sanitizer's")

    def test_hundred_megabytes_leave_memory_small(self):
        _, baseline = self.run_first_question(reply_text("Frage"))
        for framing in ("Content-Length", "chunked"):
            with self.subTest(framing):
                result, peak = self.run_first_question(
                    *[reply_large(HUNDRED_MB, framing == "Content-Length")] * ATTEMPTS)
                self.assertEqual(result.returncode, 1, result)
                self.assertEqual(result.stderr, TOO_LARGE)
                self.assertPeakBounded(peak, baseline)

    def test_bodies_of_millions_of_tiny_values_leave_memory_small(self):
        _, baseline = self.run_first_question(reply_text("Frage"))
        half = BOUND // 2
        replies = [
            ("brackets nested millions deep", reply_pieces(BOUND, [(b"[", half), (b"]", half)])),
            ("millions of empty objects",
             tiny_values_at_the_bound(b'{"choices":[{"message":{"content":"Frage"}}],"x":[',
                                      b"{}", b"]}")),
            ("millions of numbers in an error",
             tiny_values_at_the_bound(b'{"error":[', b"1", b"]}", status=500)),
            ("arrays nested 62 deep",
             tiny_values_at_the_bound(b'{"choices":[{"message":{"content":"Frage"}}],"x":[',
                                      b"[" * 62 + b"]" * 62, b"]}")),
            ("arrays nested 62 deep in an error",
             tiny_values_at_the_bound(b'{"error":[', b"[" * 62 + b"]" * 62, b"]}", status=500)),
        ]
        for name, reply in replies:
            with self.subTest(name):
                result, peak = self.run_first_question(*[reply] * ATTEMPTS)
                self.assertEqual(result.returncode, 1, result)
                if reply["status"] == 200:
                    self.assertTrue(result.stderr.startswith(
                        ERROR_PREFIX + LOCAL_SERVICE % self.fake.port
                        + UNREADABLE), result)
                self.assertPeakBounded(peak, baseline)
        listings = [("a model list of millions of empty entries",
                     tiny_values_at_the_bound(b'{"data":[', b"{}", b"]}")),
                    ("a model list of arrays nested 62 deep",
                     tiny_values_at_the_bound(b'{"data":[', b"[" * 62 + b"]" * 62, b"]}"))]
        for name, listing in listings:
            with self.subTest(name):
                # The key check drops the first listing; the refused model's choice reads the
                # second.
                result, peak = self.run_first_question(reply_model_not_found("gpt-4"),
                                                       models=[listing, listing])
                self.assertEqual(result.returncode, 1, result)
                self.assertTrue(result.stderr.startswith(QUESTION_MODEL_REFUSED), result)
                # Nothing in such a list is a model to offer.
                self.assertIn(NO_MODEL_LIST, result.stdout)
                self.assertNotIn(MODEL_LIST_TITLE, result.stdout)
                self.assertPeakBounded(peak, baseline)

    def test_error_bodies_of_invalid_bytes_leave_memory_small(self):
        _, baseline = self.run_first_question(reply_text("Frage"))
        # Each byte of the message is read as U+FFFD: three times the bound, of which the detail
        # shows 400 bytes.
        opening = b'{"error":{"message":"'
        closing = b'"}}'
        count = BOUND - len(opening) - len(closing)
        cases = [("a message", [(opening, 1), (b"\xff", count), (closing, 1)]),
                 ("a message without its end", [(opening, 1), (b"\xff", count + len(closing))]),
                 ("a message with a control character",
                  [(opening, 1), (b"\xff", count - 1), (b"\x01" + closing, 1)])]
        for name, parts in cases:
            with self.subTest(name):
                reply = reply_pieces(BOUND, parts, status=500)
                result, peak = self.run_first_question(*[reply] * ATTEMPTS)
                self.assertEqual(result.returncode, 1, result)
                self.assertTrue(result.stderr.startswith(ERROR_PREFIX), result)
                self.assertEqual(result.stderr.endswith(DETAIL_OPENING + "\ufffd" * 133 + "…\n"),
                                 name == "a message", result)
                self.assertPeakBounded(peak, baseline)

    def play_first_question(self, question_reply, grading_reply, answer=b"a"):
        """Plays the first question with these replies and the answer's bytes up to the second
        question's answer prompt, where input ends; returns (result, peak bytes)."""
        self.fake = self.start_fake()
        self.fake.script(question_reply, grading_reply, "Frage 2")
        return run_measured([self.binary], b"1\n" + answer + b"\n",
                            self.env(OPENAI_API_KEY=VALID_KEY))

    def assertPlayedThrough(self, result, question, grading, answer=b"a"):
        """The whole screen, the question and the grading shown unchanged, compared by digest,
        and the grading request quoting the question and the answer whole, byte for byte."""
        shown = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                 + question_heading_line(1)).encode() + question + ("\n" + ANSWER_PROMPT
                 + GRADING_HEADING_LINES).encode() + grading + ("\n" + question_heading_line(2)
                 + "Frage 2\n" + ANSWER_PROMPT).encode()
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        self.assertEqual(result.stdout_digest, hashlib.sha256(shown).digest(),
                         "stdout begins %r" % result.stdout_bytes[:300])
        grading_request = self.fake.chat_requests()[1]
        self.assertEqual(grading_request.messages()[1]["content"],
                         grading_prompt(question.decode(), answer.decode(errors="replace")))
        expected = grading_body(question.decode(), answer.decode(errors="replace"))
        sent = grading_request.body
        differs_at = next((i for i, (a, b) in enumerate(zip(sent, expected)) if a != b),
                          min(len(sent), len(expected)))
        self.assertTrue(sent == expected, "the grading request differs from byte %d of %d: %r"
                        % (differs_at, len(expected), sent[differs_at:differs_at + 40]))

    def test_replies_at_the_bound_are_played_through_in_small_memory(self):
        question, grading = b"Frage", "--正--\nRichtig.".encode()
        result, baseline = self.play_first_question(question.decode(), grading.decode())
        self.assertPlayedThrough(result, question, grading)
        large_question, question_text = content_at_the_bound("Frage ", b"a")
        large_grading, grading_text = content_at_the_bound(grading.decode() + " ", b"b")
        cases = [("a question of 4 MiB", large_question, question_text, grading.decode(),
                  grading, MAX_GROWTH_QUOTED),
                 ("a grading of 4 MiB", question.decode(), question, large_grading,
                  grading_text, MAX_GROWTH)]
        for name, question_reply, question_shown, grading_reply, grading_shown, growth in cases:
            with self.subTest(name):
                result, peak = self.play_first_question(question_reply, grading_reply)
                self.assertPlayedThrough(result, question_shown, grading_shown)
                self.assertPeakBounded(peak, baseline, growth)

    def test_replies_of_invalid_bytes_at_the_bound_are_played_through_in_small_memory(self):
        # Each byte is read as U+FFFD, so the texts are three times the bound.
        _, baseline = self.play_first_question("Frage", "--正--")
        question_reply, question_bytes = content_at_the_bound("Frage ", b"\xff")
        question = question_bytes.decode(errors="replace").encode()
        grading_reply, grading_bytes = content_at_the_bound("--正--\n", b"\xff")
        grading = grading_bytes.decode(errors="replace").encode()
        result, peak = self.play_first_question(question_reply, grading_reply)
        self.assertPlayedThrough(result, question, grading)
        self.assertPeakBounded(peak, baseline, MAX_GROWTH_QUOTED)

    def test_a_long_answer_of_any_bytes_is_sent_in_small_memory(self):
        # The answer is quoted in the grading request, where each invalid byte is three bytes.
        _, baseline = self.play_first_question("Frage", "--正--")
        cases = [("ASCII", b"a" * LONG_ANSWER),
                 ("invalid bytes", b"\xff" * LONG_ANSWER),
                 ("lone continuation bytes", b"\x80" * LONG_ANSWER),
                 ("overlong forms", b"\xc0\xaf" * (LONG_ANSWER // 2)),
                 ("a mix", MIXED_BYTES * (LONG_ANSWER // len(MIXED_BYTES)))]
        for name, answer in cases:
            with self.subTest(name):
                result, peak = self.play_first_question("Frage", "--正--", answer)
                self.assertPlayedThrough(result, b"Frage", "--正--".encode(), answer)
                self.assertPeakBounded(peak, baseline)

    def test_a_piped_line_at_its_bound_leaves_memory_small(self):
        # A 16 MiB line at the level prompt is read whole (an unknown level, the first taken).
        _, baseline = self.run_first_question(reply_text("Frage"))
        self.fake = self.start_fake()
        self.fake.script(reply_text("Frage"))
        result, peak = run_measured([self.binary], "9" * (16 * MiB) + "\n",
                                    self.env(OPENAI_API_KEY=VALID_KEY))
        self.assertQuestionShown(result)
        self.assertPeakBounded(peak, baseline)

    def test_key_check_drops_a_long_model_list(self):
        _, baseline = self.run_first_question(reply_text("Frage"))
        for framing in ("Content-Length", "chunked"):
            with self.subTest(framing):
                result, peak = self.run_first_question(
                    reply_text("Frage"), models=reply_large(HUNDRED_MB, framing == "Content-Length"))
                # The key was accepted: only the status decides, whatever the body's size.
                self.assertQuestionShown(result)
                self.assertPeakBounded(peak, baseline)


if __name__ == "__main__":
    unittest.main()
