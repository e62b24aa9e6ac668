"""Self-test of the terminal and pipe helpers, against small stand-in programs.

The black-box tests of klevarin trust expect() and is_echo_on(); these make sure that
trust holds on this machine (echo state read through the pty master, EIO at exit, ...).
"""

import errno
import fcntl
import os
import re
import shutil
import socket
import struct
import sys
import tempfile
import termios
import unittest

import harness

# Prompts, reads one line with echo off (like a password prompt), then reports.
HIDDEN_INPUT = r"""
import os, sys, termios
print("Schlüssel: ", end="", flush=True)
old = termios.tcgetattr(0)
new = termios.tcgetattr(0)
new[3] &= ~termios.ECHO
termios.tcsetattr(0, termios.TCSADRAIN, new)
line = sys.stdin.readline()
termios.tcsetattr(0, termios.TCSADRAIN, old)
print("\n\x1b[1mgelesen: %d Zeichen\x1b[0m" % len(line.rstrip("\n")))
open("/dev/tty").close()  # fails unless the pty is the controlling terminal
sys.exit(3)
"""

# Turns echo off and waits, reading nothing.
ECHO_OFF_AND_IDLE = r"""
import signal, termios
attrs = termios.tcgetattr(0)
attrs[3] &= ~termios.ECHO
termios.tcsetattr(0, termios.TCSANOW, attrs)
print("bereit", flush=True)
signal.pause()
"""


class PtySessionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = harness.minimal_env(self.tmp)

    def spawn(self, *argv):
        session = harness.PtySession(argv, self.env)
        self.addCleanup(session.close)
        return session

    def test_hidden_input(self):
        s = self.spawn(sys.executable, "-c", HIDDEN_INPUT)
        s.expect("Schlüssel: ")
        s.wait_for_echo(False)
        s.sendline("geheim-123")
        m = s.expect(re.compile(r"gelesen: (\d+) Zeichen\n"))  # escape sequences are hidden
        self.assertEqual(m.group(1), "10")
        self.assertEqual(s.expect_exit(5), 3)
        self.assertNotIn("geheim", s.text)
        self.assertIn(b"\x1b[1m", s.raw)

    def test_echo_ctrl_c_and_failure_report(self):
        s = self.spawn("/bin/cat")
        self.assertTrue(s.is_echo_on())
        s.sendline("Grüß Gott")
        s.expect("Grüß Gott\nGrüß Gott\n")  # the terminal's echo, then cat's copy
        with self.assertRaises(AssertionError) as caught:
            s.expect("nie", timeout=0.3)
        self.assertIn("'nie' did not appear", str(caught.exception))
        s.sendline("danach")
        s.wait_for_input_taken()  # and so echoed
        with self.assertRaises(AssertionError) as caught:
            s.expect("nie", timeout=0.3)
        self.assertIn("'danach'", str(caught.exception))  # shows what is unmatched
        s.send_control("c")
        self.assertEqual(s.expect_exit(5), -2)  # SIGINT from the terminal

    def test_input_taken_before_a_signal(self):
        # Each part of a line typed blind is in the terminal once the session says so: the
        # terminal is switched out of canonical mode a moment to count it, then emptied.
        s = self.spawn(sys.executable, "-c", ECHO_OFF_AND_IDLE)
        s.expect("bereit")
        terminal = os.open(s.terminal_name, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, terminal)
        canonical = termios.tcgetattr(terminal)
        counting = list(canonical)
        counting[3] &= ~termios.ICANON
        for _ in range(100):
            s.send("0123456789")
            s.wait_for_input_taken()
            termios.tcsetattr(terminal, termios.TCSANOW, counting)
            held = struct.unpack("i", fcntl.ioctl(terminal, termios.FIONREAD, b"\0" * 4))[0]
            termios.tcflush(terminal, termios.TCIFLUSH)
            termios.tcsetattr(terminal, termios.TCSANOW, canonical)
            self.assertEqual(held, 10)

    def test_exit_before_expected_text_fails_fast(self):
        s = self.spawn(sys.executable, "-c", "print('tschüss')")
        with self.assertRaises(AssertionError) as caught:
            s.expect("nie", timeout=5)
        self.assertIn("ended before 'nie' appeared (program: exit status 0)", str(caught.exception))
        self.assertIn("tschüss", s.text)


class RunPipedTest(unittest.TestCase):
    def test_output_status_and_no_terminal(self):
        script = ("import os, sys\n"
                  "print(sys.stdin.read().upper(), os.environ.get('OPENAI_API_KEY'))\n"
                  "sys.stderr.write('Fehler\\n')\n"
                  "os.open('/dev/tty', os.O_RDONLY)\n")  # must fail: no controlling terminal
        env = harness.minimal_env("/nonexistent", OPENAI_API_KEY=None)
        result = harness.run_piped([sys.executable, "-c", script], "straße", env)
        self.assertEqual(result.stdout, "STRASSE None\n")
        self.assertIn("Fehler", result.stderr)
        self.assertIn("/dev/tty", result.stderr)
        self.assertEqual(result.returncode, 1)

    def test_time_out_kills(self):
        with self.assertRaises(AssertionError) as caught:
            # The shell writes in a millisecond or two, far within the time-out.
            harness.run_piped(["/bin/sh", "-c", "echo läuft; exec sleep 30"], None,
                              dict(os.environ), timeout=0.5)
        self.assertIn("läuft", str(caught.exception))


class RefusingPortTest(unittest.TestCase):
    def test_refuses_and_stays_held(self):
        port = harness.refusing_port(self)
        for _ in range(3):
            with socket.socket() as client, self.assertRaises(ConnectionRefusedError):
                client.connect(("127.0.0.1", port))
        with socket.socket() as other, self.assertRaises(OSError) as taken:
            other.bind(("127.0.0.1", port))
        self.assertEqual(taken.exception.errno, errno.EADDRINUSE)


if __name__ == "__main__":
    unittest.main()
