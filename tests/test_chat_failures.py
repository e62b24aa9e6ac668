"""Failing chat requests: which are retried and how long the program waits, what the player
is told when the quiz cannot go on, and replies without a text."""

import unittest

import harness
from fake_openai import reply_drop, reply_error, reply_json, reply_raw, reply_text
from program_texts import ANSWER_PROMPT, ERROR_PREFIX, LEVEL_PROMPT
from quiz_helpers import (ANSWERS, BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          LEVEL_MENU_LINES, QUESTIONS, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          challenge_input, challenge_replies, challenge_screen,
                          question_heading_line)

# What the screen shows up to the first question.
UP_TO_QUESTION_1 = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                    + question_heading_line(1))

# The chat client's errors (src/chat_client.cpp), written to stderr after the prefix.
API_ERROR = ERROR_PREFIX + "OpenAI API がエラーを返しました（HTTP %s）。%s\n"
ADVICE_401 = "APIキーが正しいか、無効になっていないか確認してください。"
ADVICE_403 = "このAPIキーでモデルを利用できるか（権限・地域）を確認してください。"
ADVICE_404 = "モデル名と OPENAI_BASE_URL の設定を確認してください。"
ADVICE_5XX = "サービス側の障害の可能性があります。しばらくしてからもう一度お試しください。"
ADVICE_OTHER = "しばらくしてからもう一度お試しください。"
UNREADABLE = ERROR_PREFIX + "OpenAI API の応答を読み取れませんでした（%s）。\n"

NO_WAIT = {"retry-after-ms": "0"}


class ChatFailureTest(QuizTestCase):
    def play_first_question(self, *replies):
        """Plays up to the first question's answer prompt, where the input ends."""
        self.fake.script(*replies)
        return self.play("1\n")

    def gaps(self):
        times = [r.time for r in self.fake.chat_requests()]
        return [b - a for a, b in zip(times, times[1:])]

    def assertSameRequests(self, requests):
        self.assertEqual(len({r.body for r in requests}), 1, "a retry changed the request")

    def test_server_error_three_times(self):
        message = "The server had an error while processing your request."
        result = self.play_first_question(*[reply_error(500, message, type="server_error")] * 3)
        self.assertEnded(result, 1)
        self.assertEqual(result.stdout, UP_TO_QUESTION_1)
        self.assertEqual(result.stderr, API_ERROR % ("500: " + message, ADVICE_5XX))
        self.assertEqual(len(self.fake.chat_requests()), 3)
        self.assertSameRequests(self.fake.chat_requests())
        first, second = self.gaps()  # 0.5 s and 1 s, less up to a quarter
        self.assertGreaterEqual(first, 0.37)
        self.assertGreaterEqual(second, 0.74)
        self.assertLess(first, 3)
        self.assertLess(second, 4)

    def test_refused_key_is_not_retried_and_never_shown(self):
        key = harness.VALID_KEY
        message = ("Incorrect API key provided: %s. You can find your API key at "
                   "https://platform.openai.com/account/api-keys. (%s)" % (key, key))
        result = self.play_first_question(reply_error(401, message, code="invalid_api_key"))
        self.assertEnded(result, 1)
        self.assertEqual(len(self.fake.chat_requests()), 1)
        self.assertEqual(result.stderr, API_ERROR % (
            "401: Incorrect API key provided: ***. You can find your API key at "
            "https://platform.openai.com/account/api-keys. (***)", ADVICE_401))
        self.assertNotIn(key, result.stdout + result.stderr)

    def test_errors_not_retried(self):
        cases = [
            (reply_error(400, "Invalid \x1b[31mmodel\x1b[0m"),
             "400: Invalid \ufffd[31mmodel\ufffd[0m", ADVICE_OTHER),
            (reply_error(403, "Country not supported."), "403: Country not supported.", ADVICE_403),
            (reply_raw("", status=404), "404", ADVICE_404),
            (reply_error(500, "Not this time.", headers={"x-should-retry": "false"}),
             "500: Not this time.", ADVICE_5XX),
        ]
        for reply, status_and_message, advice in cases:
            with self.subTest(status_and_message):
                before = len(self.fake.chat_requests())
                result = self.play_first_question(reply)
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1)
                self.assertEqual(result.stderr, API_ERROR % (status_and_message, advice))
                self.assertEqual(len(self.fake.chat_requests()) - before, 1)

    def test_retry_after_seconds(self):
        result = self.play_first_question(
            reply_error(429, "Rate limit reached.", headers={"Retry-After": "1"}),
            reply_text("Frage"))
        # The quiz went on to the answer prompt.
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        self.assertEqual(result.stdout, UP_TO_QUESTION_1 + "Frage\n" + ANSWER_PROMPT)
        (gap,) = self.gaps()
        self.assertGreaterEqual(gap, 0.9)
        self.assertLess(gap, 3)

    def test_retry_after_too_long_is_ignored(self):
        result = self.play_first_question(
            reply_error(503, "Overloaded.", headers={"Retry-After": "120"}), reply_text("Frage"))
        self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
        (gap,) = self.gaps()
        self.assertGreaterEqual(gap, 0.37)  # the usual first wait
        self.assertLess(gap, 5)

    def test_failures_that_may_pass_are_retried(self):
        failures = [
            ("408", reply_error(408, "Request timed out.", headers=NO_WAIT)),
            ("409", reply_error(409, "Conflict.", headers=NO_WAIT)),
            ("429", reply_error(429, "Rate limit reached.", headers=NO_WAIT)),
            ("500", reply_error(500, "Server error.", headers=NO_WAIT)),
            ("502", reply_raw("<html>Bad gateway</html>", status=502, headers=NO_WAIT,
                              content_type="text/html")),
            ("dropped connection", reply_drop()),
            ("400 with x-should-retry", reply_error(400, "Try again.",
                                                    headers={"x-should-retry": "true", **NO_WAIT})),
        ]
        # One failure before each of the first requests of a challenge, which then goes on.
        replies = []
        for i, reply in enumerate(challenge_replies(QUESTIONS, [CORRECT] * 5)):
            if i < len(failures):
                replies.append(failures[i][1])
            replies.append(reply)
        self.fake.script(*replies)
        result = self.play(challenge_input("1", ANSWERS, "n"))
        self.assertEnded(result, 0)
        self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                         + challenge_screen(QUESTIONS, [CORRECT] * 5, 5) + FAREWELL_LINE)
        requests = self.fake.chat_requests()
        self.assertEqual(len(requests), 10 + len(failures))
        for i, (name, _) in enumerate(failures):
            with self.subTest(name):
                self.assertSameRequests(requests[2 * i:2 * i + 2])

    def test_reply_without_text(self):
        cases = [
            (reply_raw("<html>Bad gateway</html>", content_type="text/html"), "JSON ではありません"),
            (reply_json(["not", "an", "object"]), "JSON ではありません"),
            (reply_json({"object": "chat.completion"}), "回答の候補がありません"),
            (reply_json({"choices": []}), "回答の候補がありません"),
            (reply_json({"choices": [{"index": 0, "finish_reason": "stop"}]}), "回答のテキストがありません"),
            (reply_json({"choices": [{"message": {"role": "assistant", "content": None}}]}),
             "回答のテキストがありません"),
        ]
        for reply, reason in cases:
            with self.subTest(reply=reply.get("body") or reply.get("json")):
                before = len(self.fake.chat_requests())
                result = self.play_first_question(reply)
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1)
                self.assertEqual(result.stderr, UNREADABLE % reason)
                self.assertEqual(len(self.fake.chat_requests()) - before, 1)


if __name__ == "__main__":
    unittest.main()
