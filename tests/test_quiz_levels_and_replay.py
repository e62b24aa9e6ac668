"""The level menu, playing again, and the end of input at each quiz prompt."""

import unittest

from program_texts import (ANSWER_PROMPT, LEVEL_PROMPT, LEVEL_REQUESTS, REPLAY_PROMPT, THEMES,
                           THEME_SEPARATOR)
from quiz_helpers import (ANSWERS, BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          LEVEL_MENU_LINES, QUESTIONS, SAVED_KEY_ACCEPTED_LINE, WRONG,
                          QuizTestCase, challenge_input, challenge_replies, challenge_screen,
                          question_heading_line)

# What the player types at the level prompt, and the level it picks.
LEVEL_CASES = [
    ("2", "中級"),
    (" 3 ", "上級"),
    ("\u30003", "上級"),          # ideographic space is stripped
    ("2\u00a0", "中級"),          # so is a no-break space
    ("", "初級"),
    ("4", "初級"),
    ("\uff13", "初級"),           # full-width ３
    ("zwei", "初級"),
    ("2\u200b", "初級"),          # a zero-width space is not white space
]


class LevelTest(QuizTestCase):
    def test_level_choice(self):
        for typed, level in LEVEL_CASES:
            with self.subTest(typed=typed, level=level):
                before = len(self.fake.chat_requests())
                self.fake.script("Frage")
                # The first question request shows the level; the input then ends.
                result = self.play(typed + "\n")
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES
                                 + LEVEL_PROMPT + question_heading_line(1) + "Frage\n"
                                 + ANSWER_PROMPT)
                (request,) = self.fake.chat_requests()[before:]
                user = self.user_message(request)
                prefix = LEVEL_REQUESTS[level] + THEME_SEPARATOR
                self.assertTrue(user.startswith(prefix), user)
                self.assertIn(user[len(prefix):], THEMES)


class ReplayTest(QuizTestCase):
    def test_each_yes_plays_again(self):
        # Each challenge asks the same questions (no duplicates across challenges) and ends
        # with a different score.
        yes_answers = ["y", "Y", " yes ", "YES", "はい"]
        typed_levels = ["2", "3", "1", "3", "2", "1"]
        counts = [5, 4, 3, 2, 1, 0]
        gradings = {c: [WRONG] * (5 - c) + [CORRECT] * c for c in counts}
        for c in counts:
            self.fake.script(*challenge_replies(QUESTIONS, gradings[c]))
        stdin = "".join(challenge_input(level, ANSWERS, yes)
                        for level, yes in zip(typed_levels, yes_answers + ["n"]))
        result = self.play(stdin)
        self.assertEnded(result, 0)
        self.assertEqual(len(self.fake.chat_requests()), 10 * len(counts))

        self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED_LINE + BANNER), result)
        shown_after_banner = result.stdout[len(SAVED_KEY_ACCEPTED_LINE + BANNER):]
        challenges = shown_after_banner.split(LEVEL_MENU_LINES)[1:]
        self.assertEqual(len(challenges), len(counts), result)
        for n, (c, shown) in enumerate(zip(counts, challenges)):
            with self.subTest(after=yes_answers[n - 1] if n else None, correct=c):
                self.assertEqual(LEVEL_MENU_LINES + shown,
                                 challenge_screen(QUESTIONS, gradings[c], c)
                                 + (FAREWELL_LINE if n == len(counts) - 1 else ""))
        # The level is asked anew each time.
        names = {"1": "初級", "2": "中級", "3": "上級"}
        levels = [self.user_message(r).split("レベル")[0] for r in self.question_requests()]
        self.assertEqual(levels, [names[typed] for typed in typed_levels for _ in range(5)])
        themes = {self.user_message(r).split(THEME_SEPARATOR)[-1] for r in self.question_requests()}
        self.assertLessEqual(themes, set(THEMES))
        self.assertGreater(len(themes), 1, "every question had the same theme")

    def test_anything_else_says_goodbye(self):
        for typed in ["n", "", "no", "いいえ", "\uff59"]:  # the last is a full-width ｙ
            with self.subTest(typed=typed):
                self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
                result = self.play(challenge_input("1", ANSWERS, typed))
                self.assertEnded(result, 0)
                self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                                 + challenge_screen(QUESTIONS, [CORRECT] * 5, 5) + FAREWELL_LINE)
                self.assertEqual(self.fake.pending_replies, 0)


class EndOfInputTest(QuizTestCase):
    def check_ended(self, result, last_prompt, times_asked=1):
        self.assertEnded(result, 1)
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        self.assertTrue(result.stdout.endswith(last_prompt), result)
        self.assertEqual(result.stdout.count(last_prompt), times_asked, result)
        self.assertNotIn(FAREWELL_LINE, result.stdout)

    def test_at_level_prompt(self):
        result = self.play("")
        self.check_ended(result, LEVEL_PROMPT)
        self.assertEqual(self.fake.chat_requests(), [])

    def test_at_answer_prompt(self):
        self.fake.script("Frage 1", CORRECT, "Frage 2")
        result = self.play("1\na\n")
        self.check_ended(result, ANSWER_PROMPT, times_asked=2)
        self.assertIn(question_heading_line(2) + "Frage 2\n" + ANSWER_PROMPT, result.stdout)
        self.assertEqual(len(self.fake.chat_requests()), 3)  # no grading of a missing answer

    def test_at_replay_prompt(self):
        self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
        result = self.play(challenge_input("1", ANSWERS))
        self.check_ended(result, REPLAY_PROMPT)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, [CORRECT] * 5, 5))


if __name__ == "__main__":
    unittest.main()
