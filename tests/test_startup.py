"""Start-up: the settings file's variables, the base URL and its certificate, the key, the
banner and the level menu, in that order (stdin a pipe)."""

import os
import subprocess
import unittest

import harness
from harness import OTHER_KEY, VALID_KEY

from key_helpers import BANNER, JAPANESE, LEVEL_MENU_LINES
from program_texts import (ANSWER_PROMPT, END_OF_INPUT, KEY_PROMPT, KEY_REFUSED, KEY_SAVED,
                           LEVEL_PROMPT, SAVED_KEY_ACCEPTED, SAVED_KEY_REFUSED)

MENU = LEVEL_MENU_LINES + LEVEL_PROMPT
QUESTION = "「ありがとう」はドイツ語で何と言いますか。\na) Bitte\nb) Danke"


class StartupTestCase(harness.KlevarinTestCase):
    def run_checked(self, stdin_text=None, env=None):
        result = self.run_piped(stdin_text, env, timeout=10)
        for key in (VALID_KEY, OTHER_KEY):
            self.assertNotIn(key, result.stdout + result.stderr, result)
        self.assertNotIn("Traceback", result.stderr, result)
        return result


class BannerTest(StartupTestCase):
    def test_key_then_banner_then_level_menu(self):
        cases = [
            ("saved key", VALID_KEY, None, SAVED_KEY_ACCEPTED + "\n"),
            ("first start", None, VALID_KEY + "\n", KEY_PROMPT + KEY_SAVED + "\n"),
            ("saved key refused", OTHER_KEY, VALID_KEY + "\n",
             SAVED_KEY_REFUSED + "\n" + KEY_PROMPT + KEY_SAVED + "\n"),
        ]
        for name, env_key, stdin_text, key_messages in cases:
            with self.subTest(name):
                self.write_settings("")
                result = self.run_checked(stdin_text, env=self.env(OPENAI_API_KEY=env_key))
                self.assertEqual(result.stdout, key_messages + BANNER + MENU)
                self.assertEqual(result.returncode, 1)  # input ended at the level prompt
                self.assertIn(END_OF_INPUT, result.stderr)
                self.assertEqual(self.fake.chat_requests(), [])


class SettingsVariablesTest(StartupTestCase):
    def test_settings_file_variables_reach_the_program(self):
        closed = "https://127.0.0.1:%d/v1" % harness.refusing_port(self)
        cases = [
            ("base URL from the file", {"OPENAI_BASE_URL": None},
             "OPENAI_BASE_URL=%s\n" % self.fake.base_url),
            ("base URL and CA from the file", {"OPENAI_BASE_URL": None, "SSL_CERT_FILE": None},
             "export OPENAI_BASE_URL=%s\nSSL_CERT_FILE='%s'\n" % (self.fake.base_url, self.certs.ca_cert)),
            ("the environment wins over the file", {}, "OPENAI_BASE_URL=%s\n" % closed),
        ]
        for name, env_overrides, settings in cases:
            with self.subTest(name):
                before = len(self.fake.models_requests())
                self.write_settings(settings + "OPENAI_API_KEY=%s\n" % VALID_KEY)
                result = self.run_checked(env=self.env(**env_overrides))
                self.assertEqual(result.stdout, SAVED_KEY_ACCEPTED + "\n" + BANNER + MENU)
                self.assertEqual(len(self.fake.models_requests()), before + 1)


class BaseUrlTest(StartupTestCase):
    def test_insecure_base_url_ends_the_program_before_the_key(self):
        # Any request would reach this proxy, so "no request" can be seen.
        proxy = self.start_fake(tls=False)
        self.addCleanup(self._check_fake, proxy)
        for url in ("http://api.example.com/v1", "http://localhost.example.com/v1"):
            for where in ("environment", "file"):
                with self.subTest(url=url, where=where):
                    in_env = url if where == "environment" else None
                    self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY
                                        + ("OPENAI_BASE_URL=%s\n" % url if where == "file" else ""))
                    env = self.env(OPENAI_BASE_URL=in_env, http_proxy=proxy.origin,
                                   HTTP_PROXY=proxy.origin, all_proxy=proxy.origin)
                    result = self.run_checked(VALID_KEY + "\n", env=env)
                    self.assertEqual(result.returncode, 1, result)
                    self.assertEqual(result.stdout, "")
                    self.assertIn("OPENAI_BASE_URL", result.stderr)
                    self.assertRegex(result.stderr, JAPANESE)
                    self.assertEqual(proxy.requests, [])
                    self.assertEqual(proxy.connections_accepted, 0)
        self.assertEqual(self.fake.requests, [])

    def test_loopback_http_and_trailing_slash(self):
        plain = self.start_fake(tls=False)
        self.addCleanup(self._check_fake, plain)
        for name, fake, url in [("http on 127.0.0.1", plain, plain.base_url),
                                ("http with trailing slash", plain, plain.base_url + "/"),
                                ("https with trailing slash", self.fake, self.fake.base_url + "/")]:
            with self.subTest(name):
                before = len(fake.requests)
                fake.script(QUESTION)
                result = self.run_checked("1\n", env=self.env(OPENAI_BASE_URL=url, OPENAI_API_KEY=VALID_KEY))
                self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED + "\n" + BANNER), result)
                self.assertTrue(result.stdout.endswith(QUESTION + "\n" + ANSWER_PROMPT), result)
                paths = [(r.method, r.path) for r in fake.requests[before:]]
                self.assertEqual(paths, [("GET", "/v1/models"), ("POST", "/v1/chat/completions")])

    def test_certificate_from_another_authority_is_a_refusal(self):
        other_ca = os.path.join(self.tmp, "other-ca")
        os.mkdir(other_ca)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=another throw-away CA",
                        "-keyout", os.path.join(other_ca, "ca.key"),
                        "-out", os.path.join(other_ca, "ca.pem")],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        env = self.env(SSL_CERT_FILE=os.path.join(other_ca, "ca.pem"), OPENAI_API_KEY=VALID_KEY)
        result = self.run_checked(VALID_KEY + "\n", env=env)
        self.assertEqual(result.stdout,
                         SAVED_KEY_REFUSED + "\n" + KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(self.fake.requests, [])
        self.assertEqual(self.fake.tls_handshakes, 0)


if __name__ == "__main__":
    unittest.main()
