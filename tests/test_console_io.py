"""Console input and output at the edges: standard output that cannot be written, standard
input left non-blocking by another program (a pipe, or the terminal itself), and lines too long
for any answer."""

import os
import subprocess
import sys
import termios
import threading
import time
import unittest

import harness
from program_texts import (ANSWER_PROMPT, END_OF_INPUT, ERROR_PREFIX, GRADING_HEADING, KEY_MALFORMED,
                           KEY_PROMPT, KEY_SAVED, LEVEL_PROMPT, OUTPUT_FAILED, PIPED_LINE_TOO_LONG,
                           QUESTION_HEADING, TYPED_LINE_TOO_LONG, grading_prompt)

MAX_TYPED_LINE = 64 * 1024
MAX_PIPED_LINE = 16 << 20


def question(n):
    return "問題%d\nDas ist ___ Schwester.\na) mein\nb) meine" % n


class UnwritableOutputTest(harness.KlevarinTestCase):
    """Every quiz line is wasted when nobody can read it: the run ends at the first failed
    write, before any question is asked, and says so on standard error."""

    def run_with_stdout(self, shell_setup, stdout):
        """Runs the program under `sh -c` with the given stdout, a whole game's input on stdin
        and the saved key in the environment; returns (exit status, stderr text)."""
        proc = subprocess.run(
            ["/bin/sh", "-c", shell_setup + ' exec "$0"', self.binary],
            input="1\na\nb\nc\nd\ne\nn\n".encode(), stdout=stdout, stderr=subprocess.PIPE,
            env=self.env(OPENAI_API_KEY=harness.VALID_KEY), timeout=30, start_new_session=True)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def test_a_failed_write_ends_the_run_with_a_message(self):
        for name in ("full disk", "closed", "reader gone, SIGPIPE ignored"):
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.script(*[question(n) for n in range(1, 11)])
                if name == "full disk":
                    with open("/dev/full", "wb") as full:
                        status, stderr = self.run_with_stdout("", full)
                elif name == "closed":
                    status, stderr = self.run_with_stdout("exec >&-;", subprocess.DEVNULL)
                else:
                    reader, writer = os.pipe()
                    os.close(reader)
                    try:
                        status, stderr = self.run_with_stdout("trap '' PIPE;", writer)
                    finally:
                        os.close(writer)
                self.assertEqual((status, stderr), (1, ERROR_PREFIX + OUTPUT_FAILED + "\n"))
                # The first line (the saved key's confirmation) already failed.
                self.assertEqual(len(self.fake.models_requests()), 1)
                self.assertEqual(self.fake.chat_requests(), [])


class NonBlockingInputTest(harness.KlevarinTestCase):
    """Standard input left O_NONBLOCK by another program: a read with nothing there yet waits
    for the player, and only a real end of input ends the run."""

    def play_slowly(self, pid, send_line, shown, finish):
        """Types the key, level 1 and one answer, each only once its prompt is shown and the
        program (pid) waits in poll, so that it has met an empty non-blocking input before each
        line; then ends input at the second answer prompt."""
        self.fake.script(question(1), "--正--\nはい。", question(2))
        for prompt, line in [(KEY_PROMPT, harness.VALID_KEY), (LEVEL_PROMPT, "1"),
                             (ANSWER_PROMPT, "a")]:
            shown(prompt)
            harness.wait_in_poll(pid)
            send_line(line)
        shown(QUESTION_HEADING % 2)
        shown(ANSWER_PROMPT)
        finish()

    def assert_played_to_the_end_of_input(self, status, text):
        self.assertEqual(status, 1, text)
        self.assertIn(ERROR_PREFIX + END_OF_INPUT, text)
        self.assertIn(GRADING_HEADING, text)
        answers = [rec.messages()[-1]["content"] for rec in self.fake.chat_requests()[1::2]]
        self.assertEqual(len(answers), 1)
        self.assertIn("ユーザーの回答: a\n", answers[0])

    def test_a_non_blocking_pipe(self):
        reader, writer = os.pipe()
        os.set_blocking(reader, False)  # the flag lives in the pipe's open file, which the program shares
        proc = subprocess.Popen([self.binary], stdin=reader, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=self.env(), start_new_session=True)
        os.close(reader)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = bytearray()
        collector = threading.Thread(
            target=lambda: [out.extend(chunk) for chunk in iter(lambda: proc.stdout.read1(4096), b"")],
            daemon=True)
        collector.start()
        seen = [0]

        def shown(text):
            deadline = time.monotonic() + 10
            while True:
                at = out.decode("utf-8", errors="replace").find(text, seen[0])
                if at != -1:
                    seen[0] = at + len(text)
                    return
                if proc.poll() is not None or time.monotonic() > deadline:
                    self.fail("%r not shown (exit status %s):\n%s"
                              % (text, proc.poll(), out.decode("utf-8", errors="replace")))
                time.sleep(0.02)

        def send_line(line):
            try:
                os.write(writer, (line + "\n").encode())
            except BrokenPipeError:
                self.fail("the program stopped reading (exit status %s):\n%s"
                          % (proc.wait(), out.decode("utf-8", errors="replace")))

        self.play_slowly(proc.pid, send_line, shown, lambda: os.close(writer))
        status = proc.wait(timeout=10)
        collector.join(timeout=5)
        proc.stdout.close()
        self.assert_played_to_the_end_of_input(status, out.decode("utf-8", errors="replace"))

    def test_a_non_blocking_terminal(self):
        # The terminal's open file is shared by standard input, output and error: all three are
        # non-blocking, at the hidden prompt and at the edited ones.
        set_non_blocking = ("import os, sys\n"
                            "os.set_blocking(0, False)\n"
                            "os.execv(sys.argv[1], sys.argv[1:])\n")
        s = harness.PtySession([sys.executable, "-I", "-S", "-c", set_non_blocking,
                                self.binary], self.env())
        self.addCleanup(s.close)

        def shown(prompt):
            s.expect(prompt)
            if prompt == KEY_PROMPT:
                s.wait_for_echo(False)
                return
            # The editor shows its prompt before it takes the terminal out of canonical mode;
            # a Ctrl-D typed in between would be the terminal's, not the editor's.
            deadline = time.monotonic() + 5
            while termios.tcgetattr(s.fd)[3] & termios.ICANON:
                if not s.is_alive() or time.monotonic() > deadline:
                    self.fail("the terminal stayed in canonical mode at %r" % prompt)
                s.read_for(0.02)

        self.play_slowly(s.pid, s.sendline, shown, s.send_eof)
        self.assert_played_to_the_end_of_input(s.expect_exit(), s.text)


class LongLineTest(harness.KlevarinTestCase):
    """A line past the bound (16 MiB from a pipe, 64 KiB on a terminal) is dropped as it
    arrives, said so in one line, and the prompt asks again; a line up to the bound is read as
    any other. A key line past 64 KiB is a malformed key."""

    def test_piped_lines_up_to_and_past_the_bound(self):
        # At the level prompt: a line up to the bound is an unknown level (the first is taken);
        # one past it is refused, and the next line is read as the level.
        for name, size, refused in [("1 MiB", 1 << 20, False),
                                    ("at the bound", MAX_PIPED_LINE, False),
                                    ("one byte past it", MAX_PIPED_LINE + 1, True)]:
            with self.subTest(name):
                self.fake = self.start_fake()
                self.fake.script(question(1))
                result = self.run_piped("9" * size + "\n" + ("1\n" if refused else ""),
                                        env=self.env(OPENAI_API_KEY=harness.VALID_KEY),
                                        timeout=60)
                self.assertEqual(result.stderr, ERROR_PREFIX + END_OF_INPUT + "\n")
                after = result.stdout.split(LEVEL_PROMPT, 1)[1]
                expected = (PIPED_LINE_TOO_LONG + "\n" + LEVEL_PROMPT if refused else "")
                self.assertEqual(after, expected + QUESTION_HEADING % 1 + "\n" + question(1)
                                 + "\n" + ANSWER_PROMPT)
                self.assertEqual(len(self.fake.chat_requests()), 1)

    def test_a_long_piped_answer_is_graded_as_typed(self):
        answer = "Sie ist meine Schwester. " * 42000  # about 1 MB, stripped at its end
        self.fake.script(question(1), "--正--", question(2))
        result = self.run_piped("1\n" + answer + "\n", env=self.env(OPENAI_API_KEY=harness.VALID_KEY),
                                timeout=60)
        self.assertEqual(result.stderr, ERROR_PREFIX + END_OF_INPUT + "\n")
        self.assertIn(GRADING_HEADING + "\n--正--\n", result.stdout)
        grading = self.fake.chat_requests()[1]
        self.assertEqual(grading.messages()[1]["content"], grading_prompt(question(1), answer.strip()))

    def test_a_huge_key_is_malformed_and_never_sent(self):
        sizes = (MAX_TYPED_LINE, 1 << 20, 10 << 20)
        result = self.run_piped("".join("sk-" + "a" * size + "\n" for size in sizes)
                                + harness.VALID_KEY + "\n", timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stdout.startswith(
            KEY_PROMPT + (KEY_MALFORMED + "\n" + KEY_PROMPT) * len(sizes) + KEY_SAVED),
            result.stdout[:300])
        self.assertEqual([r.headers.get("Authorization") for r in self.fake.models_requests()],
                         ["Bearer " + harness.VALID_KEY])

    def test_on_a_terminal(self):
        # The line editor takes the line; past the bound the rest of the paste is dropped up to
        # its line end, and the next line is read as usual.
        self.fake.script(question(1))
        s = self.spawn(env=self.env(OPENAI_API_KEY=harness.VALID_KEY))
        s.expect(LEVEL_PROMPT)
        paste = "9" * (MAX_TYPED_LINE + 100) + "\r1\r"
        for at in range(0, len(paste), 4096):  # the echo read as it comes, so it never blocks
            s.send(paste[at:at + 4096])
            s.read_for(0.01)
        s.expect(TYPED_LINE_TOO_LONG + "\n", timeout=60)
        s.expect(LEVEL_PROMPT)
        s.expect(QUESTION_HEADING % 1)
        s.expect(ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(), 1)
        self.assertEqual(s.text.count(TYPED_LINE_TOO_LONG), 1)


if __name__ == "__main__":
    unittest.main()
