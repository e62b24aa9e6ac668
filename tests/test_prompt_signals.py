"""Signals at the prompts on a terminal: a signal that ends the program ends it alone, with the
terminal put back, and Ctrl-Z stops it with the terminal put back and resumes the prompt as
it was (echo off again at the key prompt)."""

import os
import re
import resource
import signal
import sys
import tempfile
import termios
import time
import unittest

import harness
from program_texts import ANSWER_PROMPT, GRADING_HEADING, KEY_PROMPT, KEY_SAVED, LEVEL_PROMPT

_JOB_RUNNER = (
    harness.JOB_START +
    "while True:\n"
    "    _, status = os.waitpid(pid, os.WUNTRACED)\n"
    "    if not os.WIFSTOPPED(status):\n"
    "        sys.exit(os.waitstatus_to_exitcode(status) % 256)\n"
)


def question(n):
    return "問題%d\nDas ist ___ Schwester.\na) mein\nb) meine" % n


def terminal_flags(session):
    lflag = termios.tcgetattr(session.fd)[3]
    return {"echo": bool(lflag & termios.ECHO), "canonical": bool(lflag & termios.ICANON)}


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def child_of(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            children = f.read().split()
        if children:
            return int(children[0])
        time.sleep(0.02)
    raise AssertionError("no child process of %d" % pid)


class PromptSignalTest(harness.KlevarinTestCase):

    def wait_for_flags(self, s, **flags):
        deadline = time.monotonic() + 5
        while terminal_flags(s) != dict(terminal_flags(s), **flags):
            if time.monotonic() > deadline:
                s._fail("the terminal stayed %s, not %s" % (terminal_flags(s), flags))
            s.read_for(0.02)

    def at_prompt(self, argv, prompt):
        """Starts argv on a terminal and waits at the key prompt (echo off) or at the level
        prompt (the line editor in charge: canonical mode off)."""
        env = self.env() if prompt == KEY_PROMPT else self.env(OPENAI_API_KEY=harness.VALID_KEY)
        s = harness.PtySession(argv, env)
        self.addCleanup(s.close)
        s.expect(prompt)
        if prompt == KEY_PROMPT:
            self.wait_for_flags(s, echo=False)
        else:
            self.wait_for_flags(s, canonical=False)
        return s

    def test_a_signal_ends_the_program_alone(self):
        # The shell that started the program lives on and sees it die of the signal.
        script = 'ulimit -c 0; "$0"; echo "AFTER $?"'
        for prompt in (KEY_PROMPT, LEVEL_PROMPT):
            for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGINT):
                with self.subTest(prompt=prompt, signal=signum.name):
                    s = self.at_prompt(["/bin/sh", "-c", script, self.binary], prompt)
                    os.kill(child_of(s.pid), signum)
                    s.expect("AFTER %d\n" % (128 + signum))
                    self.assertEqual(s.expect_exit(), 0)
                    self.assertEqual(terminal_flags(s), {"echo": True, "canonical": True})
                    s.close()

    def test_ctrl_backslash_writes_no_core_file(self):
        # The process holds the key; a core file would keep copies of it. Core files are allowed
        # here as a developer's shell may allow them, and written into the program's folder.
        limits = resource.getrlimit(resource.RLIMIT_CORE)
        if limits[1] == 0:
            self.skipTest("core files are not allowed here (hard limit 0)")
        resource.setrlimit(resource.RLIMIT_CORE, (limits[1], limits[1]))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, limits)
        saved_key = {"OPENAI_API_KEY": harness.VALID_KEY}
        for prompt, env in ((KEY_PROMPT, {}), (LEVEL_PROMPT, saved_key)):
            with self.subTest(prompt=prompt):
                folder = tempfile.mkdtemp(dir=self.tmp)
                s = harness.PtySession([self.binary], self.env(**env), cwd=folder)
                self.addCleanup(s.close)
                s.expect(prompt)
                if prompt == KEY_PROMPT:
                    self.wait_for_flags(s, echo=False)
                    s.send(harness.VALID_KEY[:10])
                else:
                    self.wait_for_flags(s, canonical=False)
                s.send_control("\\")
                _, status = os.waitpid(s.pid, 0)
                self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGQUIT,
                                status)
                self.assertFalse(os.WCOREDUMP(status), "a core file was written")
                self.assertEqual(os.listdir(folder), [])

    def stop_and_continue(self, s, job):
        """Ctrl-Z: the job stops with the terminal as the player had it; then SIGCONT."""
        s.send_control("z")
        deadline = time.monotonic() + 5
        while process_state(job) != "T":
            if time.monotonic() > deadline:
                s._fail("the program did not stop at Ctrl-Z (state %s)" % process_state(job))
            time.sleep(0.02)
        self.assertEqual(terminal_flags(s), {"echo": True, "canonical": True},
                         "terminal not put back while stopped")
        os.kill(job, signal.SIGCONT)

    def test_ctrl_z_at_the_key_prompt_shows_no_key_after_fg(self):
        s = self.at_prompt([sys.executable, "-I", "-S", "-c", _JOB_RUNNER, self.binary],
                           KEY_PROMPT)
        job = int(re.search(r"job (\d+)", s.text).group(1))
        s.send(harness.VALID_KEY[:10])  # half typed; the terminal drops it at Ctrl-Z
        s.wait_for_input_taken()
        self.stop_and_continue(s, job)
        self.wait_for_flags(s, echo=False)
        s.sendline(harness.VALID_KEY)
        s.expect(KEY_SAVED)
        s.expect(LEVEL_PROMPT)
        self.assertNotIn(harness.VALID_KEY[:10], s.text)
        self.assertNotIn(harness.VALID_KEY[:10].encode(), s.raw)
        self.assertIn(harness.VALID_KEY, self.read_settings())

    def test_ctrl_z_at_an_edited_prompt_keeps_the_line(self):
        self.fake.script(question(1), "--正--\nはい。", question(2))
        s = self.at_prompt([sys.executable, "-I", "-S", "-c", _JOB_RUNNER, self.binary],
                           LEVEL_PROMPT)
        job = int(re.search(r"job (\d+)", s.text).group(1))
        s.sendline("1")
        s.expect(ANSWER_PROMPT)
        self.wait_for_flags(s, canonical=False)
        s.send("Sch")
        s.expect("Sch")  # shown by the editor: it has the characters
        self.stop_and_continue(s, job)
        self.wait_for_flags(s, echo=False, canonical=False)  # the editor's own mode again
        s.send("ön\r")
        s.expect(GRADING_HEADING)
        grading = self.fake.chat_requests()[1].messages()[-1]["content"]
        self.assertIn("ユーザーの回答: Schön\n", grading)


if __name__ == "__main__":
    unittest.main()
