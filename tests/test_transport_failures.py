"""Requests that get no HTTP answer: each kind of failure explained in Japanese with its own
advice, for a chat request (the program ends) and for the key check (the refusal on stdout
stays as it is, and one line on stderr says why the key could not be checked)."""

import os
import re
import socket
import unittest

from fake_openai import reply_drop, reply_error, reply_large
from harness import OTHER_KEY, VALID_KEY
from program_texts import (END_OF_INPUT, ERROR_PREFIX, KEY_PROMPT, KEY_REFUSED, LEVEL_PROMPT,
                           SAVED_KEY_REFUSED)
from quiz_helpers import (BANNER, LEVEL_MENU_LINES, SAVED_KEY_ACCEPTED_LINE, QuizTestCase,
                          question_heading_line)

# A label past 63 bytes is refused by the resolver itself, so no query leaves the machine;
# .invalid never resolves anyway.
UNRESOLVABLE_HOST = "x" * 64 + ".invalid"

SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"

CHECK_FAILED = "APIキーを確認できませんでした。キー自体は正しい可能性があります。"
END_OF_INPUT_LINE = ERROR_PREFIX + END_OF_INPUT + "\n"

# The start of each kind's explanation, for a server at 127.0.0.1.
RESOLVE = "ホスト名「%s」から接続先のアドレスを調べられませんでした（名前解決の失敗）。" % UNRESOLVABLE_HOST
CONNECT = "「127.0.0.1」に接続できませんでした（接続が拒否されたか、相手に届きません）。"
CERTIFICATE = "「127.0.0.1」のサーバー証明書を検証できませんでした。"
PROXY = "プロキシを経由して「127.0.0.1」に接続できませんでした。"
DROPPED = "「127.0.0.1」には接続できましたが、応答をすべて受け取る前に接続が切れました。"
TIMEOUT = "「127.0.0.1」からの応答が時間内に届きませんでした。"

# What each message names for the player to act on.
ADVICE = {RESOLVE: "OPENAI_BASE_URL", CONNECT: "OPENAI_BASE_URL", CERTIFICATE: "SSL_CERT_FILE",
          PROXY: "HTTPS_PROXY", DROPPED: "もう一度お試しください", TIMEOUT: "ネットワーク接続"}


def closed_port():
    """A 127.0.0.1 port nobody listens on (bound and released again)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message_pattern(start):
    """One whole message: the explanation, its advice, and libcurl's wording as the detail."""
    return re.escape(start) + r"[^\n]*?。\n詳細: [^\n]+"


class TransportFailureTest(QuizTestCase):
    secrets = (VALID_KEY, OTHER_KEY)

    def other_ca(self):
        """CA certificates that did not sign the fake's certificate: the system's own."""
        if not os.path.exists(SYSTEM_CA_FILE):
            self.skipTest("no system CA file at " + SYSTEM_CA_FILE)
        return SYSTEM_CA_FILE

    def run_checked(self, stdin_text, env, timeout=20):
        result = self.run_piped(stdin_text, env, timeout)
        for key in self.secrets:
            self.assertNotIn(key, result.stdout + result.stderr, "the key was shown")
        self.assertNotIn("::", result.stderr)
        return result

    def test_key_check_says_why_it_got_no_answer(self):
        closed = "127.0.0.1:%d" % closed_port()
        cases = [
            ("unresolvable host", RESOLVE, {"OPENAI_BASE_URL": "https://%s/v1" % UNRESOLVABLE_HOST}, None),
            ("refused port", CONNECT, {"OPENAI_BASE_URL": "https://%s/v1" % closed}, None),
            ("certificate from another CA", CERTIFICATE, {"SSL_CERT_FILE": self.other_ca()}, None),
            ("proxy not listening", PROXY, {"https_proxy": "http://" + closed, "no_proxy": None,
                                            "NO_PROXY": None}, None),
            ("no reply", DROPPED, {}, reply_drop()),
            ("reply cut short", DROPPED, {}, reply_large(1000, cut_after=10)),
        ]
        for name, start, overrides, models_reply in cases:
            for saved in (False, True):
                with self.subTest(name, saved_key=saved):
                    self.fake = self.start_fake()
                    if models_reply is not None:
                        self.fake.script_models(models_reply, models_reply)
                    env = {"OPENAI_BASE_URL": self.fake.base_url, **overrides,
                           "OPENAI_API_KEY": VALID_KEY if saved else None}
                    result = self.run_checked(OTHER_KEY + "\n", self.env(**env))
                    # stdout stays byte for byte as for any refusal.
                    self.assertEqual(result.stdout, (SAVED_KEY_REFUSED + "\n" if saved else "")
                                     + KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
                    # One line for each check, the saved key's and the typed key's.
                    line = re.escape(CHECK_FAILED) + message_pattern(start) + "\n"
                    self.assertRegex(result.stderr, "^" + line * (2 if saved else 1)
                                     + re.escape(END_OF_INPUT_LINE) + "$")
                    self.assertIn(ADVICE[start], result.stderr)

    def test_key_check_that_timed_out(self):
        slow = self.start_fake(models_delay=8)
        result = self.run_checked(OTHER_KEY + "\n", self.env(OPENAI_BASE_URL=slow.base_url))
        self.assertEqual(result.stdout, KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertRegex(result.stderr, "^" + re.escape(CHECK_FAILED) + message_pattern(TIMEOUT)
                         + "\n" + re.escape(END_OF_INPUT_LINE) + "$")

    def test_key_check_with_an_answer(self):
        # A refusal of the key itself needs no word more; an error of the service says that the
        # key was not judged. stdout stays as for any refusal.
        service_error = ("接続先のサービス（127.0.0.1:%d）がエラーで応答したため（HTTP %d）、"
                         + CHECK_FAILED + "\n")
        cases = [
            (reply_error(401, "Incorrect API key provided"), None),
            (reply_error(403, "Country not supported"), None),
            (reply_error(503, "overloaded", type="server_error"), 503),
            (reply_error(429, "Rate limit reached", headers={"Retry-After": "0"}), 429),
            (reply_error(500, "The server had an error", type="server_error"), 500),
            (reply_error(404, "Not found"), 404),
        ]
        for reply, status in cases:
            with self.subTest(reply["status"]):
                self.fake = self.start_fake()
                self.fake.script_models(reply)
                result = self.run_checked(VALID_KEY + "\n" + OTHER_KEY + "\n", self.env())
                self.assertEqual(result.stdout, (KEY_PROMPT + KEY_REFUSED + "\n") * 2 + KEY_PROMPT)
                line = "" if status is None else service_error % (self.fake.port, status)
                self.assertEqual(result.stderr, line + END_OF_INPUT_LINE)
                self.assertNotIn("OpenAI", result.stderr)

    def test_chat_request_dropped(self):
        up_to_question = (SAVED_KEY_ACCEPTED_LINE + BANNER + LEVEL_MENU_LINES + LEVEL_PROMPT
                          + question_heading_line(1))
        for name, reply in [("no reply", reply_drop()),
                            ("reply cut short", reply_large(100000, cut_after=1000))]:
            with self.subTest(name):
                self.fake = self.start_fake()
                # Every attempt the chat client may make, twice: libcurl itself tries again
                # once when a reused connection closes before any reply.
                self.fake.script(*[reply] * 6)
                result = self.run_checked("1\n", self.env(OPENAI_API_KEY=VALID_KEY))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, up_to_question)
                self.assertRegex(result.stderr,
                                 "^" + re.escape(ERROR_PREFIX) + message_pattern(DROPPED) + "\n$")
                self.assertNotIn("接続できませんでした", result.stderr)


if __name__ == "__main__":
    unittest.main()
