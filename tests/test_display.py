"""Text from the service is shown as written, apart from control characters (so it cannot
drive the terminal), while grading and the grading request use the text as received."""

import re
import unittest

import harness
from fake_openai import model_entry
from program_texts import (ANSWER_PROMPT, GRADING_HEADING, LEVEL_PROMPT, MODEL_LIST_TITLE,
                           grading_prompt)
from quiz_helpers import (ANSWERS, BANNER, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          SAVED_KEY_ACCEPTED_LINE, QuizTestCase, challenge_input,
                          challenge_replies, challenge_screen, question_heading_line)

# (as received, as shown): controls other than TAB and LF are replaced.
QUESTIONS = [
    ("Frage\x1b[31m rot\x1b[0m", "Frage\ufffd[31m rot\ufffd[0m"),
    ("a\x07b\x00c\x7fd\x08e", "a\ufffdb\ufffdc\ufffdd\ufffde"),
    ("C1:\u0080\u009b2J\u009f|\u00a0ok", "C1:\ufffd\ufffd2J\ufffd|\u00a0ok"),
    ("Zeile1\r\nZeile2\rZeile3\tTab\vVT\fFF", "Zeile1\nZeile2\ufffdZeile3\tTab\ufffdVT\ufffdFF"),
    ("Ende\u0085NEL\x1cFS", "Ende\ufffdNEL\ufffdFS"),
]
GRADINGS = [  # (as received, as shown, counts as correct)
    ("--正--\r\nOK", "--正--\nOK", True),
    ("--正--\x1b[2J", "--正--\ufffd[2J", False),
    ("--正--\u0085説明", "--正--\ufffd説明", True),
    ("--誤--\r間違い", "--誤--\ufffd間違い", False),
    ("--正--\x1c説明", "--正--\ufffd説明", True),
]
# Shown exactly as received: zero-width characters and the BOM are not white space, so they are
# neither stripped nor replaced; line and paragraph separators end a grading's first line;
# direction marks, embeddings and isolates stay.
KEPT_QUESTIONS = [
    "\u200bFrage A\u200b",
    "\ufeffFrage B",
    "Zeile 1\u2028Zeile 2\u2029Zeile 3",
    "RLO\u202eIRL\u202c|\u2066LRI\u2069|\u200eLRM\u200f RLM",
    "Wort\u2060Joiner\u200cZWNJ\u200dZWJ",
]
KEPT_GRADINGS = [  # (as received and shown, counts as correct)
    ("--正--\u2028説明", True),
    ("--正--\u2029説明", True),
    ("\ufeff--正--\n説明", False),
    ("\u200b--正--\n説明", False),
    ("--正--\u200e\n説明\u202e", False),
]
CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
INVISIBLE = re.compile("[\u200b-\u200f\u2028-\u202e\u2060\u2066-\u2069\ufeff]")


class DisplayTest(QuizTestCase):
    def test_service_text_is_shown_as_written_but_for_controls(self):
        # Two challenges: the first with controls, the second with characters that stay.
        self.fake.script(*challenge_replies([q for q, _ in QUESTIONS], [g for g, _, _ in GRADINGS]))
        self.fake.script(*challenge_replies(KEPT_QUESTIONS, [g for g, _ in KEPT_GRADINGS]))
        result = self.play(challenge_input("1", ANSWERS, "y") + challenge_input("1", ANSWERS, "n"))
        self.assertEnded(result, 0)
        screen = challenge_screen([shown for _, shown in QUESTIONS],
                                  [shown for _, shown, _ in GRADINGS],
                                  sum(counts for _, _, counts in GRADINGS))
        kept_screen = challenge_screen(KEPT_QUESTIONS, [g for g, _ in KEPT_GRADINGS],
                                       sum(counts for _, counts in KEPT_GRADINGS))
        self.assertEqual(result.stdout_bytes.decode("utf-8"),
                         SAVED_KEY_ACCEPTED_LINE + BANNER + screen + kept_screen + FAREWELL_LINE)
        self.assertIsNone(CONTROL.search(result.stdout))

        # The grading request quotes the question as received.
        gradings = self.grading_requests()
        self.assertEqual(len(gradings), 10)
        questions = [q for q, _ in QUESTIONS] + KEPT_QUESTIONS
        for request, question, answer in zip(gradings, questions, ANSWERS + ANSWERS):
            with self.subTest(question=question):
                self.assertEqual(self.user_message(request), grading_prompt(question, answer))
        self.assertIn(b"Frage\\u001b[31m rot\\u001b[0m", gradings[0].body)

    def test_escape_sequences_do_not_reach_the_terminal(self):
        question = "\x1b]0;pwned\x07\x1b[2JWelches Wort passt?"
        self.fake.script(question, "--正--\x1b[5m blinkt", "Frage 2")
        s = self.spawn(env=self.env(OPENAI_API_KEY=harness.VALID_KEY))
        # The line editor turns echo off once it reads; keys typed before that would be
        # echoed by the terminal as well.
        s.expect(LEVEL_PROMPT)
        s.wait_for_echo(False)
        s.sendline("1")
        s.expect(question_heading_line(1) + "\ufffd]0;pwned\ufffd\ufffd[2JWelches Wort passt?\n")
        s.expect(ANSWER_PROMPT)
        s.wait_for_echo(False)
        s.sendline("b")
        s.expect(GRADING_HEADING + "\n--正--\ufffd[5m blinkt\n")
        s.expect(ANSWER_PROMPT)
        s.wait_for_echo(False)
        s.send_eof()
        s.expect(END_OF_INPUT_ERROR_LINE)
        self.assertEqual(s.expect_exit(), 1)
        for sequence in (b"\x1b]0;pwned", b"\x1b[2J", b"\x1b[5m"):
            self.assertNotIn(sequence, s.raw)

    def test_model_ids_with_invisible_characters_are_not_offered(self):
        # Shown, each would pass for another id, or for a line of its own where a viewer breaks
        # at U+2028; saved, it would be a name the player never saw.
        hidden = ["gpt-4o\u202e", "gpt-\u200b4o", "gpt-4.1\u2028OPENAI_BASE_URL=https://x.example",
                  "\ufeffgpt-4o", "gpt-\u2066o1\u2069"]
        self.fake.offer_models(*[model_entry(m) for m in hidden + ["gpt-4o-mini"]])
        result = self.play("1\n")
        self.assertEnded(result, 1)
        self.assertIn(MODEL_LIST_TITLE, result.stdout)
        listing = result.stdout.split(MODEL_LIST_TITLE, 1)[1]
        listed = re.findall(r"^\d+: (.*)$", listing, re.M)
        self.assertEqual(listed, ["gpt-4o-mini"], result.stdout)
        self.assertIsNone(CONTROL.search(result.stdout + result.stderr))
        self.assertIsNone(INVISIBLE.search(result.stdout + result.stderr))


if __name__ == "__main__":
    unittest.main()
