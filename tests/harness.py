"""Helpers for black-box tests of the built klevarin program.

    class KeyTest(harness.KlevarinTestCase):
        def test_saves_valid_key(self):
            s = self.spawn()
            s.expect("API")
            s.wait_for_echo(False)
            s.sendline(harness.VALID_KEY)
            ...
            self.assertIn(harness.VALID_KEY, self.read_settings())

The program is found at $KLEVARIN_BIN, else ../build/klevarin next to this directory.
"""

import codecs
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass

import fake_openai
from fake_openai import VALID_KEY  # noqa: F401  (re-exported for tests)

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
KLEVARIN_BIN = os.path.abspath(os.environ.get("KLEVARIN_BIN")
                               or os.path.join(TESTS_DIR, "..", "build", "klevarin"))

# The program refuses a settings folder or file that others may write, so what the tests create
# must not be group- or world-writable whatever umask the suite was started with.
os.umask(0o022)

# Well-formed keys that the fake refuses.
OTHER_KEY = "sk-proj-Zyx987_wvu-654"


def other_key(n=1):
    """A distinct well-formed key the fake refuses, for n = 1, 2, ..."""
    return "sk-proj-Other%03d_key-%03d" % (n, n)


# Variables a developer's shell may carry that would change how the program behaves.
_PASS_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def minimal_env(home, **overrides):
    """A small, predictable environment.  An override of None removes the variable."""
    env = {
        "PATH": os.environ.get("PATH") or "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "TERM": "xterm",
    }
    for name in _PASS_THROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = str(value)
    return env


# --------------------------------------------------------------------------- ports

def refusing_port(test):
    """A 127.0.0.1 port that refuses every connection until test's cleanup: bound, never
    listened on. Held so, the kernel cannot hand it to anything else meanwhile, as it may a
    port bound and released again (to the next fake started, say)."""
    held = socket.socket()
    test.addCleanup(held.close)
    held.bind(("127.0.0.1", 0))
    return held.getsockname()[1]


# --------------------------------------------------------------------------- piped runs

@dataclass
class RunResult:
    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes

    @property
    def stdout(self):
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def stderr(self):
        return self.stderr_bytes.decode("utf-8", errors="replace")

    def __str__(self):
        return "exit status %d\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            self.returncode, self.stdout, self.stderr)


def run_piped(argv, stdin_text=None, env=None, timeout=30, cap=1 << 20):
    """Runs argv with stdin from a pipe (None: /dev/null) and stdout/stderr captured.

    The program gets a session of its own, so it has no controlling terminal and cannot
    fall back to /dev/tty.  It is killed and AssertionError is raised when it runs past the
    time-out or writes more than cap bytes to either stream (a prompt repeated on and on after
    input ended, say), so a looping program fails within seconds without filling memory.
    """
    if isinstance(stdin_text, str):
        stdin_text = stdin_text.encode("utf-8")
    proc = subprocess.Popen(argv, env=env, start_new_session=True,
                            stdin=subprocess.DEVNULL if stdin_text is None else subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = bytearray(), bytearray()
    too_much = threading.Event()
    threads = [_started_thread(_collect, proc, proc.stdout, out, cap, too_much),
               _started_thread(_collect, proc, proc.stderr, err, cap, too_much)]
    if stdin_text is not None:
        threads.append(_started_thread(_feed_stdin, proc.stdin, stdin_text))
    deadline = time.monotonic() + timeout
    timed_out = not _wait_or_kill(proc, timeout)
    for t in threads:
        t.join(timeout=max(1.0, deadline - time.monotonic()))
    for stream in (proc.stdout, proc.stderr):
        stream.close()
    result = RunResult(proc.returncode, bytes(out[:cap]), bytes(err[:cap]))
    if too_much.is_set():
        raise AssertionError("%s wrote more than %d bytes (a loop?); killed.\n%s"
                             % (argv[0], cap, _tail(result)))
    if timed_out:
        raise AssertionError("%s did not finish within %ss; killed.\n%s"
                             % (argv[0], timeout, _tail(result)))
    return result


def _started_thread(target, *args):
    thread = threading.Thread(target=target, args=args, daemon=True)
    thread.start()
    return thread


def _collect(proc, stream, into, cap, too_much):
    """Reads stream into `into` to its end; past cap bytes, sets too_much and kills proc's
    process group instead, so that a program that writes on and on stops."""
    for chunk in iter(lambda: stream.read1(65536), b""):
        if len(into) < cap:
            into += chunk
        else:
            too_much.set()
            _kill_group(proc)


def _feed_stdin(stdin, data):
    """Writes data to the program's standard input and closes it, read or not."""
    try:
        stdin.write(data)
    except OSError:  # the program stopped reading
        pass
    finally:
        try:
            stdin.close()
        except OSError:
            pass


def _wait_or_kill(proc, timeout):
    """Waits up to timeout seconds for proc; returns whether it ended by then. One still
    running (or left running by an interrupted wait) is killed with its process group."""
    try:
        proc.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        return False
    finally:
        if proc.poll() is None:
            _kill_group(proc)
            proc.wait()


def _tail(result, size=2000):
    return "exit status %s\n--- stdout (end) ---\n%s\n--- stderr (end) ---\n%s" % (
        result.returncode, result.stdout[-size:], result.stderr[-size:])


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # the child leads its own process group
    except (ProcessLookupError, PermissionError):
        pass


def wait_in_poll(pid, timeout=10):
    """Waits until the process (its first thread) sleeps in poll(2), as the program does when
    it found a non-blocking input empty and waits for more. Where the kernel hides where it
    sleeps (the program makes itself undumpable to hold the key, so another user than root reads
    "0"), a sleep after the prompt shown can only be that poll: the read before it never blocks."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open("/proc/%d/wchan" % pid) as f:
                where = f.read()
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rpartition(")")[2].split()[0]
        except FileNotFoundError:
            raise AssertionError("process %d ended before it waited in poll" % pid)
        if "poll" in where or (where == "0" and state == "S"):
            return
        if time.monotonic() > deadline:
            raise AssertionError("process %d did not wait in poll within %ss (it is in %r)"
                                 % (pid, timeout, where))
        time.sleep(0.01)


# --------------------------------------------------------------------------- terminal sessions

# Escape sequences a line editor writes (CSI, OSC, two-character ESC x); hidden from `text`.
_ESCAPE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[ -/]*[0-~])")

# Run inside the child before the program: make the pty its controlling terminal (a session
# leader without one acquires the first tty it opens), then exec the program with the exact
# environment given.  Doing this in a separate interpreter avoids forking a threaded process
# into Python code (the fake server runs threads).
_TRAMPOLINE = (
    "import os, sys, json\n"
    "os.close(os.open(os.ttyname(0), os.O_RDWR))\n"
    "os.execve(sys.argv[2], sys.argv[2:], json.loads(sys.argv[1]))\n"
)


# The start of a script that runs the program (its arguments) as a job-control shell runs a
# foreground job: in a process group of its own that owns the terminal, so that Ctrl-Z really
# stops it (the kernel does not stop a process group that no parent in its session could
# continue). Prints the job's process id first; what follows waits for the job.
JOB_START = (
    "import os, signal, sys, time\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    os.setpgid(0, 0)\n"
    "    signal.signal(signal.SIGTTOU, signal.SIG_IGN)\n"
    "    os.tcsetpgrp(0, os.getpgrp())\n"
    "    signal.signal(signal.SIGTTOU, signal.SIG_DFL)\n"
    "    os.execv(sys.argv[1], sys.argv[1:])\n"
    "print('job %d' % pid, flush=True)\n"
)


class PtySession:
    """A program running on a pseudo-terminal, driven like a person at a keyboard.

    text: everything shown so far, decoded, without escape sequences and without "\\r"
          (the terminal turns each "\\n" into "\\r\\n").  raw: the bytes as received.
    expect() searches `text` from where the previous expect() matched.  terminal_name: the
    program's side of the terminal (/dev/pts/N).
    """

    def __init__(self, argv, env, rows=24, cols=80, cwd=None):
        self.argv = list(argv)
        self.raw = b""
        self.text = ""
        self._pos = 0
        self._pending = ""
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._eof = False
        self.proc = None
        self.fd, slave = os.openpty()
        self.terminal_name = os.ttyname(slave)
        try:
            attrs = termios.tcgetattr(slave)
            attrs[0] |= getattr(termios, "IUTF8", 0o40000)  # as a UTF-8 terminal sets it (Linux value)
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
            self.proc = subprocess.Popen(
                [sys.executable, "-I", "-S", "-c", _TRAMPOLINE, json.dumps(env), *self.argv],
                stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                start_new_session=True, env={"PATH": env.get("PATH", "/usr/bin:/bin")})
        except BaseException:
            os.close(self.fd)
            raise
        finally:
            os.close(slave)  # only the child holds it: its exit then reads as EIO here
        os.set_blocking(self.fd, False)

    @property
    def pid(self):
        return self.proc.pid

    # ---- output

    def _feed(self, data):
        self.raw += data
        s = self._pending + self._decoder.decode(data)
        # Hold back an escape sequence cut off at the end of this read.
        cut = s.rfind("\x1b")
        if cut != -1 and len(s) - cut < 64 and not _ESCAPE.match(s, cut):
            s, self._pending = s[:cut], s[cut:]
        else:
            self._pending = ""
        self.text += _ESCAPE.sub("", s).replace("\r", "")

    def _set_eof(self):
        self._eof = True
        self.text += _ESCAPE.sub("", self._pending + self._decoder.decode(b"", True)).replace("\r", "")
        self._pending = ""

    def _read_some(self, timeout):
        """Reads what arrives within timeout seconds.  Returns False once at end of output."""
        if self._eof:
            return False
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            # An exited child whose pty is still held open (by a grandchild) gives no EIO.
            if self.proc.poll() is not None:
                self._set_eof()
                return False
            return True
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return True
        except OSError as e:
            if e.errno != errno.EIO:  # EIO: every slave side is closed, the child is gone
                raise
            data = b""
        if not data:
            self._set_eof()
            return False
        self._feed(data)
        return True

    def read_for(self, seconds):
        """Collects output for a while; returns the text that arrived."""
        start = len(self.text)
        deadline = time.monotonic() + seconds
        while not self._eof and time.monotonic() < deadline:
            self._read_some(deadline - time.monotonic())
        return self.text[start:]

    def expect(self, pattern, timeout=10):
        """Waits until pattern (a str, matched literally, or a compiled regex) shows up.

        Returns the re.Match.  Raises AssertionError with the whole transcript if it does
        not show up within timeout seconds or the program ends first.
        """
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.text, self._pos)
            if m:
                self._pos = m.end()
                return m
            if self._eof:
                self._reap(2)  # the terminal closes a moment before the exit can be seen
                self._fail("the program ended before %r appeared" % regex.pattern)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self._fail("%r did not appear within %ss" % (regex.pattern, timeout))
            self._read_some(min(remaining, 0.5))

    def expect_exit(self, timeout=10):
        """Waits for the program to end, reading its output; returns its exit status
        (negative: killed by that signal, as subprocess reports it)."""
        deadline = time.monotonic() + timeout
        while not self._eof and time.monotonic() < deadline:
            self._read_some(min(deadline - time.monotonic(), 0.5))
        try:
            return self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self._fail("the program did not exit within %ss" % timeout)

    # ---- input

    def send(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
        deadline = time.monotonic() + 10
        while data:
            if time.monotonic() > deadline:
                self._fail("the terminal did not take input for 10s (program not reading?)")
            _, writable, _ = select.select([], [self.fd], [], 0.5)
            if not writable:
                continue
            try:
                n = os.write(self.fd, data)
            except BlockingIOError:
                continue
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                self._fail("cannot type %r: the program has ended" % data.decode(errors="replace"))
            data = data[n:]

    def sendline(self, text=""):
        self.send(text + "\r")  # what the Enter key sends; the terminal maps it to "\n"

    def send_control(self, char):
        """send_control("c") sends Ctrl-C, send_control("d") Ctrl-D, and so on."""
        self.send(chr(ord(char.lower()) & 0x1F))

    def send_eof(self):
        self.send_control("d")  # end of input when typed at the start of a line

    def wait_for_input_taken(self):
        """Returns once the terminal has taken in what was sent (the kernel hands it over a
        moment after the write), so that a signal or a reply that follows cannot overtake
        typed characters.

        A poll of the program's side of the terminal waits for that hand-over when it finds
        nothing to read; so this holds where the program had nothing left to read before the
        send (in canonical mode a line counts only once it is whole)."""
        terminal = os.open(self.terminal_name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            select.select([terminal], [], [], 0)
        finally:
            os.close(terminal)

    # ---- terminal state

    def is_echo_on(self):
        # On Linux the master shares the terminal settings the program sets on its side.
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def wait_for_echo(self, on, timeout=5):
        """Waits until the program has turned echo on/off (it may print its prompt first)."""
        deadline = time.monotonic() + timeout
        while self.is_echo_on() != on:
            if self._eof:
                self._reap(2)
                self._fail("the program ended with echo %s" % ("off" if on else "on"))
            if time.monotonic() > deadline:
                self._fail("echo stayed %s for %ss" % ("off" if on else "on", timeout))
            self._read_some(0.02)

    # ---- life cycle

    def is_alive(self):
        return self.proc.poll() is None

    def close(self):
        """Kills the program if still running and releases the terminal.  Idempotent."""
        if self.proc is not None and self.proc.poll() is None:
            _kill_group(self.proc)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _reap(self, timeout):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass

    def _status(self):
        code = self.proc.poll()
        if code is None:
            return "still running"
        return "killed by signal %d" % -code if code < 0 else "exit status %d" % code

    def _fail(self, what):
        seen, tail = self.text[:self._pos], self.text[self._pos:]
        lines = ["%s (program: %s)." % (what, self._status()),
                 "--- terminal output already matched ---"]
        lines += [repr(line) for line in seen.split("\n")] if seen else ["(none)"]
        lines.append("--- terminal output after that ---")
        lines += [repr(line) for line in tail.split("\n")] if tail else ["(none)"]
        raise AssertionError("\n".join(lines))


# --------------------------------------------------------------------------- test case

class KlevarinTestCase(unittest.TestCase):
    """Per test: a temporary HOME, a fake OpenAI service over HTTPS, and cleanup of both
    and of every program started through spawn()/run_piped()."""

    binary = KLEVARIN_BIN
    fake_problems_allowed = False  # set True in a test that makes the fake see odd requests

    def setUp(self):
        if not os.access(self.binary, os.X_OK):
            self.fail("klevarin is not built at %s (build it, or set KLEVARIN_BIN)" % self.binary)
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.certs = fake_openai.make_test_ca(os.path.join(self.tmp, "certs"))
        self.fake = self.start_fake()
        self.addCleanup(self._check_fake, self.fake)

    def start_fake(self, **kwargs):
        """Starts (another) fake, stopped after the test; kwargs as for FakeOpenAI."""
        kwargs.setdefault("certs", self.certs)
        fake = fake_openai.FakeOpenAI(**kwargs).start()
        self.addCleanup(fake.stop)
        return fake

    def _check_fake(self, fake):
        if not self.fake_problems_allowed and fake.problems:
            self.fail("the fake OpenAI service saw requests it had no answer for:\n  "
                      + "\n  ".join(fake.problems))

    def env(self, **overrides):
        """The environment for the program; an override of None removes a variable."""
        base = {"SSL_CERT_FILE": self.certs.ca_cert, "OPENAI_BASE_URL": self.fake.base_url}
        base.update(overrides)
        return minimal_env(self.home, **base)

    def run_piped(self, stdin_text=None, env=None, timeout=30, args=()):
        return run_piped([self.binary, *args], stdin_text, self.env() if env is None else env, timeout)

    def spawn(self, env=None, args=(), rows=24, cols=80):
        session = PtySession([self.binary, *args], self.env() if env is None else env, rows, cols)
        self.addCleanup(session.close)
        return session

    # ---- the saved settings

    def settings_path(self):
        return os.path.join(self.home, ".config", "myapp", ".env")

    def write_settings(self, text, mode=0o600):
        path = self.settings_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def read_settings(self):
        """The settings file's text, or None if there is none."""
        try:
            with open(self.settings_path(), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None
