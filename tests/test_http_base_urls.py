"""OPENAI_BASE_URL seen from outside: which URLs the program refuses at start (before any key is
read or sent), what it says, and that the loopback spellings it allows do work."""

import re
import unittest

import harness
from harness import VALID_KEY
from program_texts import (BASE_URL_NOT_A_URL, BASE_URL_NOT_LOCAL, BASE_URL_QUERY_OR_FRAGMENT,
                           ERROR_PREFIX, SAVED_KEY_ACCEPTED, WHERE_FROM)


class HttpBaseUrlTest(harness.KlevarinTestCase):
    def run_checked(self, env):
        """Runs with no input: the program ends at its first prompt."""
        result = self.run_piped(None, env, timeout=10)
        self.assertNotIn(VALID_KEY, result.stdout + result.stderr, result)
        return result

    def test_unusable_urls_end_the_program_before_any_request(self):
        # Any request that got out would reach this proxy (plain http) or the fake (https),
        # so "no request" can be seen, and no name is ever looked up by a resolver.
        proxy = self.start_fake(tls=False)
        self.addCleanup(self._check_fake, proxy)
        port = proxy.port
        cases = [
            # Spellings of 127.x that some resolvers read as names, and other hosts.
            ("http://127.0.0.08:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://127.1:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://0x7f.0.0.1:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://2130706433:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://127.0.0.1.:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://localhost.:%d/v1" % port, BASE_URL_NOT_LOCAL),
            ("http://[::ffff:127.0.0.1]:%d/v1" % port, BASE_URL_NOT_LOCAL),
            # A query or fragment would end up inside every request path.
            (self.fake.base_url + "?x=1", BASE_URL_QUERY_OR_FRAGMENT),
            (self.fake.base_url + "#f", BASE_URL_QUERY_OR_FRAGMENT),
            ("http://127.0.0.1:%d/v1?x=1" % port, BASE_URL_QUERY_OR_FRAGMENT),
            ("ftp://127.0.0.1:%d/v1" % port, BASE_URL_NOT_A_URL),
        ]
        for url, reason in cases:
            for where in ("environment", "file"):
                with self.subTest(url=url, where=where):
                    self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY
                                        + ("OPENAI_BASE_URL=%s\n" % url if where == "file" else ""))
                    env = self.env(OPENAI_BASE_URL=url if where == "environment" else None,
                                   http_proxy=proxy.origin, https_proxy=proxy.origin,
                                   all_proxy=proxy.origin, no_proxy=None, NO_PROXY=None)
                    result = self.run_checked(env)
                    self.assertEqual(result.returncode, 1, result)
                    self.assertEqual(result.stdout, "")
                    self.assertRegex(result.stderr, "^" + re.escape(ERROR_PREFIX + reason)
                                     + "(?:\n[^\n]+。)+\n" + re.escape(WHERE_FROM) + "\n$")
        self.assertEqual(proxy.requests, [])
        self.assertEqual(proxy.connections_accepted, 0)
        self.assertEqual(self.fake.requests, [])
        self.assertEqual(self.fake.connections_accepted, 0)

    def test_loopback_names_that_work(self):
        plain = self.start_fake(tls=False)
        self.addCleanup(self._check_fake, plain)
        for host in ("localhost", "LocalHost", "127.0.0.1"):
            with self.subTest(host):
                before = len(plain.models_requests())
                url = "http://%s:%d/v1" % (host, plain.port)
                result = self.run_checked(self.env(OPENAI_BASE_URL=url, OPENAI_API_KEY=VALID_KEY))
                self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED + "\n"), result)
                self.assertEqual(len(plain.models_requests()), before + 1)


if __name__ == "__main__":
    unittest.main()
