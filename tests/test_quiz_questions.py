"""Questions within a challenge: a question already asked is asked for again, with the same
request, at most three times in all."""

import unittest

from program_texts import grading_prompt
from quiz_helpers import (ANSWERS, BANNER, CORRECT, DUPLICATE_WARNING_LINE, FAREWELL_LINE,
                          SAVED_KEY_ACCEPTED_LINE, QuizTestCase, challenge_input,
                          challenge_screen, question_heading_line)

Q = ["Frage %d: a) ja b) nein" % n for n in range(1, 6)]


class DuplicateQuestionTest(QuizTestCase):
    def play_challenge(self, replies):
        self.fake.script(*replies)
        result = self.play(challenge_input("1", ANSWERS, "n"))
        self.assertEnded(result, 0)
        self.assertEqual(self.fake.pending_replies, 0)
        return result

    def expected_screen(self, shown, warnings):
        """shown: the five questions as shown; warnings: question number -> warnings."""
        screen = challenge_screen(shown, ["--正--\n正解です。"] * 5, 5)
        for n, count in warnings.items():
            heading = question_heading_line(n)
            screen = screen.replace(heading, heading + DUPLICATE_WARNING_LINE * count)
        return SAVED_KEY_ACCEPTED_LINE + BANNER + screen + FAREWELL_LINE

    def request_texts(self):
        return [self.user_message(r) for r in self.question_requests()]

    def test_repeat_of_an_earlier_question_is_asked_again(self):
        # Question 3 first gets question 1 again (after white space is stripped).
        result = self.play_challenge([Q[0], CORRECT, Q[1], CORRECT, "\n  " + Q[0] + " \n", Q[2],
                                      CORRECT, Q[3], CORRECT, Q[4], CORRECT])
        self.assertEqual(result.stdout, self.expected_screen(Q, {3: 1}))
        texts = self.request_texts()
        self.assertEqual(len(texts), 6)
        self.assertEqual(texts[3], texts[2])  # the same request, theme included
        self.assertEqual(len(self.grading_requests()), 5)

    def test_third_repeat_is_shown(self):
        result = self.play_challenge([Q[0], CORRECT, Q[0], Q[0], Q[0], CORRECT,
                                      Q[2], CORRECT, Q[3], CORRECT, Q[4], CORRECT])
        shown = [Q[0], Q[0], Q[2], Q[3], Q[4]]
        self.assertEqual(result.stdout, self.expected_screen(shown, {2: 3}))
        texts = self.request_texts()
        self.assertEqual(len(texts), 7)
        self.assertEqual(texts[1], texts[2])
        self.assertEqual(texts[2], texts[3])
        self.assertEqual(self.user_message(self.grading_requests()[1]),
                         grading_prompt(Q[0], ANSWERS[1]))

    def test_empty_question(self):
        # An empty reply is a question like any other, so a second one is a repeat.
        result = self.play_challenge(["", CORRECT, " \n ", Q[1], CORRECT, Q[2], CORRECT,
                                      Q[3], CORRECT, Q[4], CORRECT])
        shown = [""] + Q[1:]
        self.assertEqual(result.stdout, self.expected_screen(shown, {2: 1}))
        self.assertEqual(self.user_message(self.grading_requests()[0]),
                         grading_prompt("", ANSWERS[0]))
        self.assertEqual(len(self.question_requests()), 6)


if __name__ == "__main__":
    unittest.main()
