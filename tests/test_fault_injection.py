"""Failures injected from outside: terminal calls, the save's system calls, the reads of the
trusted authorities' file, and allocations.

strace fails the Nth call of a system call (`-e inject=SYSCALL:error=ERRNO:when=N`); a small
preload library, built here with the system's C compiler, fails the Nth allocation of the
program itself.  Which N matter is found by a first run without failures (a trace, or the
library's count where the base URL is read), so the cases follow the code rather than fixed
numbers.  Whatever fails: the key never shows, the terminal gets its echo back, the settings
file holds its old or its new text and nothing else is left beside it, the program ends with
a Japanese message and never by a signal.
"""

import concurrent.futures
import os
import re
import shutil
import signal
import stat
import subprocess
import termios
import textwrap
import threading
import time
import unittest

import harness
from harness import VALID_KEY
from key_helpers import JAPANESE
from fake_openai import held, model_entry
from program_texts import (ANSWER_PROMPT, END_OF_INPUT, ERROR_PREFIX, INPUT_NOT_HIDDEN,
                           KEY_NOT_SAVED, KEY_PROMPT, KEY_SAVED, LEVEL_PROMPT, LOCAL_SERVICE,
                           MODEL_LIST_TITLE, MODEL_NUMBER_PROMPT, MODEL_REFUSED_FOR,
                           MODEL_SAVED, NO_MODEL_LIST, OUT_OF_MEMORY, QUESTION_LABEL,
                           SAVE_LOCK, SAVED_KEY_ACCEPTED, SAVED_KEY_REFUSED,
                           TERMINAL_NOT_PUT_BACK)
from test_large_replies import is_sanitized

STRACE = shutil.which("strace")
CC = shutil.which("cc")
OLD_SETTINGS = "# mine\nA=1\n"
QUESTION = "問題1\nDas ist ___ Schwester.\na) mein\nb) meine"

# A trace line of the program's own process: "PID name(args) = result".
_TRACE_LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")


# The program makes itself non-dumpable (it holds the key); then only root may read the names of
# its descriptors, which the traces here go by (strace -y, -P).
NOT_DUMPABLE = "only root may trace the names of a non-dumpable program's files"


def strace_problem():
    """Why strace cannot be used here (no ptrace in a container, say), or None."""
    if STRACE is None:
        return "strace is not installed (scripts/install-deps installs it)"
    if os.geteuid() != 0:
        return NOT_DUMPABLE
    done = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "inject=getpid:error=EIO",
                           "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
    if done.returncode != 0:
        return "strace cannot trace here: " + done.stderr.decode(errors="replace").strip()
    return None


def traced_calls(log_path):
    """The system calls of the first process in an strace -f log, as (name, arguments)."""
    calls, first_pid = [], None
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = _TRACE_LINE.match(line)
            if not m:
                continue
            first_pid = first_pid or m.group(1)
            if m.group(1) == first_pid:
                calls.append((m.group(2), m.group(3)))
    return calls


def nth_of(calls, name, predicate):
    """1-based numbers, counted among the calls of that name, of those the predicate picks."""
    numbers, n = [], 0
    for call, args in calls:
        if call == name:
            n += 1
            if predicate(args):
                numbers.append(n)
    return numbers


def as_traced(text):
    """The text as strace shows it in a call's arguments: bytes past ASCII in octal."""
    return "".join("\\%03o" % b if b >= 0x80 else chr(b) for b in text.encode())


def is_terminal_setting(args):
    return re.search(r"\b(TCGETS|TCSETS|TCSETSW|TCSETSF)\b", args) is not None


class FaultCase(harness.KlevarinTestCase):
    @classmethod
    def setUpClass(cls):
        problem = strace_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def env(self, **overrides):
        # LeakSanitizer cannot work under ptrace; a sanitized build is checked for leaks by the
        # other tests.
        options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return super().env(ASAN_OPTIONS=options, **overrides)

    def strace(self, *options, log=None):
        return [STRACE, "-f", "-qq", "-y", "-o", log or "/dev/null", *options, self.binary]

    def answer_level(self, strace_options, log=None, question=QUESTION, line_shown=None):
        """With a saved key: level 1 at the first edited prompt, then input ends at the answer
        prompt. Returns the session after the program's exit and its exit status. line_shown,
        an event, is set once the waiting line has shown."""
        self.fake.script(question)
        s = harness.PtySession(self.strace(*strace_options, log=log), self.env())
        self.addCleanup(s.close)
        s.expect(LEVEL_PROMPT)
        s.sendline("1")
        if line_shown is not None:
            s.expect(QUESTION_LABEL, timeout=20)
            line_shown.set()
        s.expect(ANSWER_PROMPT, timeout=20)
        s.send_eof()
        return s, s.expect_exit(15)

    @staticmethod
    def expect_either(s, text):
        """Waits for the text or the program's end; True when the text showed first."""
        try:
            s.expect(re.compile(re.escape(text) + "|" + re.escape(ERROR_PREFIX)), 15)
        except AssertionError:
            return False
        return text in s.text and ERROR_PREFIX not in s.text

    def fresh_fake(self):
        self.fake = self.start_fake()
        self.addCleanup(self._check_fake, self.fake)

    def assertKeyNotShown(self, *texts):
        for text in texts:
            self.assertNotIn(VALID_KEY, text, "the key was shown:\n%s" % text)

    def assertEndedWell(self, status, text):
        self.assertGreaterEqual(status, 0, "ended by a signal:\n%s" % text)
        self.assertNotIn("terminate called", text)
        self.assertNotIn("std::", text)
        if status != 0:
            self.assertIn(ERROR_PREFIX, text)
            self.assertRegex(text.split(ERROR_PREFIX, 1)[1], JAPANESE)


class TerminalCallsTest(FaultCase):
    """The hidden key prompt, then the first edited prompt, on a terminal whose calls fail."""

    def play(self, strace_options, log=None):
        """Types the key once the prompt shows, then ends input at the level prompt. Returns the
        session after the program's exit and its exit status."""
        s = harness.PtySession(self.strace(*strace_options, log=log), self.env())
        self.addCleanup(s.close)
        if self.expect_either(s, KEY_PROMPT):
            s.sendline(VALID_KEY)
            if self.expect_either(s, LEVEL_PROMPT):
                s.send_eof()
        return s, s.expect_exit(15)

    def key_prompt_calls(self):
        """The numbers of the ioctl calls that read or set the terminal, up to the save."""
        log = os.path.join(self.tmp, "trace")
        s, status = self.play(["-e", "trace=ioctl,write"], log=log)
        self.assertEqual(status, 1, s.text)
        calls = traced_calls(log)
        save = next(i for i, (name, args) in enumerate(calls)
                    if name == "write" and ".env." in args)
        numbers = nth_of(calls[:save], "ioctl", is_terminal_setting)
        restore = nth_of(calls[:save], "ioctl", lambda args: re.search(r"\bTCSETS\b", args))
        self.assertGreaterEqual(len(numbers), 3, calls[:save])
        self.assertTrue(restore, calls[:save])
        os.unlink(self.settings_path())
        return numbers, restore[-1]

    def test_key_never_shows_and_echo_comes_back(self):
        numbers, restore = self.key_prompt_calls()
        cases = [("%s at terminal call %d" % (error, n), "%s:when=%d" % (error, n), True)
                 for n in numbers for error in ("error=EIO", "error=EINTR")]
        # Every call from the one that puts the terminal back on fails: the player is told.
        cases.append(("EIO from putting the terminal back on", "error=EIO:when=%d+" % restore,
                      False))
        for name, injection, echo_back in cases:
            with self.subTest(name):
                self.fresh_fake()
                if os.path.exists(self.settings_path()):
                    os.unlink(self.settings_path())
                s, status = self.play(["-e", "trace=ioctl", "-e", "inject=ioctl:" + injection])
                self.assertKeyNotShown(s.raw.decode(errors="replace"))
                self.assertEndedWell(status, s.text)
                if KEY_SAVED not in s.text:
                    self.assertIn(INPUT_NOT_HIDDEN, s.text)
                    self.assertEqual(self.fake.requests, [])
                if echo_back:
                    self.assertTrue(termios.tcgetattr(s.fd)[3] & termios.ECHO, s.text)
                else:
                    self.assertIn(TERMINAL_NOT_PUT_BACK, s.text)
                    self.assertIn("stty", s.text)

    def test_edited_prompts_show_when_the_editor_cannot_set_up_the_terminal(self):
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        log = os.path.join(self.tmp, "trace")
        self.answer_level(["-s", "4096", "-e", "trace=ioctl,write"], log=log)
        calls = traced_calls(log)
        # The editor's set-up: every terminal call before it shows the first prompt.
        shown = next(i for i, (name, args) in enumerate(calls)
                     if name == "write" and as_traced(LEVEL_PROMPT[:6]) in args)
        numbers = nth_of(calls[:shown], "ioctl", is_terminal_setting)
        self.assertTrue(numbers, calls[:shown])
        for n in numbers:
            with self.subTest("EIO at terminal call %d" % n):
                self.fresh_fake()
                s, status = self.answer_level(["-e", "trace=ioctl",
                                               "-e", "inject=ioctl:error=EIO:when=%d" % n])
                self.assertEqual(status, 1, s.text)
                self.assertIn(ERROR_PREFIX + END_OF_INPUT, s.text)
                self.assertTrue(termios.tcgetattr(s.fd)[3] & termios.ECHO, s.text)


def is_terminal_call(args):
    """A call that reads or sets the terminal, or asks whose it is (the foreground's)."""
    return is_terminal_setting(args) or re.search(r"\bTIOCGPGRP\b", args) is not None


class RestoreCallsTest(FaultCase):
    """An ordinary game on a terminal (a level, a question awaited with echo off, input ended at
    the answer prompt) while one of the calls that put the terminal back fails."""

    def play(self, strace_options, log=None):
        """Level 1 once the prompt shows, then input ends at the answer prompt (or the program
        ends first). Returns the session after the program's exit and its exit status."""
        self.fake.script(QUESTION)
        s = harness.PtySession(self.strace(*strace_options, log=log), self.env())
        self.addCleanup(s.close)
        if self.expect_either(s, LEVEL_PROMPT):
            s.sendline("1")
            if self.expect_either(s, ANSWER_PROMPT):
                s.send_eof()
        return s, s.expect_exit(15)

    def restore_calls(self):
        """The numbers of the terminal calls from the level's line on: the prompt put back, echo
        off while the question is awaited and on again, the answer prompt set up and put back;
        and the number of the foreground check that begins putting echo back after the reply."""
        log = os.path.join(self.tmp, "trace")
        s, status = self.play(["-s", "16", "-e", "trace=ioctl,read"], log=log)
        self.assertEqual(status, 1, s.text)
        self.assertIn(ERROR_PREFIX + END_OF_INPUT, s.text)
        calls = traced_calls(log)
        line = next(i for i, (name, args) in enumerate(calls)
                    if name == "read" and args.startswith("0<") and '"\\n"' in args)
        before = len(nth_of(calls[:line], "ioctl", lambda args: True))
        numbers = [before + n for n in nth_of(calls[line:], "ioctl", is_terminal_call)]
        foreground = nth_of(calls, "ioctl", lambda args: re.search(r"\bTIOCGPGRP\b", args))
        # Asked as echo goes off and as it comes back on.
        self.assertEqual(len(foreground), 2, calls[line:])
        return numbers, foreground[1]

    def test_echo_comes_back_or_the_player_is_told(self):
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        numbers, echo_back = self.restore_calls()
        cases = [("%s at terminal call %d" % (error, n), "error=%s:when=%d" % (error, n), True)
                 for n in numbers for error in ("EIO", "EINTR")]
        # Every call from the foreground check after the reply on fails: the player is told.
        cases.append(("EIO from the foreground check after the reply on",
                      "error=EIO:when=%d+" % echo_back, False))
        for name, injection, echo_back_expected in cases:
            with self.subTest(name):
                self.fresh_fake()
                s, status = self.play(["-e", "trace=ioctl", "-e", "inject=ioctl:" + injection])
                self.assertKeyNotShown(s.raw.decode(errors="replace"))
                self.assertEndedWell(status, s.text)
                if echo_back_expected:
                    self.assertTrue(s.is_echo_on(), s.text)
                    self.assertNotIn(TERMINAL_NOT_PUT_BACK, s.text)
                else:
                    self.assertIn(TERMINAL_NOT_PUT_BACK, s.text)
                    self.assertIn("stty", s.text)


class SaveCallsTest(FaultCase):
    """The key accepted and saved while the save's write, fsync or rename fails."""

    def save(self, strace_options, log=None):
        self.write_settings(OLD_SETTINGS)
        return harness.run_piped(self.strace(*strace_options, log=log), VALID_KEY + "\n",
                                 self.env(), 20)

    def test_settings_file_holds_old_or_new_text(self):
        log = os.path.join(self.tmp, "trace")
        self.save(["-e", "trace=write,fsync,rename,renameat,renameat2"], log=log)
        calls = traced_calls(log)
        writes = nth_of(calls, "write", lambda args: ".env." in args)
        fsyncs = nth_of(calls, "fsync", lambda args: True)
        renames = [name for name, _ in calls if name.startswith("rename")]
        self.assertTrue(writes and len(fsyncs) == 2 and len(renames) == 1, calls)
        new_settings = OLD_SETTINGS + "OPENAI_API_KEY=" + VALID_KEY + "\n"
        cases = [
            ("write", "write:error=EIO:when=%d" % writes[0], OLD_SETTINGS),
            ("write, disk full", "write:error=ENOSPC:when=%d" % writes[0], OLD_SETTINGS),
            ("fsync of the file", "fsync:error=EIO:when=%d" % fsyncs[0], OLD_SETTINGS),
            ("rename", "%s:error=EIO:when=1" % renames[0], OLD_SETTINGS),
            # After the rename the new text is in place; syncing its folder is best effort.
            ("fsync of the folder", "fsync:error=EIO:when=%d" % fsyncs[1], new_settings),
        ]
        folder = os.path.dirname(self.settings_path())
        for name, injection, expected in cases:
            with self.subTest(name):
                os.unlink(self.settings_path())
                result = self.save(["-e", "trace=" + injection.split(":")[0],
                                    "-e", "inject=" + injection])
                self.assertKeyNotShown(result.stdout, result.stderr)
                self.assertEndedWell(result.returncode, result.stderr)
                self.assertEqual(self.read_settings(), expected)
                self.assertEqual(os.listdir(folder), [".env"])
                if expected == OLD_SETTINGS:
                    self.assertEqual(result.returncode, 1, result)
                    self.assertIn(KEY_NOT_SAVED % (LOCAL_SERVICE % self.fake.port) + "\n",
                                  result.stderr)


class CertificateFileReadsTest(FaultCase):
    """The trusted authorities' file (SSL_CERT_FILE) opened and read while a call is
    interrupted: the saved key is checked all the same."""

    def check_key(self, strace_options, log=None):
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        return harness.run_piped(self.strace(*strace_options, log=log), None, self.env(), 20)

    def test_an_interrupted_call_is_tried_again(self):
        log = os.path.join(self.tmp, "trace")
        unfailed = self.check_key(["-e", "trace=openat,read"], log=log)
        self.assertIn(SAVED_KEY_ACCEPTED, unfailed.stdout, unfailed)
        calls = traced_calls(log)
        cases = [(name, n) for name in ("openat", "read")
                 for n in nth_of(calls, name, lambda args: self.certs.ca_cert in args)]
        self.assertIn("read", [name for name, _ in cases], calls)
        for name, n in cases:
            with self.subTest("EINTR at %s %d" % (name, n)):
                self.fresh_fake()
                result = self.check_key(["-e", "trace=" + name,
                                         "-e", "inject=%s:error=EINTR:when=%d" % (name, n)])
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (unfailed.returncode, unfailed.stdout, unfailed.stderr))


# The model choice: the question model refused, the first offered model picked at once.
CHOICE_SETTINGS = "# mine\nKLEVARIN_GRADING_MODEL=gpt-4o\n"
CHOSEN_SETTINGS = CHOICE_SETTINGS + "KLEVARIN_QUESTION_MODEL=gpt-4o-mini\n"
CHOICE_INPUT = "1\n1\n"
SAVED_WORDS = MODEL_SAVED.split("%s")[-1]


class ModelChoiceMixin:
    """Runs the model choice and checks how any failure of its save ends."""

    def choose(self, argv_prefix=(), stdin=CHOICE_INPUT, settings=CHOICE_SETTINGS, **env):
        self.fake = self.start_fake()
        self.fake.offer_models(model_entry("gpt-4o-mini"))
        self.fake.script(QUESTION)
        if settings is not None:
            self.write_settings(settings)
        return harness.run_piped([*argv_prefix, self.binary], stdin,
                                 self.env(OPENAI_API_KEY=VALID_KEY, **env), 20)

    def names_beside(self, folder):
        """The names in the folder but the save's lock file, which a call that failed while the
        save took it or let it go may leave: empty and the player's only, and harmless, since
        the next save takes it and removes it."""
        names = sorted(os.listdir(folder))
        if SAVE_LOCK in names:
            lock = os.lstat(os.path.join(folder, SAVE_LOCK))
            self.assertEqual((stat.S_IFMT(lock.st_mode), stat.S_IMODE(lock.st_mode), lock.st_size,
                              lock.st_uid), (stat.S_IFREG, 0o600, 0, os.geteuid()))
            names.remove(SAVE_LOCK)
        return names

    def assertSavedWholeOrNotAtAll(self, result):
        self.assertKeyNotShown(result.stdout, result.stderr)
        self.assertEndedWell(result.returncode, result.stderr)
        settings = self.read_settings()
        self.assertIn(settings, (CHOICE_SETTINGS, CHOSEN_SETTINGS), result)
        self.assertEqual(self.names_beside(os.path.dirname(self.settings_path())), [".env"],
                         result)
        if SAVED_WORDS in result.stdout:
            self.assertEqual(settings, CHOSEN_SETTINGS, result)
        else:
            self.assertEqual(result.returncode, 1, result)
            self.assertIn(ERROR_PREFIX, result.stderr, result)


class ModelChoiceSaveCallsTest(ModelChoiceMixin, FaultCase):
    """Every system call of the model choice's save fails in turn, and EINTR is retried."""

    def save_calls(self):
        """The save's system calls, as (name, number among the calls of that name): those after
        the number prompt that name something in the home folder, from an uninjected run."""
        log = os.path.join(self.tmp, "trace")
        result = self.choose(self.strace(log=log)[:-1])
        self.assertIn(SAVED_WORDS, result.stdout, result)
        self.assertEqual(self.read_settings(), CHOSEN_SETTINGS)
        calls = traced_calls(log)
        prompt = as_traced(MODEL_NUMBER_PROMPT.split("（")[0])
        start = next(i for i, (name, args) in enumerate(calls)
                     if name == "write" and prompt in args)
        save = [(name, sum(1 for c, _ in calls[:i + 1] if c == name))
                for i, (name, args) in enumerate(calls) if i > start and self.home in args]
        self.assertTrue({"openat", "write", "fsync", "rename"} <= {name for name, _ in save}, save)
        return save

    def test_every_failed_call_leaves_old_or_new_text_and_nothing_beside(self):
        save = self.save_calls()
        cases = [(name, "%s:error=EIO:when=%d" % (name, n)) for name, n in save]
        # Interrupted calls are tried again: the save goes through.
        cases += [("EINTR", "%s:error=EINTR:when=%d" % (name, n)) for name, n in save]
        for name, injection in cases:
            with self.subTest(injection):
                result = self.choose(self.strace("-e", "trace=" + injection.split(":")[0],
                                                 "-e", "inject=" + injection)[:-1])
                self.assertSavedWholeOrNotAtAll(result)
                if name == "EINTR":
                    self.assertIn(SAVED_WORDS, result.stdout, result)

    def test_a_save_killed_part_way_leaves_no_file_beside_after_the_next(self):
        folder = os.path.dirname(self.settings_path())
        save = self.save_calls()
        for call in ("write", "fsync", "rename"):
            with self.subTest(call):
                n = next(n for name, n in save if name == call)
                killed = self.choose(self.strace("-e", "trace=" + call, "-e",
                                                 "inject=%s:signal=SIGKILL:when=%d" % (call, n))[:-1])
                self.assertNotIn(SAVED_WORDS, killed.stdout, killed)
                self.assertEqual(self.read_settings(), CHOICE_SETTINGS)
                # What the kill left: the temporary file and the lock file.
                self.assertEqual(len(os.listdir(folder)), 3, killed)
                self.assertIn(SAVE_LOCK, os.listdir(folder))
                # Only a temporary file minutes old is surely no running save's.
                for name in os.listdir(folder):
                    minutes_ago = time.time() - 6 * 60
                    os.utime(os.path.join(folder, name), (minutes_ago, minutes_ago))
                result = self.choose(settings=None)
                self.assertIn(SAVED_WORDS, result.stdout, result)
                self.assertEqual(self.read_settings(), CHOSEN_SETTINGS)
                self.assertEqual(os.listdir(folder), [".env"])


class TwoSavesTest(ModelChoiceMixin, FaultCase):
    """Two runs save at once: one the key, the other a chosen model. The first is stopped
    (strace injects SIGSTOP) with its new text written but not yet in place; the second is let
    go on until it waits for the lock, or ends; then the first goes on. Both lines stay."""

    def start(self, name, argv, stdin_text, env):
        """The process, its standard input fed and its output going to files of the test's."""
        out = open(os.path.join(self.tmp, name + ".out"), "w+b")
        err = open(os.path.join(self.tmp, name + ".err"), "w+b")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=out, stderr=err,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
        return proc, out, err

    def output_of(self, name):
        with open(os.path.join(self.tmp, name + ".out"), "rb") as out, \
                open(os.path.join(self.tmp, name + ".err"), "rb") as err:
            return (out.read() + err.read()).decode(errors="replace")

    @staticmethod
    def wait_for(condition, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError("gave up waiting: " + what)
            time.sleep(0.02)

    @staticmethod
    def stopped_pid(log):
        """The pid of the traced program once strace tells it stopped, else None."""
        if not os.path.exists(log):
            return None
        with open(log, errors="replace") as f:
            for line in f:
                if "--- stopped by SIGSTOP ---" in line:
                    return int(line.split()[0])
        return None

    @staticmethod
    def waits_for_a_lock(pid):
        with open("/proc/locks") as f:
            return any("->" in line and line.split()[5] == str(pid) for line in f)

    def test_both_lines_stay(self):
        self.write_settings(CHOICE_SETTINGS)
        # The key's save: stopped after its new file's fsync, before the rename.
        log = os.path.join(self.tmp, "trace")
        key_run, key_out, key_err = self.start(
            "key", self.strace("-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1",
                               log=log), VALID_KEY + "\n", self.env())
        self.wait_for(lambda: self.stopped_pid(log) or key_run.poll() is not None,
                      "the key's save stopped")
        stopped = self.stopped_pid(log)
        self.assertIsNotNone(stopped, self.output_of("key"))
        self.fake = self.start_fake()
        self.fake.offer_models(model_entry("gpt-4o-mini"))
        self.fake.script(QUESTION)
        choice_run, choice_out, _ = self.start(
            "choice", [self.binary], CHOICE_INPUT, self.env(OPENAI_API_KEY=VALID_KEY))
        self.wait_for(lambda: self.waits_for_a_lock(choice_run.pid) or
                      choice_run.poll() is not None, "the model's save waits or ends")
        os.kill(stopped, signal.SIGCONT)
        key_run.wait(20)
        choice_run.wait(20)
        for output in (key_out, key_err, choice_out):
            output.seek(0)
        self.assertIn(KEY_SAVED, key_out.read().decode(), key_err.read().decode())
        self.assertIn(SAVED_WORDS, choice_out.read().decode())
        self.assertEqual(self.read_settings(), CHOICE_SETTINGS + "OPENAI_API_KEY=" + VALID_KEY
                         + "\nKLEVARIN_QUESTION_MODEL=gpt-4o-mini\n")
        self.assertEqual(os.listdir(os.path.dirname(self.settings_path())), [".env"])


# Fails the Nth allocation that the program makes, counted from its own start (its static
# initialisers, then main) rather than in the shared libraries' start-up, whose failures are
# theirs to report, and never one of the TLS library's, which it reports as a failed handshake,
# unless FAIL_TLS_ALLOCATION is set (for the allocations of the libraries' start in main): then
# a failed allocation of the C library's own is also told first on standard error. The TLS
# library's allocations are told by their caller, or by the allocation functions the program
# may hand it (CRYPTO_set_mem_functions), which are wrapped here to mark them.
# With FAIL_ALLOCATION unset it fails none, and writes the count reached at each read of a
# variable that $ALLOCATION_MARK names (one name, or several separated by commas), at each
# write to standard output of a text that holds one of them, and at each lstat of a path that
# holds one, to standard error, so that a test can find where a part begins.
# Written first to standard error, with FAIL_TLS_ALLOCATION set, when the allocation that fails
# is the C library's own.
C_LIBRARY_FAILED = "allocation failed in the C library\n"
FAIL_ALLOCATION_C = textwrap.dedent(r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <fcntl.h>
    #include <stdio.h>
    #include <stdlib.h>
    #include <string.h>
    #include <sys/stat.h>
    #include <sys/syscall.h>
    #include <unistd.h>

    extern void* __libc_malloc(size_t);
    extern void* __libc_calloc(size_t, size_t);
    extern void* __libc_realloc(void*, size_t);
    extern char** environ;

    #define C_LIBRARY_FAILED "C_LIBRARY_FAILED"
    static int counting, is_tls_failing;
    static long count, fail_at;
    static const char* mark;
    // Set while one of the program's allocation functions for the TLS library runs.
    static __thread int in_tls_allocation;

    static int is_in_library(void* caller, const char* name) {
      Dl_info info;
      return dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, name) != NULL;
    }
    // The TLS library reports its own allocation failures as failed handshakes: its allocation
    // is passed over and the next one fails instead.
    static int is_tls_library(void* caller) {
      return in_tls_allocation || is_in_library(caller, "libcrypto") || is_in_library(caller, "libssl");
    }
    static int is_failing(void* caller) {
      if (!counting || ++count != fail_at)
        return 0;
      if (!is_tls_failing && is_tls_library(caller)) {
        ++fail_at;
        return 0;
      }
      if (is_tls_failing && is_in_library(caller, "/libc.so"))
        dprintf(2, "%s", C_LIBRARY_FAILED);
      return 1;
    }

    typedef void* (*tls_malloc_fn)(size_t, const char*, int);
    typedef void* (*tls_realloc_fn)(void*, size_t, const char*, int);
    typedef void (*tls_free_fn)(void*, const char*, int);
    static tls_malloc_fn program_tls_malloc;
    static tls_realloc_fn program_tls_realloc;
    static void* tls_malloc(size_t n, const char* file, int line) {
      ++in_tls_allocation;
      void* block = program_tls_malloc(n, file, line);
      --in_tls_allocation;
      return block;
    }
    static void* tls_realloc(void* p, size_t n, const char* file, int line) {
      ++in_tls_allocation;
      void* block = program_tls_realloc(p, n, file, line);
      --in_tls_allocation;
      return block;
    }
    int CRYPTO_set_mem_functions(tls_malloc_fn m, tls_realloc_fn r, tls_free_fn f) {
      typedef int (*set_fn)(tls_malloc_fn, tls_realloc_fn, tls_free_fn);
      set_fn set = (set_fn)dlsym(RTLD_NEXT, "CRYPTO_set_mem_functions");
      program_tls_malloc = m;
      program_tls_realloc = r;
      return set(m != NULL ? tls_malloc : NULL, r != NULL ? tls_realloc : NULL, f);
    }
    #define CALLER __builtin_return_address(0)
    void* malloc(size_t n) { return is_failing(CALLER) ? NULL : __libc_malloc(n); }
    void* calloc(size_t n, size_t s) { return is_failing(CALLER) ? NULL : __libc_calloc(n, s); }
    void* realloc(void* p, size_t n) { return is_failing(CALLER) ? NULL : __libc_realloc(p, n); }

    // Whether one of the marks is the whole text (a variable's name) or stands in it (output).
    static int is_marked(const char* text, size_t length, int whole) {
      for (const char* m = mark; m != NULL; m = strchr(m, ',') != NULL ? strchr(m, ',') + 1 : NULL) {
        size_t n = strchr(m, ',') != NULL ? (size_t)(strchr(m, ',') - m) : strlen(m);
        if (n > 0 && (whole ? n == length && strncmp(m, text, n) == 0
                            : memmem(text, length, m, n) != NULL))
          return 1;
      }
      return 0;
    }

    ssize_t write(int fd, const void* buffer, size_t length) {
      if (counting && fd == 1 && is_marked(buffer, length, 0))
        dprintf(2, "allocation mark %ld\n", count);
      return syscall(SYS_write, fd, buffer, length);
    }

    // The settings file's path looked at (each walk of the safety check ends at it).
    static int stat_marked(const char* path, struct stat* info) {
      if (counting && is_marked(path, strlen(path), 0))
        dprintf(2, "allocation mark %ld\n", count);
      return (int)syscall(SYS_newfstatat, AT_FDCWD, path, info, AT_SYMLINK_NOFOLLOW);
    }
    int lstat(const char* path, struct stat* info) { return stat_marked(path, info); }
    int lstat64(const char* path, struct stat64* info) { return stat_marked(path, (struct stat*)info); }

    char* getenv(const char* name) {
      size_t length = strlen(name);
      if (counting && is_marked(name, length, 1))
        dprintf(2, "allocation mark %ld\n", count);
      for (char** e = environ; e != NULL && *e != NULL; ++e)
        if (strncmp(*e, name, length) == 0 && (*e)[length] == '=')
          return *e + length + 1;
      return NULL;
    }

    typedef int (*main_fn)(int, char**, char**);
    typedef int (*start_fn)(main_fn, int, char**, void (*)(void), void (*)(void),
                            void (*)(void), void*);
    int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void),
                          void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
      start_fn start = (start_fn)dlsym(RTLD_NEXT, "__libc_start_main");
      const char* n = getenv("FAIL_ALLOCATION");
      fail_at = n != NULL ? atol(n) : 0;
      is_tls_failing = getenv("FAIL_TLS_ALLOCATION") != NULL;
      mark = getenv("ALLOCATION_MARK");
      counting = 1;
      return start(main, argc, argv, init, fini, rtld_fini, stack_end);
    }
""").replace('"C_LIBRARY_FAILED"', '"%s"' % C_LIBRARY_FAILED.replace("\n", "\\n"))

# The first allocations: the static initialisers and the start of main.
FIRST_ALLOCATIONS = 12
# Allocations on either side of each read of the base URL (at start), of the saved key (the key
# check builds its request after it) and of the model settings (the client is made before the
# later one).
AROUND_MARK = 8
START_MARKS = "OPENAI_BASE_URL,OPENAI_API_KEY,KLEVARIN_QUESTION_MODEL"
# The first setting the program reads, once the libraries have started.
FIRST_SETTING = "KLEVARIN_QUESTION_MODEL"
# Allocations before and after the refusal line is written, and around each look at the settings
# file's path in the model choice's save (the end of each walk of the safety check).
BEFORE_CHOICE_MARK = 12
AFTER_CHOICE_MARK = 40
# The end of the settings file's path.
SETTINGS_PATH_MARK = "myapp/.env"
# The refusal line's words after the service's name.
REFUSAL_WORDS = MODEL_REFUSED_FOR.split("%s")[3]


class AllocationTest(ModelChoiceMixin, FaultCase):
    """A saved key checked at start, then input ends at the level prompt; or a model refused,
    chosen and saved."""

    @classmethod
    def setUpClass(cls):
        if CC is None:
            raise unittest.SkipTest("no C compiler (cc) to build the failing allocator")
        if is_sanitized(cls.binary):
            raise unittest.SkipTest("AddressSanitizer's allocator comes first and never fails")

    def build_shim(self):
        source = os.path.join(self.tmp, "fail_allocation.c")
        library = os.path.join(self.tmp, "fail_allocation.so")
        with open(source, "w") as f:
            f.write(FAIL_ALLOCATION_C)
        subprocess.run([CC, "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True,
                       timeout=60)
        return library

    def run_failing(self, library, **env):
        env = self.env(LD_PRELOAD=library, **env)
        return harness.run_piped([self.binary], None, env, 15)

    def test_every_failure_is_told_as_out_of_memory(self):
        library = self.build_shim()
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        marked = self.run_failing(library, ALLOCATION_MARK=START_MARKS)
        self.assertIn(SAVED_KEY_ACCEPTED, marked.stdout, marked)
        marks = [int(n) for n in re.findall(r"^allocation mark (\d+)$", marked.stderr, re.M)]
        self.assertTrue(marks, marked)
        numbers = sorted(set(range(1, FIRST_ALLOCATIONS + 1)).union(
            *(range(max(1, m - AROUND_MARK), m + AROUND_MARK + 1) for m in marks)))
        for n in numbers:
            with self.subTest(allocation=n):
                result = self.run_failing(library, FAIL_ALLOCATION=n)
                self.assertKeyNotShown(result.stdout, result.stderr)
                self.assertGreaterEqual(result.returncode, 0, result)
                self.assertNotIn(SAVED_KEY_REFUSED, result.stdout, result)
                self.assertEqual(result.returncode, 1, result)
                if result.stderr != ERROR_PREFIX + END_OF_INPUT + "\n":
                    self.assertEqual(result.stderr, ERROR_PREFIX + OUT_OF_MEMORY + "\n", result)

    def test_every_failure_as_the_libraries_start_is_told_as_out_of_memory(self):
        # libcurl and the TLS library start before the program reads its first setting; every
        # allocation up to there fails in turn, the TLS library's too.
        library = self.build_shim()
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        marked = self.run_failing(library, ALLOCATION_MARK=FIRST_SETTING)
        self.assertIn(SAVED_KEY_ACCEPTED, marked.stdout, marked)
        first_setting = int(re.search(r"^allocation mark (\d+)$", marked.stderr, re.M).group(1))
        self.assertGreater(first_setting, FIRST_ALLOCATIONS, marked)
        unfailed = self.run_failing(library)
        out_of_memory = (1, "", ERROR_PREFIX + OUT_OF_MEMORY + "\n")
        numbers = range(1, first_setting + 1)
        # Some thousands of short runs, a few at a time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda n: self.run_failing(
                library, FAIL_ALLOCATION=n, FAIL_TLS_ALLOCATION="1"), numbers))
        for n, result in zip(numbers, results):
            with self.subTest(allocation=n):
                self.assertKeyNotShown(result.stdout, result.stderr)
                self.assertGreaterEqual(result.returncode, 0, result)
                ended = (result.returncode, result.stdout,
                         result.stderr.removeprefix(C_LIBRARY_FAILED))
                if ended[2] == result.stderr:
                    self.assertEqual(ended, out_of_memory)
                else:
                    # The C library's own (a file opened for the TLS library, a buffer, room to
                    # sort in) is made up for or taken for a missing file: the run goes on.
                    self.assertIn(ended, [out_of_memory, (unfailed.returncode, unfailed.stdout,
                                                          unfailed.stderr)])

    def test_every_failure_after_a_refused_model_is_told_as_out_of_memory(self):
        library = self.build_shim()

        def marks(name, stdin):
            marked = self.choose(stdin=stdin, LD_PRELOAD=library, ALLOCATION_MARK=name)
            return [int(n) for n in re.findall(r"^allocation mark (\d+)$", marked.stderr, re.M)]

        # The refusal line, and what the choice adds to the start's looks at the settings file:
        # the save's.
        refusal = marks(REFUSAL_WORDS, CHOICE_INPUT)
        save = marks(SETTINGS_PATH_MARK, CHOICE_INPUT)[len(marks(SETTINGS_PATH_MARK, "")):]
        self.assertTrue(refusal and save, (refusal, save))
        numbers = sorted(set().union(*(range(m - BEFORE_CHOICE_MARK, m + AFTER_CHOICE_MARK + 1)
                                       for m in refusal[:1] + save)))
        for n in numbers:
            with self.subTest(allocation=n):
                result = self.choose(LD_PRELOAD=library, FAIL_ALLOCATION=n)
                self.assertSavedWholeOrNotAtAll(result)
                if result.stderr != ERROR_PREFIX + END_OF_INPUT + "\n":
                    self.assertEqual(result.stderr, ERROR_PREFIX + OUT_OF_MEMORY + "\n", result)


# Allocations before libcurl reads no_proxy for the question's request: its body, its handle.
BEFORE_QUESTION_MARK = 100


class AllocationAfterRefusalTest(FaultCase):
    """The question's request is built and refused, then the list of other models is asked
    for: an allocation that fails there ends with the message for want of memory, never by a
    signal (the request body's destructors) and never as a missing list (libcurl's handle)."""

    setUpClass = classmethod(AllocationTest.setUpClass.__func__)
    build_shim = AllocationTest.build_shim

    def test_the_question_and_list_requests_fail_as_out_of_memory(self):
        library = self.build_shim()
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        self.fake.offer_models(model_entry("gpt-4o-mini"))

        def run(**env):
            return harness.run_piped([self.binary], "1\n", self.env(LD_PRELOAD=library, **env),
                                     15)
        # libcurl reads no_proxy as each request connects: the key check, the question, the list.
        marked = run(ALLOCATION_MARK="no_proxy")
        self.assertIn(MODEL_LIST_TITLE, marked.stdout, marked)
        marks = [int(n) for n in re.findall(r"^allocation mark (\d+)$", marked.stderr, re.M)]
        self.assertEqual(len(marks), 3, marked)
        unfailed = (marked.returncode, marked.stdout,
                    re.sub(r"^allocation mark \d+\n", "", marked.stderr, flags=re.M))
        for n in range(marks[1] - BEFORE_QUESTION_MARK, marks[2] + 1):
            with self.subTest(allocation=n):
                result = run(FAIL_ALLOCATION=n)
                if (result.returncode, result.stdout, result.stderr) == unfailed:
                    # The C++ runtime makes up for a failed allocation of an exception (the
                    # refusal's) from its emergency pool: the run goes on as the unfailed one.
                    continue
                self.assertEndedWell(result.returncode, result.stderr)
                self.assertNotIn(NO_MODEL_LIST, result.stdout, result)
                if OUT_OF_MEMORY in result.stderr:
                    self.assertTrue(result.stderr.endswith(ERROR_PREFIX + OUT_OF_MEMORY + "\n"),
                                    result)


class WaitingLineWritesTest(FaultCase):
    """The waiting line's erase, interrupted or refused once: written again, so the line does
    not stay on screen above what follows."""

    def answer_slow_question(self, strace_options, log=None):
        """answer_level, with the question held until the waiting line has shown."""
        shown = threading.Event()
        self.addCleanup(shown.set)
        return self.answer_level(strace_options, log, question=held(QUESTION, shown),
                                 line_shown=shown)

    def test_the_erase_is_written_again(self):
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        log = os.path.join(self.tmp, "trace")
        self.answer_slow_question(["-s", "64", "-e", "trace=write,writev"], log=log)
        erases = nth_of(traced_calls(log), "write", lambda args: '"\\r\\33[K"' in args)
        self.assertTrue(erases, traced_calls(log))
        heading = QUESTION.split("\n")[0].encode()
        for errno_name in ("EINTR", "EIO", "EAGAIN"):
            with self.subTest(errno_name):
                self.fake = self.start_fake()
                s, status = self.answer_slow_question(
                    ["-e", "trace=write", "-e", "inject=write:error=%s:when=%d"
                     % (errno_name, erases[0])])
                self.assertEqual(status, 1, s.text)
                before = s.raw[:s.raw.index(heading)]
                self.assertIn(b"\r\x1b[K", before[before.rindex(QUESTION_LABEL.encode()):])


if __name__ == "__main__":
    unittest.main()
