"""Line editing at the level, answer and replay prompts on a terminal.

Keys are sent as an xterm sends them (libedit does not switch the keypad to application
mode, so Home/End/arrows arrive as CSI sequences; the SS3 forms of the xterm terminfo entry
work too).  What the player finally typed is read back from the grading request.
"""

import os
import re
import termios
import time
import unittest

import harness
from program_texts import (ANSWER_PROMPT, END_OF_INPUT, ERROR_PREFIX, FAREWELL, GRADING_HEADING,
                           KEY_PROMPT, LEVEL_PROMPT, LEVEL_REQUESTS, REPLAY_PROMPT,
                           THEME_SEPARATOR)

END_OF_INPUT_ERROR = ERROR_PREFIX + END_OF_INPUT
BEGINNER_REQUEST = LEVEL_REQUESTS["初級"] + THEME_SEPARATOR

BACKSPACE, LEFT, UP = "\x7f", "\x1b[D", "\x1b[A"
CTRL_A, CTRL_E = "\x01", "\x05"

_ANSWER_LINE = re.compile(r"^ユーザーの回答: (.*)$", re.M)


def question(n):
    return "問題%d\nDas ist ___ Schwester.\na) mein\nb) meine" % n


def challenge_replies():
    """The service's replies for one challenge: each question and its grading."""
    replies = []
    for n in range(1, 6):
        replies += [question(n), "--正--\nよくできました。"]
    return replies


def graded_answers(fake):
    """The player's answer quoted in each grading request, in order."""
    return [answer for rec in fake.chat_requests()
            for answer in _ANSWER_LINE.findall(rec.messages()[-1]["content"])]


def is_canonical(session):
    return bool(termios.tcgetattr(session.fd)[3] & termios.ICANON)


def expect_prompt(session, prompt, timeout=10):
    """Waits for the prompt and for the line editor to take the terminal (canonical mode off),
    so that keys sent next reach the editor rather than the terminal's own line editing."""
    session.expect(prompt, timeout)
    deadline = time.monotonic() + 5
    while is_canonical(session):
        if not session.is_alive() or time.monotonic() > deadline:
            session._fail("the terminal stayed in canonical mode at %r" % prompt)
        session.read_for(0.02)


class LineEditingTest(harness.KlevarinTestCase):

    def start_fake(self, **kwargs):
        fake = super().start_fake(**kwargs)
        self.addCleanup(self.assert_no_escape_in_requests, fake)
        return fake

    def assert_no_escape_in_requests(self, fake):
        for rec in fake.chat_requests():
            self.assertNotIn(b"\x1b", rec.body)

    def start_quiz(self, *replies, **env):
        """Starts the program on a terminal with the key in the environment, at the level prompt."""
        self.fake.script(*replies)
        s = self.spawn(env=self.env(OPENAI_API_KEY=harness.VALID_KEY, **env))
        expect_prompt(s, LEVEL_PROMPT)
        return s

    def play_challenge(self, s, typed_answers):
        """From the level prompt: level 1, then each answer typed as the given keys (str, or
        bytes for what no str encodes) and Enter; returns at the replay prompt."""
        s.sendline("1")
        for keys in typed_answers:
            expect_prompt(s, ANSWER_PROMPT)
            s.send(keys + (b"\r" if isinstance(keys, bytes) else "\r"))
            s.expect(GRADING_HEADING)
        expect_prompt(s, REPLAY_PROMPT)

    def assert_answers(self, edits):
        """edits: (name, keys, the answer they make); compares with the graded answers."""
        answers = graded_answers(self.fake)
        self.assertEqual(len(answers), len(edits))
        for (name, keys, expected), answer in zip(edits, answers):
            with self.subTest(name, keys=keys):
                self.assertEqual(answer, expected)

    def test_editing_keys_over_a_whole_challenge(self):
        edits = [
            ("Backspace once, Left", "Schönもので" + BACKSPACE + LEFT + "x", "Schönもxの"),
            ("Backspace twice, Left", "Schönもので" + BACKSPACE * 2 + LEFT + "x", "Schönxも"),
            ("Ctrl-A, Ctrl-E", "bc" + CTRL_A + "a" + CTRL_E + "d", "abcd"),
            ("Home, End", "bc\x1b[Ha\x1b[Fd", "abcd"),
            ("Home, End in keypad mode", "bc\x1bOHa\x1bOFd", "abcd"),
        ]
        s = self.start_quiz(*challenge_replies())
        self.play_challenge(s, [keys for _, keys, _ in edits])
        # The replay prompt is edited too: "es", Home, "y" makes "yes".
        s.send("es\x1b[Hy\r")
        expect_prompt(s, LEVEL_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)
        self.assert_answers(edits)

    def test_unbound_key_sequences_insert_nothing(self):
        edits = [
            ("F5, Ctrl-F5", "a\x1b[15~b\x1b[15;5~c", "abc"),
            ("F1, F12 (SS3 and CSI)", "a\x1bOPb\x1b[24~c", "abc"),
            ("Insert, Page Up, Page Down", "a\x1b[2~b\x1b[5~\x1b[6~c", "abc"),
            ("Shift-Tab, Alt-Left", "a\x1b[Zb\x1b[1;3Dc", "abc"),
            # Bound: Home and Delete as the Linux console sends them, End as rxvt does.
            ("Home, Delete, End", "xbc\x1b[1~\x1b[3~a\x1b[8~d", "abcd"),
        ]
        s = self.start_quiz(*challenge_replies())
        self.play_challenge(s, [keys for _, keys, _ in edits])
        s.sendline("n")
        s.expect(FAREWELL)
        self.assertEqual(s.expect_exit(10), 0)
        self.assert_answers(edits)

    def test_tab_completes_nothing(self):
        # Completion would offer the files of the current directory.
        cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(cwd)
        for name in ("bankdaten-privat.txt", "yes-or-no.txt"):
            open(os.path.join(cwd, name), "w").close()
        self.fake.script(question(1), "--正--\nはい。", question(2))
        s = harness.PtySession([self.binary], self.env(OPENAI_API_KEY=harness.VALID_KEY), cwd=cwd)
        self.addCleanup(s.close)
        expect_prompt(s, LEVEL_PROMPT)
        s.send("1\t\r")
        expect_prompt(s, ANSWER_PROMPT)
        s.send("b\tx\t\r")
        s.expect(GRADING_HEADING)
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)
        self.assertNotIn("bankdaten", s.text)
        self.assertEqual(graded_answers(self.fake), ["bx"])

    def test_unknown_terminal_type_edits_with_nothing_on_stderr(self):
        # Terminal types without a terminfo entry here, as over ssh from a newer terminal.
        for term in ("xterm-kitty", "foot", "klevarin-unknown-terminal"):
            with self.subTest(term):
                self.fake = self.start_fake()
                self.fake.script(*challenge_replies())
                errors = os.path.join(self.tmp, "stderr-%s.txt" % term)
                s = harness.PtySession(["/bin/sh", "-c", 'exec "$0" 2>"$1"', self.binary, errors],
                                       self.env(OPENAI_API_KEY=harness.VALID_KEY, TERM=term))
                self.addCleanup(s.close)
                expect_prompt(s, LEVEL_PROMPT)
                self.play_challenge(s, ["bc" + CTRL_A + "a" + CTRL_E + "d", "ab" + LEFT + "x",
                                        "b", "c", "d"])
                s.sendline("n")
                s.expect(FAREWELL)
                self.assertEqual(s.expect_exit(10), 0)
                with open(errors, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "")
                self.assertEqual(graded_answers(self.fake), ["abcd", "axb", "b", "c", "d"])
                s.close()

    def test_wide_characters_are_edited_whole_without_a_locale(self):
        s = self.start_quiz(question(1), "--誤--\nちがいます。", question(2), LANG=None)
        s.sendline("1")
        expect_prompt(s, ANSWER_PROMPT)
        s.send("Schönもので" + BACKSPACE + LEFT + "x\r")
        s.expect(GRADING_HEADING)
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)
        self.assertEqual(graded_answers(self.fake), ["Schönもxの"])

    def test_invalid_utf8_typed_loses_only_the_broken_bytes(self):
        # A character cut short by the next byte: the byte that cuts it is still typed.
        edits = [
            ("stray bytes", b"a\xffb\x80c\xfed", "abcd"),
            ("cut by ASCII", b"a\xc3b\xe3\x81c\xf0\x9f\x98d", "abcd"),
            ("cut by a character", b"\xc3\xc3\xbc\xe3\x81\xe3\x81\x82", "üあ"),
        ]
        s = self.start_quiz(*challenge_replies())
        self.play_challenge(s, [keys for _, keys, _ in edits] + [b"x", b"y"])
        s.sendline("n")
        s.expect(FAREWELL)
        self.assertEqual(s.expect_exit(10), 0)
        self.assert_answers(edits + [("", b"x", "x"), ("", b"y", "y")])

    def test_editrc_is_read_unless_a_line_is_too_long_for_the_editor(self):
        # vi mode: Escape, then "0" to the line's start and "i" to insert there.
        vi_keys = "bc\x1b0ia\r"
        for name, editrc, answer in [
            ("vi mode", "bind -v\n", "abc"),
            # Left out whole, so emacs keys: Escape 0 makes "i" count zero times.
            ("vi mode and a long bind line", "bind -v\nbind " + "x" * 5000 + " ed-ignore\n",
             "bca"),
        ]:
            with self.subTest(name):
                with open(os.path.join(self.home, ".editrc"), "w") as f:
                    f.write(editrc)
                self.fake = self.start_fake()
                s = self.start_quiz(question(1), "--正--\nはい。", question(2))
                s.sendline("1")
                expect_prompt(s, ANSWER_PROMPT)
                s.send(vi_keys)
                s.expect(GRADING_HEADING)
                expect_prompt(s, ANSWER_PROMPT)
                s.send_eof()
                self.assertEqual(s.expect_exit(10), 1)
                self.assertEqual(graded_answers(self.fake), [answer])
                s.close()

    def test_editrc_that_is_no_regular_file_is_skipped_without_a_word(self):
        # A FIFO would hang before the first prompt, a folder end the program.
        spare = os.path.join(self.tmp, "spare")
        shapes = [
            ("EDITRC names a FIFO", lambda: os.mkfifo(spare), {"EDITRC": spare}),
            ("EDITRC names a folder", lambda: os.mkdir(spare), {"EDITRC": spare}),
            ("~/.editrc is a folder", lambda: os.mkdir(os.path.join(self.home, ".editrc")), {}),
        ]
        for name, make, env in shapes:
            with self.subTest(name):
                for path in (spare, os.path.join(self.home, ".editrc")):
                    if os.path.isdir(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                make()
                self.fake = self.start_fake()
                s = self.start_quiz(question(1), "--正--\nはい。", question(2), **env)
                s.sendline("1")
                expect_prompt(s, ANSWER_PROMPT)
                s.send("a" + LEFT + "b\r")
                expect_prompt(s, ANSWER_PROMPT)
                s.send_eof()
                self.assertEqual(s.expect_exit(10), 1)
                self.assertEqual(graded_answers(self.fake), ["ba"])
                self.assertEqual(s.text.count(ERROR_PREFIX), 1, s.text)
                s.close()

    def test_no_key_starts_an_external_editor(self):
        # In vi mode "v" would start $EDITOR, which inherits the environment and the key.
        started = os.path.join(self.tmp, "editor-started")
        editor = os.path.join(self.tmp, "editor")
        with open(editor, "w") as f:
            f.write("#!/bin/sh\necho started > '%s'\n" % started)
        os.chmod(editor, 0o755)
        with open(os.path.join(self.home, ".editrc"), "w") as f:
            f.write("bind -v\n")
        s = self.start_quiz(question(1), "--正--\nはい。", question(2),
                            EDITOR=editor, VISUAL=editor)
        s.sendline("1")
        expect_prompt(s, ANSWER_PROMPT)
        s.send("ab\x1bv")  # an editor started here would have run by the program's end
        s.send("A" + "c\r")
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)
        self.assertFalse(os.path.exists(started), "the editor was started")
        self.assertEqual(graded_answers(self.fake), ["abc"])

    def test_up_recalls_the_previous_answer(self):
        s = self.start_quiz(question(1), "--正--\nはい。", question(2), "--正--\nはい。", question(3))
        s.sendline("1")
        expect_prompt(s, ANSWER_PROMPT)
        s.sendline("b) meine")
        s.expect(GRADING_HEADING)
        expect_prompt(s, ANSWER_PROMPT)
        s.send(UP + "\r")
        s.expect(GRADING_HEADING)
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)
        self.assertEqual(graded_answers(self.fake), ["b) meine", "b) meine"])

    def test_ctrl_d_on_empty_line_ends_input(self):
        s = self.start_quiz(question(1))
        s.sendline("1")
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        s.expect(END_OF_INPUT_ERROR)
        self.assertEqual(s.expect_exit(10), 1)
        self.assertTrue(s.is_echo_on())
        self.assertTrue(is_canonical(s))
        self.assertEqual(graded_answers(self.fake), [])

    def test_ctrl_c_leaves_the_terminal_as_found(self):
        for where in ("level", "answer"):
            with self.subTest(where):
                self.fake = self.start_fake()
                s = self.start_quiz(question(1))
                if where == "answer":
                    s.sendline("1")
                    expect_prompt(s, ANSWER_PROMPT)
                s.send("Schön")
                s.send_control("c")
                self.assertEqual(s.expect_exit(10), -2)
                self.assertTrue(s.is_echo_on())
                self.assertTrue(is_canonical(s))
                self.assertEqual(graded_answers(self.fake), [])

    def test_hidden_key_is_not_in_the_history(self):
        self.fake.script(question(1), "--誤--\n回答がありません。", question(2))
        s = self.spawn()
        s.expect(KEY_PROMPT)
        s.wait_for_echo(False)
        s.sendline(harness.VALID_KEY)
        expect_prompt(s, LEVEL_PROMPT)
        s.send(UP + "\r")
        expect_prompt(s, ANSWER_PROMPT)
        s.send(UP + "\r")
        s.expect(GRADING_HEADING)
        expect_prompt(s, ANSWER_PROMPT)
        s.send_eof()
        self.assertEqual(s.expect_exit(10), 1)

        requests = self.fake.chat_requests()
        self.assertTrue(requests[0].messages()[-1]["content"].startswith(BEGINNER_REQUEST))
        self.assertEqual(graded_answers(self.fake), [""])
        self.assertNotIn(harness.VALID_KEY.encode(), s.raw)
        for rec in requests:
            self.assertNotIn(harness.VALID_KEY.encode(), rec.body)
        self.assertIn(harness.VALID_KEY, self.read_settings())  # the key was taken all the same


def wait_for_count(path, text, count, timeout=10):
    """Waits until the file holds the text `count` times, or the time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                if f.read().count(text) >= count:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.05)


class PlainReadingTest(harness.KlevarinTestCase):
    """Without a terminal on both sides, lines are read as they come: keys are not edited."""

    def test_piped_input_is_not_edited(self):
        self.fake.script(question(1), "--誤--\nちがいます。", question(2))
        result = self.run_piped("1\nSchön\x7fx\n", env=self.env(OPENAI_API_KEY=harness.VALID_KEY))
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(graded_answers(self.fake),
                         ["Schön\x7fx"])

    def test_output_to_a_file_is_not_edited(self):
        # Standard input is the terminal, standard output a file: the terminal keeps its own
        # canonical line editing and the program writes no escape sequences into the file.
        self.fake.script(question(1), "--誤--\nちがいます。", question(2))
        out = os.path.join(self.tmp, "out.txt")
        s = harness.PtySession(["/bin/sh", "-c", 'exec "$0" >"$1"', self.binary, out],
                               self.env(OPENAI_API_KEY=harness.VALID_KEY))
        self.addCleanup(s.close)
        s.sendline("1")
        # Keys pressed before an answer prompt shows are dropped: wait for it in the file.
        wait_for_count(out, ANSWER_PROMPT, 1)
        s.sendline("ab" + LEFT + "c")
        wait_for_count(out, ANSWER_PROMPT, 2)
        s.send_eof()
        s.expect(END_OF_INPUT_ERROR)
        self.assertEqual(s.expect_exit(10), 1)
        self.assertTrue(is_canonical(s))
        self.assertEqual(graded_answers(self.fake),
                         ["ab\x1b[Dc"])
        with open(out, encoding="utf-8") as f:
            shown = f.read()
        self.assertIn(LEVEL_PROMPT, shown)
        self.assertIn(ANSWER_PROMPT, shown)
        self.assertNotIn("\x1b", shown)


if __name__ == "__main__":
    unittest.main()
