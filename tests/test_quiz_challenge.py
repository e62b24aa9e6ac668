"""A whole challenge through pipes: the exact screen, the exact requests and one connection."""

import unittest

import fake_openai
import harness
from program_texts import (GRADING_MODEL, GRADING_SYSTEM_MESSAGE, LEVEL_REQUESTS, QUESTION_MODEL,
                           QUESTION_SYSTEM_MESSAGE, THEMES, THEME_SEPARATOR, grading_prompt)
from quiz_helpers import (BANNER, FAREWELL_LINE, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          challenge_input, challenge_replies, challenge_screen)

# Replies as the service may send them: surrounded by white space, which is never shown.
RAW_QUESTIONS = ["\n\n  " + q.text() + "  \n" for q in fake_openai.BANK[:5]]
RAW_GRADINGS = [
    " --正--\n正解です！主語が ich のとき、動詞 kommen は komme になります。\n",
    "--誤--\n正解は c) Das です。\n\n",
    "\u3000--正--\u3000\n正解です！",
    "--正--\n正解です！\n  heißt  ",
    "\n--誤--\n正解は b) gehen です。",
]
RAW_ANSWERS = ["  a\t", "b) Die", "\u3000Danke\u3000", "heißt", " c "]


class WholeChallengeTest(QuizTestCase):
    def setUp(self):
        super().setUp()
        self.fake.script(*challenge_replies(RAW_QUESTIONS, RAW_GRADINGS))
        self.result = self.play(challenge_input("2", RAW_ANSWERS, "n"))

    def test_screen_is_exact(self):
        shown_questions = [q.strip(" \n") for q in RAW_QUESTIONS]
        shown_gradings = [g.strip(" \n\u3000") for g in RAW_GRADINGS]
        expected = (SAVED_KEY_ACCEPTED_LINE + BANNER
                    + challenge_screen(shown_questions, shown_gradings, 3) + FAREWELL_LINE)
        self.assertEnded(self.result, 0)
        self.assertEqual(self.result.stdout_bytes.decode("utf-8"), expected)
        self.assertEqual(self.result.stderr, "")

    def test_requests_are_exact(self):
        self.assertEnded(self.result, 0)
        requests = self.fake.requests
        self.assertEqual([(r.method, r.path) for r in requests],
                         [("GET", "/v1/models")] + [("POST", "/v1/chat/completions")] * 10)
        self.assertEqual(self.fake.pending_replies, 0)
        for i, rec in enumerate(requests[1:]):
            n = i // 2 + 1
            with self.subTest(question=n, grading=bool(i % 2)):
                self.assertEqual(rec.bearer, harness.VALID_KEY)
                self.assertEqual(rec.header("Content-Type"), "application/json")
                if i % 2 == 0:
                    user = rec.messages()[1]["content"] if len(rec.messages()) == 2 else ""
                    prefix = LEVEL_REQUESTS["中級"] + THEME_SEPARATOR
                    self.assertTrue(user.startswith(prefix), user)
                    self.assertIn(user[len(prefix):], THEMES)
                    model, system = QUESTION_MODEL, QUESTION_SYSTEM_MESSAGE
                else:
                    user = grading_prompt(RAW_QUESTIONS[n - 1].strip(" \n"),
                                          RAW_ANSWERS[n - 1].strip())
                    model, system = GRADING_MODEL, GRADING_SYSTEM_MESSAGE
                self.assertEqual(rec.json, {"model": model, "messages": [
                    {"role": "system", "content": system}, {"role": "user", "content": user}]})

    def test_one_connection_for_the_whole_run(self):
        self.assertEnded(self.result, 0)
        self.assertEqual(self.fake.connections_accepted, 1)
        self.assertEqual({r.connection_id for r in self.fake.requests}, {1})


if __name__ == "__main__":
    unittest.main()
