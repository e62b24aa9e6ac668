"""The waiting line: while the service takes its time over a question or a grading, standard
error on a terminal shows what the program waits for, with dots that move; it is erased before
anything else is written and when Ctrl-C ends the wait. Through pipes nothing of it shows."""

import os
import re
import signal
import sys
import threading
import unittest

import harness
from fake_openai import VALID_KEY, held, model_entry, reply_sse, reply_text, sse_wait
from program_texts import (ANSWER_PROMPT, GRADING_HEADING, GRADING_LABEL, LEVEL_PROMPT,
                           MODEL_NUMBER_PROMPT, MODEL_SAVED, QUESTION_LABEL)
from quiz_helpers import (CORRECT, END_OF_INPUT_ERROR_LINE, QUESTIONS, SAVED_KEY_ACCEPTED_LINE,
                          BANNER, LEVEL_MENU_LINES, QuizTestCase, question_heading_line)

ERASE = b"\r\x1b[K"
# Long enough for the line to show (after a second) and for its dots to move on.
SLOW = 2.8


def job_runner(how):
    """Runs the program as a shell's job (see harness.JOB_START). When it stops, says so as a
    shell would; then, once the test calls continue_job, continues it in the foreground ("fg")
    or with the terminal taken back ("bg")."""
    return harness.JOB_START + (
        "signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
        "for _ in range(3):\n"
        "    _, status = os.waitpid(pid, os.WUNTRACED)\n"
        "    if not os.WIFSTOPPED(status):\n"
        "        sys.exit(os.waitstatus_to_exitcode(status) % 256)\n"
        "    print('[stopped]', flush=True)\n"
        "    if BACKGROUND:\n"
        "        os.tcsetpgrp(0, os.getpgrp())\n"
        "    signal.sigwait({signal.SIGUSR1})\n"
        "    os.kill(pid, signal.SIGCONT)\n").replace("BACKGROUND", str(how == "bg"))


def continue_job(session):
    """Has the job_runner in the session continue its job, once it has said it stopped."""
    os.kill(session.pid, signal.SIGUSR1)


def shown_lines(raw, label):
    """Each time the label was written: the line as it stood, dots included."""
    return re.findall(rb"\r" + re.escape(label.encode()) + rb"\.+\x1b\[K", raw)


class WaitingLineTest(QuizTestCase):

    def test_shown_while_the_service_writes_and_erased_before_the_reply(self):
        self.fake.script(reply_text(QUESTIONS[0], delay=SLOW), reply_text(CORRECT, delay=SLOW),
                         QUESTIONS[1])
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        s.expect(QUESTIONS[0])
        s.expect(ANSWER_PROMPT)
        s.sendline("a")
        s.expect(GRADING_HEADING)
        s.expect(CORRECT)
        s.expect(QUESTIONS[1])  # the next question came at once: no line
        first_line = QUESTIONS[0].split("\n")[0]
        for label, before, after in [(QUESTION_LABEL, LEVEL_PROMPT, first_line),
                                     (GRADING_LABEL, ANSWER_PROMPT, GRADING_HEADING)]:
            with self.subTest(label):
                start = s.raw.index(before.encode())
                end = s.raw.index(after.encode(), start)
                between = s.raw[start:end]
                lines = shown_lines(between, label)
                self.assertGreaterEqual(len(lines), 2, between)
                self.assertGreater(len(set(lines)), 1, "the line never changed")
                # Erased after its last showing and before the reply.
                self.assertTrue(between.rstrip(b"\r\n").endswith(ERASE), between[-80:])
        self.assertEqual(shown_lines(s.raw[s.raw.index(CORRECT.split("\n")[0].encode()):],
                                     QUESTION_LABEL), [])

    def test_ctrl_c_while_waiting_ends_the_program_with_the_line_erased(self):
        never = threading.Event()  # the wait ends by Ctrl-C or not at all
        self.addCleanup(never.set)
        self.fake.script(held(QUESTIONS[0], never))
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        s.expect(QUESTION_LABEL)
        s.send_control("c")
        self.assertEqual(s.expect_exit(), -signal.SIGINT)
        self.assertTrue(s.raw.endswith(ERASE), s.raw[-80:])

    def test_no_line_where_it_could_not_be_erased(self):
        cases = [
            # The line would wrap, and only its last row could be erased.
            ("a terminal too narrow", {}, 16),
            # A dumb terminal prints the carriage return and the clearing sequence.
            ("TERM=dumb", {"TERM": "dumb"}, 80),
            ("TERM empty", {"TERM": ""}, 80),
            ("TERM unset", {"TERM": None}, 80),
        ]
        # All cases wait for their slow reply at once, each on a fake of its own.
        sessions = []
        for name, term, cols in cases:
            self.fake = self.start_fake()
            self.fake.script(reply_text(QUESTIONS[0], delay=SLOW))
            s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY, **term), cols=cols)
            s.expect("い: ")  # the level prompt's end, wrapped or not
            s.sendline("1")
            sessions.append((name, s))
        for name, s in sessions:
            with self.subTest(name):
                s.expect(QUESTIONS[0].split("\n")[0])
                self.assertEqual(shown_lines(s.raw, QUESTION_LABEL), [])

    def test_ctrl_z_while_waiting_leaves_the_shell_a_clean_screen(self):
        # Stopped, the line is erased before the shell speaks; continued in the foreground it
        # comes back, in the background it is never drawn over the shell's line.
        for how, drawn_again in [("fg", True), ("bg", False)]:
            with self.subTest(how):
                self.fake = self.start_fake()
                answer = threading.Event()
                self.addCleanup(answer.set)
                self.fake.script(held(QUESTIONS[0], answer))
                s = harness.PtySession([sys.executable, "-I", "-S", "-c", job_runner(how),
                                        self.binary], self.env(OPENAI_API_KEY=VALID_KEY))
                self.addCleanup(s.close)
                s.expect(LEVEL_PROMPT)
                job = int(re.search(r"job (\d+)", s.text).group(1))
                self.addCleanup(self.kill_if_alive, job)
                s.sendline("1")
                s.expect(QUESTION_LABEL)
                s.send_control("z")
                s.expect("[stopped]")
                continue_job(s)
                if drawn_again:
                    s.expect(QUESTION_LABEL)
                else:
                    s.read_for(SLOW)  # the steps in which it could be drawn
                answer.set()
                s.expect(QUESTIONS[0].split("\n")[0], timeout=15)
                stopped = s.raw.index(b"[stopped]")
                before, after = s.raw[:stopped].rstrip(b"\r\n"), s.raw[stopped:]
                self.assertTrue(before.endswith(ERASE), before[-80:])
                self.assertEqual(bool(shown_lines(after, QUESTION_LABEL)), drawn_again, after)

    def test_after_ten_seconds_the_line_says_how_long_it_has_waited(self):
        answered = threading.Event()
        self.addCleanup(answered.set)
        self.fake.script(reply_sse(sse_wait(answered), QUESTIONS[0]))
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        s.expect(re.compile(QUESTION_LABEL + r"\.\.\. 1[0-9] 秒"), timeout=60)
        answered.set()
        s.expect(QUESTIONS[0] + "\n" + ANSWER_PROMPT)
        counted = re.findall(rb"\r" + re.escape(QUESTION_LABEL.encode()) + rb"\.\.\. (\d+) \xe7\xa7\x92\x1b\[K",
                             s.raw)
        self.assertGreater(len(counted), 0)
        self.assertEqual([int(n) for n in counted], sorted(int(n) for n in counted))
        self.assertGreaterEqual(int(counted[0]), 10)
        # The dots moved on before the count began.
        self.assertGreater(len(set(shown_lines(s.raw, QUESTION_LABEL))), 1)
        self.assertTrue(s.raw[:s.raw.index(QUESTIONS[0].split("\n")[0].encode())].endswith(ERASE))

    def test_erased_before_a_line_written_while_it_stands(self):
        # The grading's heading goes out with its first words, while the line stands.
        shown = threading.Event()
        self.addCleanup(shown.set)
        # The next question is held till the end: the test is over by then.
        self.fake.script(QUESTIONS[0], reply_sse(sse_wait(shown), CORRECT),
                         reply_sse(sse_wait(self.test_over()), QUESTIONS[1]))
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        s.expect(ANSWER_PROMPT)
        s.sendline("a")
        s.expect(GRADING_LABEL)
        shown.set()
        s.expect(GRADING_HEADING + "\n" + CORRECT)
        heading = s.raw.index(GRADING_HEADING.encode())
        before = s.raw[s.raw.index(GRADING_LABEL.encode()):heading].rstrip(b"\r\n")
        self.assertTrue(before.endswith(ERASE), s.raw[heading - 80:heading + 80])

    def test_a_chosen_model_is_saved_below_the_reply_once_the_line_is_gone(self):
        # The save waits for the end of the transfer, and its line for the reply's text.
        self.fake.offer_models(model_entry("gpt-4.1-mini"))
        shown = threading.Event()
        self.addCleanup(shown.set)
        self.fake.script(reply_sse(sse_wait(shown), QUESTIONS[0]))
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        s.expect(MODEL_NUMBER_PROMPT % "1")
        s.sendline("1")
        s.expect(QUESTION_LABEL)
        shown.set()
        saved = MODEL_SAVED % (self.settings_path(), "KLEVARIN_QUESTION_MODEL", "gpt-4.1-mini")
        s.expect(QUESTIONS[0] + "\n" + saved + "\n" + ANSWER_PROMPT)
        question = s.raw.index(QUESTIONS[0].split("\n")[0].encode())
        self.assertTrue(s.raw[:question].endswith(ERASE), s.raw[question - 80:question + 80])
        self.assertEqual(shown_lines(s.raw[question:], QUESTION_LABEL), [])

    def test_over(self):
        """An event set when the test ends."""
        over = threading.Event()
        self.addCleanup(over.set)
        return over

    @staticmethod
    def kill_if_alive(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_nothing_through_pipes(self):
        self.fake.script(reply_text(QUESTIONS[0], delay=SLOW))
        result = self.play("1\n")
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES
                         + LEVEL_PROMPT + question_heading_line(1) + QUESTIONS[0] + "\n"
                         + ANSWER_PROMPT)
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)


if __name__ == "__main__":
    unittest.main()
