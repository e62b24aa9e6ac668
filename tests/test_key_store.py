"""The API key: where it is looked up, how it is checked, asked for and saved (stdin a pipe).

Each run ends by running out of input, at the key prompt or later; `key_part` is what the
program wrote up to its banner.
"""

import os
import re
import stat
import time
import unittest

import harness
from fake_openai import MODELS_JSON, reply_drop, reply_error, reply_json, reply_raw
from harness import OTHER_KEY, VALID_KEY, other_key

from key_helpers import BANNER, JAPANESE, QUESTION
from program_texts import (ANSWER_PROMPT, COULD_NOT_MAKE_FOLDER, END_OF_INPUT, KEY_MALFORMED,
                           KEY_NOT_SAVED, KEY_PROMPT, KEY_REFUSED, KEY_SAVED, KIND_FILE,
                           LOCAL_SERVICE, NOT_A_FOLDER, QUOTED_PATH, SAVED_KEY_ACCEPTED,
                           SAVED_KEY_REFUSED, VANISHED)


def key_lines(data):
    """The OPENAI_API_KEY assignments of a settings file's bytes, as (line, value)."""
    found = []
    for line in data.splitlines(keepends=True):
        m = re.fullmatch(rb"(?:export\s+)?OPENAI_API_KEY=(['\"]?)(.*)\1\r?\n?", line)
        if m:
            found.append((line, m.group(2).decode()))
    return found


class KeyStoreTestCase(harness.KlevarinTestCase):
    # Every key a test uses; none may ever be shown.
    secrets = (VALID_KEY, OTHER_KEY, "sk-old-Key1", "sk-old-Key2") + tuple(other_key(n) for n in range(1, 6))

    def run_key(self, stdin_text=None, env=None, timeout=10):
        result = self.run_piped(stdin_text, env, timeout)
        for key in self.secrets:
            self.assertNotIn(key, result.stdout, "the key was shown on stdout\n%s" % result)
            self.assertNotIn(key, result.stderr, "the key was shown on stderr\n%s" % result)
        self.assertNotIn("Traceback", result.stderr, result)
        self.assertNotIn("terminate called", result.stderr, result)
        return result

    @staticmethod
    def key_part(result):
        """What the program wrote before its banner (all of stdout if no banner)."""
        return result.stdout.split(BANNER, 1)[0]

    def fresh_fake(self, **kwargs):
        """Replaces the test's fake by a new one, for the next case of a table."""
        self.fake = self.start_fake(**kwargs)
        self.addCleanup(self._check_fake, self.fake)
        return self.fake

    def bearers(self):
        return [r.bearer for r in self.fake.models_requests()]

    def assertSavedKey(self, key):
        with open(self.settings_path(), "rb") as f:
            data = f.read()
        self.assertEqual([v for _, v in key_lines(data)], [key], data)
        self.assertEqual(stat.S_IMODE(os.stat(self.settings_path()).st_mode), 0o600)

    def assertEndedAtKeyPrompt(self, result, prompt=KEY_PROMPT):
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(END_OF_INPUT, result.stderr, result)
        self.assertTrue(result.stdout.endswith(prompt), result)
        self.assertNotIn(BANNER, result.stdout, result)


class FirstStartTest(KeyStoreTestCase):
    def test_typed_key_is_checked_saved_and_then_the_banner_shows(self):
        self.fake.script(QUESTION)
        result = self.run_key(VALID_KEY + "\n1\n")
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
        self.assertIn(BANNER, result.stdout)
        self.assertTrue(result.stdout.endswith(ANSWER_PROMPT), result)
        self.assertEqual(result.returncode, 1)  # input ended at the answer prompt

        (check,) = self.fake.models_requests()
        self.assertEqual((check.method, check.path), ("GET", "/v1/models"))
        self.assertEqual(check.header("Authorization"), "Bearer " + VALID_KEY)
        self.assertEqual(self.fake.chat_requests()[0].header("Authorization"), "Bearer " + VALID_KEY)
        self.assertSavedKey(VALID_KEY)

    def test_settings_are_created_empty_and_private(self):
        result = self.run_key()
        self.assertEndedAtKeyPrompt(result)
        self.assertEqual(self.read_settings(), "")
        self.assertEqual(stat.S_IMODE(os.stat(self.settings_path()).st_mode), 0o600)
        config_dir = os.path.dirname(self.settings_path())
        self.assertEqual(stat.S_IMODE(os.stat(config_dir).st_mode), 0o700)

    def test_existing_directory_keeps_its_mode(self):
        config_dir = os.path.dirname(self.settings_path())
        os.makedirs(config_dir)
        os.chmod(config_dir, 0o751)
        self.run_key(VALID_KEY + "\n")
        self.assertEqual(stat.S_IMODE(os.stat(config_dir).st_mode), 0o751)
        self.assertSavedKey(VALID_KEY)

    def test_end_of_input_at_the_key_prompt(self):
        for name, stdin_text, shown in [
                ("no input", None, KEY_PROMPT),
                ("after a malformed key", "sk-nope\n",
                 KEY_PROMPT + KEY_MALFORMED + "\n" + KEY_PROMPT),
                ("after a refused key", OTHER_KEY + "\n",
                 KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)]:
            with self.subTest(name):
                result = self.run_key(stdin_text)
                self.assertEqual(result.stdout, shown)
                self.assertEndedAtKeyPrompt(result)


class TypedKeyTest(KeyStoreTestCase):
    def test_form_is_checked_before_any_request(self):
        malformed = ["", "   ", "sk-", "sk-proj", "sk-proj-", "sk--abc", "sk-Proj-abc",
                     "sk-pr0j-abc", "SK-proj-abc", "xsk-proj-abc", "sk_proj-abc",
                     "sk-proj-ab c", "sk-proj-abc!", "sk-proj-abcé", "sk-proj-abc.def",
                     VALID_KEY + "\u200b"]
        well_formed = ["sk-a-b", "sk-abc-_", "sk-abc--", "sk-abc-def-GHI_09", other_key(1)]
        lines = malformed + well_formed + [VALID_KEY]
        result = self.run_key("".join(line + "\n" for line in lines))
        expected = (KEY_PROMPT + KEY_MALFORMED + "\n") * len(malformed) \
            + (KEY_PROMPT + KEY_REFUSED + "\n") * len(well_formed) + KEY_PROMPT + KEY_SAVED + "\n"
        self.assertEqual(self.key_part(result), expected)
        self.assertEqual(self.bearers(), well_formed + [VALID_KEY])
        self.assertSavedKey(VALID_KEY)

    def test_typed_line_is_stripped(self):
        spaces = ["\u3000", " \t", "\x0b\x0c", "\x1c\x1d\x1e\x1f", "\x85\xa0", "\u1680\u2000\u2003\u200a",
                  "\u2028\u2029", "\u202f\u205f"]
        lines = ["%s%s%s" % (s, other_key(i + 1), s) for i, s in enumerate(spaces[:5])]
        lines += ["".join(spaces) + VALID_KEY + "\u3000\u3000\r"]  # CR LF line end too
        self.fake.script(QUESTION)
        result = self.run_key("".join(line + "\n" for line in lines) + "1\n")
        self.assertEqual(self.key_part(result),
                         (KEY_PROMPT + KEY_REFUSED + "\n") * 5 + KEY_PROMPT + KEY_SAVED + "\n")
        self.assertEqual(self.bearers(), [other_key(i + 1) for i in range(5)] + [VALID_KEY])
        self.assertSavedKey(VALID_KEY)
        self.assertEqual(self.fake.chat_requests()[0].bearer, VALID_KEY)

    def test_last_line_without_line_end_is_a_key(self):
        result = self.run_key(VALID_KEY)
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
        self.assertSavedKey(VALID_KEY)

    def test_only_status_200_accepts(self):
        refusals = [reply_drop(), reply_json(MODELS_JSON, status=201), reply_raw(b"", status=204),
                    reply_error(401, "Incorrect API key provided"), reply_error(403, "forbidden"),
                    reply_error(429, "Rate limit reached", headers={"Retry-After": "0"}),
                    reply_error(500, "The server had an error", type="server_error"),
                    reply_error(503, "overloaded", type="server_error"),
                    reply_raw(b"<html>", status=502, content_type="text/html")]
        self.fake.script_models(*refusals)
        result = self.run_key((VALID_KEY + "\n") * (len(refusals) + 1))
        self.assertEqual(self.key_part(result), (KEY_PROMPT + KEY_REFUSED + "\n") * len(refusals)
                         + KEY_PROMPT + KEY_SAVED + "\n")
        self.assertEqual(len(self.fake.models_requests()), len(refusals) + 1)

    def test_unreachable_service_is_a_refusal(self):
        url = "http://127.0.0.1:%d/v1" % harness.refusing_port(self)
        result = self.run_key(VALID_KEY + "\n", env=self.env(OPENAI_BASE_URL=url,
                                                            OPENAI_API_KEY=OTHER_KEY))
        self.assertEqual(self.key_part(result),
                         SAVED_KEY_REFUSED + "\n" + KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertEndedAtKeyPrompt(result)
        self.assertEqual(self.read_settings(), "")

    def test_slow_service_is_a_refusal_within_five_seconds(self):
        slow = self.start_fake(models_delay=8)
        start = time.monotonic()
        result = self.run_key(VALID_KEY + "\n", env=self.env(OPENAI_BASE_URL=slow.base_url), timeout=15)
        elapsed = time.monotonic() - start
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertEndedAtKeyPrompt(result)
        self.assertEqual(len(slow.models_requests()), 1)
        self.assertLess(elapsed, 7.0, "the key check waited %.1fs" % elapsed)
        self.assertEqual(self.read_settings(), "")


class SavedKeyTest(KeyStoreTestCase):
    def test_saved_key_accepted(self):
        for source in ("file", "environment"):
            with self.subTest(source):
                self.fresh_fake()
                self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY if source == "file" else "")
                env = self.env(OPENAI_API_KEY=VALID_KEY if source == "environment" else None)
                self.fake.script(QUESTION)
                result = self.run_key("1\n", env=env)
                self.assertEqual(self.key_part(result), SAVED_KEY_ACCEPTED + "\n")
                self.assertTrue(result.stdout.endswith(ANSWER_PROMPT), result)
                self.assertEqual(self.bearers(), [VALID_KEY])  # checked once
                self.assertEqual(self.fake.chat_requests()[0].bearer, VALID_KEY)
                # A key from the environment is not written to the file.
                self.assertEqual(self.read_settings(),
                                 "OPENAI_API_KEY=%s\n" % VALID_KEY if source == "file" else "")

    def test_environment_wins_over_the_file(self):
        self.write_settings("OPENAI_API_KEY=%s\n" % OTHER_KEY)
        result = self.run_key(env=self.env(OPENAI_API_KEY=VALID_KEY))
        self.assertEqual(self.key_part(result), SAVED_KEY_ACCEPTED + "\n")
        self.assertEqual(self.bearers(), [VALID_KEY])
        self.assertEqual(self.read_settings(), "OPENAI_API_KEY=%s\n" % OTHER_KEY)

        self.fresh_fake()
        self.write_settings("OPENAI_API_KEY=%s\n" % VALID_KEY)
        result = self.run_key(env=self.env(OPENAI_API_KEY=OTHER_KEY))
        self.assertEqual(self.key_part(result), SAVED_KEY_REFUSED + "\n" + KEY_PROMPT)
        self.assertEqual(self.bearers(), [OTHER_KEY])

    def test_saved_key_refused_then_typed_key_replaces_it(self):
        self.write_settings("OPENAI_API_KEY=%s\n" % OTHER_KEY)
        self.fake.script(QUESTION)
        result = self.run_key("sk-x\n%s\n1\n" % VALID_KEY)
        self.assertEqual(self.key_part(result), SAVED_KEY_REFUSED + "\n" + KEY_PROMPT + KEY_MALFORMED
                         + "\n" + KEY_PROMPT + KEY_SAVED + "\n")
        self.assertEqual(self.bearers(), [OTHER_KEY, VALID_KEY])
        self.assertSavedKey(VALID_KEY)
        self.assertEqual(self.fake.chat_requests()[0].bearer, VALID_KEY)

    def test_absent_empty_or_malformed_saved_key_is_not_checked(self):
        cases = [
            ("no assignment", "OTHER=1\n", None),
            ("empty in the file", "OPENAI_API_KEY=\n", None),
            ("empty in the environment", "", ""),
            ("malformed", "OPENAI_API_KEY=sk-Proj-abc\n", None),
            ("leading space kept", "OPENAI_API_KEY=' %s'\n" % VALID_KEY, None),
            ("trailing space kept", "", VALID_KEY + " "),
            ("line end kept", "", VALID_KEY + "\n"),
        ]
        for name, settings, env_key in cases:
            with self.subTest(name):
                self.fresh_fake()
                self.write_settings(settings)
                result = self.run_key(env=self.env(OPENAI_API_KEY=env_key))
                self.assertEqual(result.stdout, KEY_PROMPT)
                self.assertEndedAtKeyPrompt(result)
                self.assertEqual(self.fake.requests, [])


class SettingsFileTest(KeyStoreTestCase):
    # Other lines must survive a save byte for byte: comments, export, CR LF, quotes, no last
    # line end.  Both old keys are well formed and refused.
    BEFORE = (b"# klevarin\n"
              b"export EDITOR=vi\n"
              b"OPENAI_API_KEY=sk-old-Key1\n"
              b"WINDOWS=crlf\r\n"
              b"  # indented comment \n"
              b"OPENAI_API_KEY='sk-old-Key2'\n"
              b"\n"
              b"QUOTED=\"a b # c\"\n"
              b"LAST='no line end'")

    def check_saved(self, path):
        with open(path, "rb") as f:
            after = f.read()
        before = self.BEFORE.splitlines(keepends=True)
        lines = after.splitlines(keepends=True)
        self.assertEqual([v for _, v in key_lines(after)], [VALID_KEY], after)
        self.assertEqual(len(lines), len(before) - 1, after)
        self.assertTrue(lines[2].endswith(b"\n"), after)
        self.assertEqual(lines[:2] + lines[3:], before[:2] + before[3:5] + before[6:], after)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def save_and_restart(self):
        result = self.run_key(VALID_KEY + "\n")
        self.assertEqual(self.key_part(result),
                         SAVED_KEY_REFUSED + "\n" + KEY_PROMPT + KEY_SAVED + "\n")
        result = self.run_key()
        self.assertEqual(self.key_part(result), SAVED_KEY_ACCEPTED + "\n")

    def test_save_replaces_first_assignment_and_keeps_other_lines(self):
        path = self.write_settings("", mode=0o644)
        with open(path, "wb") as f:
            f.write(self.BEFORE)
        self.save_and_restart()
        self.check_saved(path)
        self.assertEqual(os.listdir(os.path.dirname(path)), [".env"])  # no temporary files left

    def test_settings_file_that_is_a_link_stays_a_link(self):
        for name, target in [("relative", "../../dotfiles/klevarin.env"),
                             ("absolute", os.path.join(self.home, "dotfiles", "klevarin.env"))]:
            with self.subTest(name):
                real = os.path.join(self.home, "dotfiles", "klevarin.env")
                os.makedirs(os.path.dirname(real), exist_ok=True)
                with open(real, "wb") as f:
                    f.write(self.BEFORE)
                link = self.settings_path()
                os.makedirs(os.path.dirname(link), exist_ok=True)
                if os.path.lexists(link):
                    os.unlink(link)
                os.symlink(target, link)
                self.fresh_fake()
                self.save_and_restart()
                self.assertTrue(os.path.islink(link))
                self.assertEqual(os.readlink(link), target)
                self.check_saved(real)

    def test_file_deleted_after_the_start_is_not_replaced_by_the_key_alone(self):
        # An editor that saves by deleting and writing anew, caught in between: a file of the key
        # alone would lose every other line, and a lost OPENAI_BASE_URL line sends the key to the
        # default service next time.
        path = self.write_settings("OPENAI_API_KEY=sk-old-Key1\nEDITOR=vi\n")
        s = self.spawn()
        s.expect(KEY_PROMPT)
        os.unlink(path)
        s.sendline(VALID_KEY)
        self.assertEqual(s.expect_exit(), 1, s.text)
        self.assertIn(KEY_NOT_SAVED % (LOCAL_SERVICE % self.fake.port), s.text)
        self.assertIn(VANISHED.split("」")[1], s.text)
        self.assertNotIn(KEY_SAVED, s.text)
        self.assertNotIn(VALID_KEY, s.text)
        self.assertEqual(os.listdir(os.path.dirname(path)), [])


class SettingsErrorTest(KeyStoreTestCase):
    def assertSettingsError(self, result, path):
        self.assertEqual(result.returncode, 1, result)
        self.assertNotIn(KEY_PROMPT, result.stdout, result)
        self.assertIn(path, result.stderr, result)
        self.assertRegex(result.stderr, JAPANESE, result)
        self.assertEqual(self.fake.requests, [])

    def test_config_directory_cannot_be_made(self):
        for blocker in (".config", ".config/myapp"):
            with self.subTest(blocker):
                path = os.path.join(self.home, blocker)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write("not a directory\n")
                result = self.run_key(VALID_KEY + "\n", env=self.env(OPENAI_API_KEY=VALID_KEY))
                self.assertSettingsError(result, QUOTED_PATH % path)
                self.assertIn(COULD_NOT_MAKE_FOLDER % path + "\n" + NOT_A_FOLDER % KIND_FILE + "\n",
                              result.stderr)
                os.unlink(path)


if __name__ == "__main__":
    unittest.main()
