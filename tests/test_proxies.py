"""Through a proxy, as at a school or a company: every variable libcurl reads (https_proxy,
HTTPS_PROXY, ALL_PROXY, http_proxy for a plain-http server on this machine, NO_PROXY), with and
without a user name and password. The key check decides on the service's own status line, never
on the proxy's answer to CONNECT; the model choice and a whole streamed challenge go through
the same proxy."""

import unittest

import program_texts as texts
from connect_proxy import ConnectProxy
from fake_openai import VALID_KEY, model_entry, reply_sse
from quiz_helpers import (BANNER, CORRECT, END_OF_INPUT_ERROR_LINE, LEVEL_MENU_LINES, QUESTIONS,
                          SAVED_KEY_ACCEPTED_LINE, QuizTestCase, challenge_input,
                          challenge_replies)

NO_PROXY = {"no_proxy": None, "NO_PROXY": None}
# A password with the characters a URL must escape, as the player writes it in the variable.
CREDENTIALS = ("schule", "p@ss:wort")


def escaped_url(proxy):
    return "http://schule:p%%40ss%%3Awort@127.0.0.1:%d" % proxy.port


class ProxyTest(QuizTestCase):

    def start_proxy(self, credentials=None):
        proxy = ConnectProxy(credentials).start()
        self.addCleanup(proxy.stop)
        return proxy

    def test_the_key_check_through_each_proxy_variable(self):
        for variable in ("https_proxy", "HTTPS_PROXY", "ALL_PROXY"):
            for credentials in (None, ("schule", "geheim")):
                with self.subTest(variable=variable, credentials=credentials is not None):
                    self.fake = self.start_fake()
                    proxy = self.start_proxy(credentials)
                    url = proxy.url if credentials is None else proxy.url_with_credentials
                    result = self.play("", **{variable: url, **NO_PROXY})
                    self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED_LINE + BANNER
                                     + LEVEL_MENU_LINES + texts.LEVEL_PROMPT)
                    self.assertEqual(result.stderr, END_OF_INPUT_ERROR_LINE)
                    self.assertEqual(proxy.tunnels, ["127.0.0.1:%d" % self.fake.port])
                    self.assertEqual(len(self.fake.models_requests()), 1)

    def test_a_typed_key_through_a_proxy_is_checked_and_saved(self):
        proxy = self.start_proxy(CREDENTIALS)
        result = self.play(VALID_KEY + "\n", OPENAI_API_KEY=None,
                           https_proxy=escaped_url(proxy),
                           **NO_PROXY)
        self.assertTrue(result.stdout.startswith(texts.KEY_PROMPT + texts.KEY_SAVED + "\n"),
                        result.stdout)
        self.assertEqual(self.read_settings(), "OPENAI_API_KEY=%s\n" % VALID_KEY)
        self.assertEqual(proxy.refused, 0)

    def test_a_proxy_that_wants_a_password_and_gets_none(self):
        proxy = self.start_proxy(CREDENTIALS)
        result = self.play("", https_proxy=proxy.url, **NO_PROXY)
        self.assertEqual(result.stdout, texts.SAVED_KEY_REFUSED + "\n" + texts.KEY_PROMPT)
        self.assertIn(texts.PROXY_AUTH, result.stderr)
        self.assertGreater(proxy.refused, 0)
        self.assertEqual(proxy.tunnels, [])
        self.assertEqual(self.fake.requests, [])

    def test_no_proxy_passes_the_proxy_by(self):
        proxy = self.start_proxy()
        for name in ("no_proxy", "NO_PROXY"):
            with self.subTest(name):
                self.fake = self.start_fake()
                result = self.play("", https_proxy=proxy.url, **{**NO_PROXY, name: "127.0.0.1"})
                self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED_LINE), result.stdout)
                self.assertEqual(len(self.fake.models_requests()), 1)
        self.assertEqual(proxy.tunnels, [])

    def test_http_proxy_for_a_plain_http_server_on_this_machine(self):
        self.fake = self.start_fake(tls=False)
        proxy = self.start_proxy()
        result = self.play("", OPENAI_BASE_URL=self.fake.base_url, http_proxy=proxy.url,
                           **NO_PROXY)
        self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED_LINE), result.stdout)
        self.assertEqual(proxy.plain_requests, ["GET %s/models" % self.fake.base_url])

    def test_a_model_choice_through_a_proxy(self):
        # The refused model, the list and the chosen model's requests all pass the proxy.
        self.fake.offer_models(model_entry("gpt-4.1-mini"), model_entry("gpt-4o-mini"))
        self.fake.script(*challenge_replies(QUESTIONS, [CORRECT] * 5))
        proxy = self.start_proxy(CREDENTIALS)
        result = self.play(challenge_input("1", ["1"] + ["a"] * 5, "n"),
                           https_proxy=escaped_url(proxy),
                           **NO_PROXY)
        self.assertEnded(result, 0)
        self.assertEqual(result.stderr, "")
        self.assertEqual([r.json["model"] for r in self.fake.chat_requests()],
                         ["gpt-4", "gpt-4.1-mini", "gpt-3.5-turbo"] + ["gpt-4.1-mini"] * 9)
        self.assertEqual(len(self.fake.models_requests()), 2)  # the key check, the list
        self.assertGreaterEqual(len(proxy.tunnels), 1)
        self.assertEqual(proxy.refused, 0)

    def test_a_whole_streamed_challenge_through_a_proxy(self):
        proxy = self.start_proxy(CREDENTIALS)
        self.fake.script(*[reply_sse(*[text[:5], text[5:]])
                           for text in challenge_replies(QUESTIONS, [CORRECT] * 5)])
        env = self.env(OPENAI_API_KEY=VALID_KEY, **NO_PROXY,
                       HTTPS_PROXY=escaped_url(proxy))
        s = self.spawn(env=env)
        s.expect(texts.LEVEL_PROMPT)
        s.sendline("1")
        for n in range(5):
            s.expect(QUESTIONS[n] + "\n" + texts.ANSWER_PROMPT)
            s.sendline("a")
            s.expect(CORRECT)
        s.expect(texts.REPLAY_PROMPT)
        s.sendline("n")
        s.expect(texts.FAREWELL)
        self.assertEqual(s.expect_exit(), 0)
        self.assertEqual([r.json.get("stream") for r in self.fake.chat_requests()], [True] * 10)
        self.assertEqual(proxy.refused, 0)
        self.assertGreaterEqual(len(proxy.tunnels), 1)


if __name__ == "__main__":
    unittest.main()
