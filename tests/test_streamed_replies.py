"""Replies written as they arrive: on a terminal the program asks for a stream and shows each
question and grading as the service writes it, byte for byte as the whole reply would show, with
keys not echoed meanwhile; a repeated question never shows; a reply cut off after some of it
showed is said to be cut off and asked for again; piped runs ask and write as without streams."""

import os
import re
import signal
import sys
import threading
import unittest

import harness

import program_texts as texts
from fake_openai import VALID_KEY, reply_sse, reply_text, sse_wait
from quiz_helpers import (CORRECT, QUESTIONS, QuizTestCase, challenge_input, challenge_replies,
                          challenge_screen)
import test_waiting_line

GRADING_START = "--正--\n前半の説明です。"
GRADING_END = "後半の説明です。"


class StreamedRepliesTest(QuizTestCase):

    def start_on_terminal(self, *replies):
        self.fake.script(*replies)
        s = self.spawn(env=self.env(OPENAI_API_KEY=VALID_KEY))
        s.expect(texts.LEVEL_PROMPT)
        s.sendline("1")
        return s

    def test_a_grading_shows_while_it_arrives(self):
        # The first question comes as one JSON body, as from a server that ignores "stream".
        half_seen = threading.Event()
        s = self.start_on_terminal(
            reply_text(QUESTIONS[0]),
            reply_sse("\n \u3000", GRADING_START[:4], GRADING_START[4:], "\n", sse_wait(half_seen),
                      "\n", GRADING_END, "\u3000\n"),
            reply_sse(QUESTIONS[1][:7], QUESTIONS[1][7:]))
        s.expect(texts.ANSWER_PROMPT)
        s.sendline("a")
        s.expect(GRADING_START)
        self.assertFalse(s.is_echo_on(), "keys are echoed while the grading arrives")
        self.assertNotIn(GRADING_END, s.text)
        half_seen.set()
        s.expect(texts.ANSWER_PROMPT)
        grading = s.text[s.text.index(QUESTIONS[0]):]
        self.assertEqual(grading, QUESTIONS[0] + "\n" + texts.ANSWER_PROMPT + "a\n\n"
                         + texts.GRADING_HEADING + "\n" + GRADING_START + "\n\n" + GRADING_END
                         + "\n" + texts.QUESTION_HEADING % 2 + "\n" + QUESTIONS[1] + "\n"
                         + texts.ANSWER_PROMPT)
        self.assertEqual([r.json.get("stream") for r in self.fake.chat_requests()], [True] * 3)

    def test_echo_comes_back_on_every_way_out(self):
        never = threading.Event()
        self.addCleanup(never.set)
        cut = reply_sse("Frage", cut=True)
        cases = [("Ctrl-C", lambda s: s.send_control("c"), -signal.SIGINT, [cut]),
                 ("SIGTERM", lambda s: os.kill(s.pid, signal.SIGTERM), -signal.SIGTERM, [cut]),
                 # Cut off on every try: a line says so each time, then the failure ends it.
                 ("a failure", lambda s: never.set(), 1, [cut, cut])]
        for name, end, status, more in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                s = self.start_on_terminal(reply_sse("Frage", sse_wait(never), cut=True), *more)
                s.expect("Frage")
                self.assertFalse(s.is_echo_on())
                end(s)
                self.assertEqual(s.expect_exit(timeout=10), status)
                self.assertTrue(s.is_echo_on())
                if status == 1:
                    self.assertEqual(s.text.count("Frage\n" + texts.CUT_OFF + "\n"), 3, s.text)

    def test_ctrl_z_gives_echo_back_until_fg(self):
        more = threading.Event()
        self.addCleanup(more.set)
        self.fake.script(reply_sse("Frage", sse_wait(more), " eins"))
        s = harness.PtySession([sys.executable, "-I", "-S", "-c", test_waiting_line.job_runner("fg"), self.binary],
                               self.env(OPENAI_API_KEY=VALID_KEY))
        self.addCleanup(s.close)
        s.expect(texts.LEVEL_PROMPT)
        job = int(re.search(r"job (\d+)", s.text).group(1))
        self.addCleanup(test_waiting_line.WaitingLineTest.kill_if_alive, job)
        s.sendline("1")
        s.expect("Frage")
        self.assertFalse(s.is_echo_on())
        s.send_control("z")
        s.expect("[stopped]")
        self.assertTrue(s.is_echo_on(), "echo stays off while the shell has the terminal")
        test_waiting_line.continue_job(s)
        s.wait_for_echo(False)
        more.set()
        s.expect(" eins\n" + texts.ANSWER_PROMPT)

    def test_a_repeated_question_never_shows(self):
        s = self.start_on_terminal(
            reply_sse(QUESTIONS[0]), reply_sse("--誤--"),
            reply_sse(*QUESTIONS[0]), reply_sse(" " + QUESTIONS[1][:2], QUESTIONS[1][2:]))
        s.expect(texts.ANSWER_PROMPT)
        s.sendline("b")
        s.expect(texts.ANSWER_PROMPT)
        after = s.text[s.text.index(texts.QUESTION_HEADING % 2):]
        self.assertEqual(after, texts.QUESTION_HEADING % 2 + "\n" + texts.DUPLICATE_WARNING
                         + "\n" + QUESTIONS[1] + "\n" + texts.ANSWER_PROMPT)

    def test_a_reply_cut_off(self):
        # Cut off after some of it showed: a line says so, one more that it is asked again, and
        # the retry shows whole below them. Cut off before any of it showed: retried as a dropped
        # connection is, said above the heading.
        cases = [("after text", reply_sse("--正--\n", "Teil", "\n\n", cut=True),
                  "--正--\nTeil\n" + texts.CUT_OFF + "\n" + texts.RETRY + "\n", ""),
                 ("before text", reply_sse(" \n", cut=True), "", texts.RETRY_AFTER_CUT + "\n")]
        for name, first_try, shown, above in cases:
            with self.subTest(name):
                self.fake = self.start_fake()
                s = self.start_on_terminal(reply_sse(QUESTIONS[0]), first_try,
                                           reply_sse("--正--\n", "Ganz."), reply_sse(QUESTIONS[1]))
                s.expect(texts.ANSWER_PROMPT)
                s.sendline("a")
                s.expect(texts.QUESTION_HEADING % 2)
                start = s.text.index(texts.GRADING_HEADING)
                grading = s.text[start:s.text.index(texts.QUESTION_HEADING % 2, start)]
                self.assertEqual(grading, texts.GRADING_HEADING + "\n" + shown + "--正--\nGanz.\n")
                self.assertTrue(s.text[:start].endswith("a\n" + above + "\n"), s.text[:start])
                self.assertEqual(len(self.grading_requests()), 2)

    def test_a_thinking_models_reasoning_never_shows(self):
        # Held back while the reply may still open with <think>, whatever the pieces cut.
        s = self.start_on_terminal(
            reply_sse(" <thi", "nk>\nThe user wants a question.\n</th", "ink>\n\n",
                      QUESTIONS[0]),
            reply_sse("<think>", "Is it right?", "</think>", "\n--正--\n", "Richtig."),
            reply_sse("<b>", QUESTIONS[1]))
        s.expect(texts.ANSWER_PROMPT)
        s.sendline("a")
        s.expect(texts.QUESTION_HEADING % 2)
        s.expect(texts.ANSWER_PROMPT)
        shown = s.text[s.text.index(texts.QUESTION_HEADING % 1):]
        self.assertEqual(shown, texts.QUESTION_HEADING % 1 + "\n" + QUESTIONS[0] + "\n"
                         + texts.ANSWER_PROMPT + "a\n\n" + texts.GRADING_HEADING
                         + "\n--正--\nRichtig.\n" + texts.QUESTION_HEADING % 2 + "\n<b>"
                         + QUESTIONS[1] + "\n" + texts.ANSWER_PROMPT)

    def test_piped_runs_ask_and_write_as_without_streams(self):
        gradings = [CORRECT] * 5
        self.fake.script(*challenge_replies(QUESTIONS, gradings))
        result = self.play(challenge_input("1", ["a"] * 5, "n"))
        self.assertEnded(result, 0)
        self.assertIn(challenge_screen(QUESTIONS, gradings, 5), result.stdout)
        for request in self.fake.chat_requests():
            self.assertEqual(list(request.json), ["model", "messages"])


if __name__ == "__main__":
    unittest.main()
