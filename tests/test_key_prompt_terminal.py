"""The key prompt on a terminal: the key is typed blind, and echo comes back however the
prompt ends (a line, end of input, Ctrl-C, SIGTERM)."""

import os
import signal
import termios
import threading
import unittest

import harness
from fake_openai import MODELS_JSON, held, reply_json
from harness import VALID_KEY

from program_texts import (BANNER_RULE, END_OF_INPUT, KEY_MALFORMED, KEY_PROMPT, KEY_SAVED,
                           LEVEL_PROMPT, LEVEL_REQUESTS, SAVED_KEY_REFUSED)

MALFORMED_KEY = "sk-Proj-secret_value-1"  # typed, never to be shown either


class KeyPromptTerminalTest(harness.KlevarinTestCase):
    def at_key_prompt(self, **env):
        s = self.spawn(env=self.env(**env))
        s.expect(KEY_PROMPT)
        s.wait_for_echo(False)
        return s

    def assertNothingSecretShown(self, s):
        for secret in (VALID_KEY, MALFORMED_KEY, "secret"):
            self.assertNotIn(secret, s.text)
            self.assertNotIn(secret.encode(), s.raw)

    def test_key_is_typed_blind_and_echo_returns_after_the_line(self):
        looked = threading.Event()  # the check stays open until echo has been looked at
        self.addCleanup(looked.set)
        self.fake.script_models(held(reply_json(MODELS_JSON), looked))
        s = self.at_key_prompt()
        s.sendline(MALFORMED_KEY)
        s.expect("\n" + KEY_MALFORMED + "\n" + KEY_PROMPT)
        s.wait_for_echo(False)
        s.sendline(VALID_KEY)
        s.expect("\n")
        self.assertEqual(self.fake.wait_for_requests(1, timeout=5), True)
        self.assertTrue(s.is_echo_on(), "echo still off while the key is being checked")
        looked.set()
        s.expect(KEY_SAVED + "\n")
        s.expect(BANNER_RULE)
        s.expect(LEVEL_PROMPT)
        self.assertIn(KEY_PROMPT + "\n" + KEY_MALFORMED + "\n" + KEY_PROMPT + "\n" + KEY_SAVED + "\n",
                      s.text)
        self.assertNothingSecretShown(s)

    def test_saved_key_refused_then_prompt_hides_input(self):
        s = self.spawn(env=self.env(OPENAI_API_KEY=harness.OTHER_KEY))
        s.expect(SAVED_KEY_REFUSED + "\n" + KEY_PROMPT)
        s.wait_for_echo(False)
        s.sendline(VALID_KEY)
        s.expect("\n" + KEY_SAVED + "\n")
        s.expect(LEVEL_PROMPT)
        self.assertNothingSecretShown(s)
        self.assertNotIn(harness.OTHER_KEY, s.text)

    def test_what_is_typed_after_the_key_is_kept_for_the_next_prompt(self):
        # A paste of the key and the level at once. In canonical mode the program reads the key
        # line alone and the level waits in the terminal; in non-canonical mode (a terminal
        # left so) one read takes both, and the level waits in the program's own buffer.
        for canonical in (True, False):
            with self.subTest(canonical=canonical):
                if os.path.exists(self.settings_path()):
                    os.remove(self.settings_path())  # the key saved by the case before
                self.fake = self.start_fake()
                self.fake.script("問題1\na) mein\nb) meine")
                s = self.at_key_prompt()
                if not canonical:
                    attrs = termios.tcgetattr(s.fd)
                    attrs[3] &= ~termios.ICANON
                    termios.tcsetattr(s.fd, termios.TCSANOW, attrs)
                s.send(VALID_KEY + "\r2\r")
                s.expect(KEY_SAVED)
                self.assertTrue(self.fake.wait_for_requests(2), "no question was asked")
                request = self.fake.chat_requests()[0].messages()[-1]["content"]
                self.assertTrue(request.startswith(LEVEL_REQUESTS["中級"]), request)
                self.assertNothingSecretShown(s)
                s.close()

    def test_end_of_input_at_the_key_prompt(self):
        s = self.at_key_prompt()
        s.send_eof()
        s.expect(END_OF_INPUT)
        self.assertEqual(s.expect_exit(), 1)
        self.assertEqual(s.text.count(KEY_PROMPT), 1, s.text)
        self.assertNotIn("Traceback", s.text)
        self.assertTrue(s.is_echo_on(), "echo left off after end of input")

    def test_signals_at_the_key_prompt_restore_echo(self):
        kill = {"Ctrl-C": lambda s: s.send_control("c"),
                "SIGTERM": lambda s: os.kill(s.pid, signal.SIGTERM)}
        for name, signum in [("Ctrl-C", signal.SIGINT), ("SIGTERM", signal.SIGTERM)]:
            with self.subTest(name):
                s = self.at_key_prompt()
                s.send(VALID_KEY[:10])  # half typed
                # A signal that overtook the typed characters would find them arriving after
                # echo is back on.
                s.wait_for_input_taken()
                kill[name](s)
                self.assertEqual(s.expect_exit(), -signum)
                self.assertTrue(s.is_echo_on(), "echo left off after %s" % name)
                self.assertNothingSecretShown(s)
                self.assertNotIn(VALID_KEY[:10], s.text)
                self.assertEqual(self.read_settings(), "")
                s.close()


if __name__ == "__main__":
    unittest.main()
