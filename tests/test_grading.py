"""Grading: which replies count as correct, and answers that are not valid UTF-8."""

import json
import unittest

from program_texts import grading_prompt
from quiz_helpers import (ANSWERS, BANNER, FAREWELL_LINE, QUESTIONS, SAVED_KEY_ACCEPTED_LINE,
                          QuizTestCase, challenge_input, challenge_replies, challenge_screen)

# Correct only when the first line of the stripped reply is exactly the marker.
COUNTED = [
    "--正--\n正解です。",
    "  --正--  \n正解です。理由: ich komme.",
    "\n\n--正--\n正解です。",
    "--正--\u2028正解です。",
    "--正--\r\n正解です。",
]
NOT_COUNTED = [
    "--誤--\n不正解です。",
    "正解です。\n--正--",
    "--正--。\n正解です。",
    "答え: --正--\n正解です。",
    "－－正－－\n全角のハイフンです。",
]


class GradingTest(QuizTestCase):
    def test_first_line_decides(self):
        # Two challenges: every reply of the first counts, none of the second.
        for gradings in (COUNTED, NOT_COUNTED):
            self.fake.script(*challenge_replies(QUESTIONS, gradings))
        result = self.play(challenge_input("1", ANSWERS, "y") + challenge_input("1", ANSWERS, "n"))
        self.assertEnded(result, 0)
        def shown(gradings):
            # U+2028 ends the marker's line and is shown as it is.
            return [g.strip("\n ").replace("\r\n", "\n") for g in gradings]
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, shown(COUNTED), 5)
                         + challenge_screen(QUESTIONS, shown(NOT_COUNTED), 0) + FAREWELL_LINE)

    def test_answer_that_is_not_utf8(self):
        self.fake.script(*challenge_replies(QUESTIONS, ["--正--"] * 5))
        stdin = (b"1\nSch\xf6n\xff\n\xe3\x81\n"
                 + "".join(a + "\n" for a in ANSWERS[2:]).encode() + b"n\n")
        result = self.play(stdin)
        self.assertEnded(result, 0)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, ["--正--"] * 5, 5) + FAREWELL_LINE)
        gradings = self.grading_requests()
        self.assertEqual(len(gradings), 5)
        for request, answer in zip(gradings[:2], ["Sch\ufffdn\ufffd", "\ufffd"]):
            with self.subTest(answer=answer):
                body = json.loads(request.body.decode("utf-8"))  # strict: valid UTF-8 only
                self.assertEqual(body["messages"][1]["content"],
                                 grading_prompt(QUESTIONS[gradings.index(request)], answer))


if __name__ == "__main__":
    unittest.main()
