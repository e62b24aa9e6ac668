"""`make demo` (tests/demo.py) on a terminal: its introduction, and that its temporary home,
which holds the fake service's key, is gone however the demo ends."""

import os
import signal
import sys
import tempfile
import shutil
import unittest

import harness
from program_texts import LEVEL_PROMPT

DEMO = os.path.join(harness.TESTS_DIR, "demo.py")


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return []


def is_running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class DemoTest(unittest.TestCase):

    def setUp(self):
        if not os.access(harness.KLEVARIN_BIN, os.X_OK):
            self.fail("klevarin is not built at %s" % harness.KLEVARIN_BIN)
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def start(self):
        """The demo at its level prompt, with TMPDIR in this test's own directory."""
        env = harness.minimal_env(os.path.join(self.tmp, "nowhere"), TMPDIR=self.tmp)
        session = harness.PtySession([sys.executable, DEMO, harness.KLEVARIN_BIN], env)
        self.addCleanup(session.close)
        session.expect(LEVEL_PROMPT, timeout=30)
        made = [n for n in os.listdir(self.tmp) if n.startswith("klevarin-demo-")]
        self.assertEqual(len(made), 1, os.listdir(self.tmp))
        self.assertTrue(os.path.isdir(os.path.join(self.tmp, made[0], "home", ".config")))
        program = children(session.pid)
        self.assertEqual(len(program), 1)
        return session, program[0]

    def test_introduction_says_no_key_is_needed_and_how_to_answer(self):
        session, _ = self.start()
        introduction = session.text.split("\n\n")[0]
        for words in ("模擬サービス", "APIキーは要りません", "選択肢の記号", "ドイツ語の単語"):
            self.assertIn(words, introduction)
        self.assertNotIn("疑似", session.text)

    def test_temporary_home_is_removed_however_the_demo_ends(self):
        def hang_up(session):
            os.close(session.fd)  # the terminal goes away: SIGHUP to its processes
            session.fd = None

        cases = (
            # how it ends, the demo's status (negative: killed by that signal)
            ("end of input", lambda s: s.send_eof(), 1),
            ("terminal hangs up", hang_up, -signal.SIGHUP),
            ("SIGHUP to the demo", lambda s: os.kill(s.pid, signal.SIGHUP), -signal.SIGHUP),
            ("SIGTERM to the demo", lambda s: os.kill(s.pid, signal.SIGTERM), -signal.SIGTERM),
        )
        for how, end, status in cases:
            with self.subTest(how):
                session, program = self.start()
                end(session)
                session.proc.wait(timeout=30)
                self.assertEqual(session.proc.returncode, status)
                self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("klevarin-")], [])
                self.assertFalse(is_running(program), "klevarin outlived the demo")
                session.close()


if __name__ == "__main__":
    unittest.main()
