"""Failing chat requests: which are retried and how long the program waits, what the player
is told when the quiz cannot go on, and replies without a text."""

import unittest

import harness
from fake_openai import reply_drop, reply_error, reply_json, reply_raw, reply_text
from program_texts import (ANSWER_PROMPT, CHECK_BASE_URL, DETAIL_OPENING, DROPPED, ERROR_PREFIX,
                           FORBIDDEN, KEY_REFUSED_BY_SERVICE, LEVEL_PROMPT, LOCAL_SERVICE, QUOTA,
                           RATE_LIMIT, REFUSED_REQUEST, REPLY_UNREADABLE, REPLY_WITHOUT_TEXT,
                           SERVER_ERROR, TRY_LATER)
from quiz_helpers import (ANSWERS, BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, FAREWELL_LINE,
                          LEVEL_MENU_LINES, QUESTIONS, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          challenge_input, challenge_replies, challenge_screen,
                          question_heading_line)

# What the screen shows up to the first question.
UP_TO_QUESTION_1 = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                    + question_heading_line(1))


def local_service(fake):
    """How the messages name the fake."""
    return LOCAL_SERVICE % fake.port


def error_line(message, detail=None):
    """The stderr line for a message and the service's own words, shown last as detail."""
    return ERROR_PREFIX + message + ("" if detail is None else DETAIL_OPENING + detail) + "\n"


NO_WAIT = {"retry-after-ms": "0"}


class ChatFailureTest(QuizTestCase):
    def text(self, message, **values):
        """A message above as it names this test's fake."""
        return message % dict(s=local_service(self.fake), **values)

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
        self.assertEqual(result.stderr, error_line(self.text(SERVER_ERROR, status=500), message))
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
        self.assertEqual(result.stderr, error_line(
            self.text(KEY_REFUSED_BY_SERVICE, path=self.settings_path()),
            "Incorrect API key provided: ***. You can find your API key at "
            "https://platform.openai.com/account/api-keys. (***)"))
        self.assertNotIn(key, result.stdout + result.stderr)

    def test_errors_not_retried(self):
        # Japanese explanation and advice first, the service's words last; no advice to wait
        # where waiting cannot help.
        cases = [
            (reply_error(400, "Invalid \x1b[31mmodel\x1b[0m"),
             (REFUSED_REQUEST, 400), "Invalid \ufffd[31mmodel\ufffd[0m"),
            (reply_error(422, "Unprocessable."), (REFUSED_REQUEST, 422), "Unprocessable."),
            (reply_raw("", status=400), (REFUSED_REQUEST, 400), None),
            (reply_error(403, "Country not supported."), (FORBIDDEN, 403),
             "Country not supported."),
            (reply_error(429, "You exceeded your current quota, please check your plan.",
                         type="insufficient_quota", code="insufficient_quota"), (QUOTA, 429),
             "You exceeded your current quota, please check your plan."),
            (reply_error(500, "Not this time.", headers={"x-should-retry": "false"}),
             (SERVER_ERROR, 500), "Not this time."),
        ]
        for reply, (message, status), detail in cases:
            with self.subTest(status=status, detail=detail):
                line = error_line(self.text(message, status=status), detail)
                before = len(self.fake.chat_requests())
                result = self.play_first_question(reply)
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1)
                self.assertEqual(result.stderr, line)
                self.assertEqual(len(self.fake.chat_requests()) - before, 1)

    def test_rate_limit_is_retried_then_explained(self):
        message = "Rate limit reached for requests."
        result = self.play_first_question(
            *[reply_error(429, message, type="requests", code="rate_limit_exceeded",
                          headers=NO_WAIT)] * 3)
        self.assertEnded(result, 1)
        self.assertEqual(result.stderr, error_line(self.text(RATE_LIMIT), message))
        self.assertEqual(len(self.fake.chat_requests()), 3)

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

    def test_request_on_a_kept_connection_that_closed_is_sent_again_whole(self):
        # The question goes over the key check's kept connection. Closed there without a reply,
        # it is sent again at once over a new connection, its body from the start (libcurl's
        # own try), then twice more after the waits.
        result = self.play_first_question(*[reply_drop()] * 4)
        self.assertEnded(result, 1)
        self.assertTrue(result.stderr.startswith(ERROR_PREFIX + DROPPED), result)
        requests = self.fake.chat_requests()
        self.assertEqual(len(requests), 4)
        self.assertSameRequests(requests)
        self.assertEqual(requests[0].connection_id, self.fake.models_requests()[0].connection_id)
        self.assertEqual(len({r.connection_id for r in requests}), 4)

    def test_reply_without_text(self):
        cases = [
            (reply_raw("<html>Bad gateway</html>", content_type="text/html"), REPLY_UNREADABLE),
            (reply_json(["not", "an", "object"]), REPLY_UNREADABLE),
            (reply_json({"object": "chat.completion"}), REPLY_WITHOUT_TEXT),
            (reply_json({"choices": []}), REPLY_WITHOUT_TEXT),
            (reply_json({"choices": [{"index": 0, "finish_reason": "stop"}]}), REPLY_WITHOUT_TEXT),
            (reply_json({"choices": [{"message": {"role": "assistant", "content": None}}]}),
             REPLY_WITHOUT_TEXT),
        ]
        for reply, message in cases:
            with self.subTest(reply=reply.get("body") or reply.get("json")):
                before = len(self.fake.chat_requests())
                result = self.play_first_question(reply)
                self.assertEnded(result, 1)
                self.assertEqual(result.stdout, UP_TO_QUESTION_1)
                self.assertEqual(result.stderr, error_line(
                    self.text(message) + "\n" + TRY_LATER + "\n" + CHECK_BASE_URL))
                # Words for developers, and 回答, which means the player's own answer.
                for word in ("JSON", "回答"):
                    self.assertNotIn(word, result.stderr)
                self.assertEqual(len(self.fake.chat_requests()) - before, 1)


if __name__ == "__main__":
    unittest.main()
