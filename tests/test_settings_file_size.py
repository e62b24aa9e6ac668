"""The settings file's bounds: a file of more than 4 MiB, or one that assigns more than 10,000
names, is a file the program cannot read, at start and at a save, and the message says its size
and the bound; a save that would make the file larger than that is refused, the file left as it
was. A file at the bound, of many lines or of one long value, is read and saved in a small
multiple of its size (peak memory from the child's own resource usage, release build only).
"""

import os
import unittest

from fake_openai import reply_text
from harness import VALID_KEY
from program_texts import (ANSWER_PROMPT, COULD_NOT_READ, COULD_NOT_WRITE, ERROR_PREFIX,
                           KEY_NOT_SAVED, KEY_PROMPT, KEY_SAVED, LOCAL_SERVICE, REMOVE_LINES,
                           SAVED_KEY_ACCEPTED, TOO_LARGE_FILE, TOO_LARGE_TO_SAVE, TOO_MANY_NAMES)
from test_key_store import KeyStoreTestCase
from test_large_replies import MiB, is_sanitized, run_measured

BOUND = 4 * MiB
MAX_NAMES = 10000
KEY_LINE = "OPENAI_API_KEY=%s\n" % VALID_KEY
# What reading a settings file at the bound, and saving into it, may take on top of a run with a
# small one, per byte of the file: its text, a value parsed out of it, the environment's copy of
# that value and, at a save, the new text.
MAX_GROWTH_PER_BYTE = 4


def grouped(number):
    """A number as the messages show it, 4,194,305."""
    return "{:,}".format(number)


def ordinary_lines(size, names=1000):
    """Lines as a player writes them, `names` names assigned over and over, exactly size bytes
    (the last line a comment that pads it)."""
    lines, total = [], 0
    for n in range(size):
        line = "KLEVARIN_NOTE_%d=an ordinary value of a setting, number %d\n" % (n % names, n)
        if total + len(line) >= size:
            break
        lines.append(line)
        total += len(line)
    return "".join(lines) + "#" * (size - total - 1) + "\n"


def tiny_lines(size):
    return "A=1\n" * (size // 4) + "#" * (size % 4 - 1) + "\n" * (size % 4 > 0)


def one_long_value(size, quote=""):
    opening = "NOTES=" + quote
    return opening + "x" * (size - len(opening) - len(quote) - 1) + quote + "\n"


class BoundTest(KeyStoreTestCase):
    def assertNotRead(self, result, *reason):
        path = self.settings_path()
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, ERROR_PREFIX + "\n".join(
            [COULD_NOT_READ % path, *reason, REMOVE_LINES]) + "\n")
        self.assertEqual(self.fake.requests, [])

    def not_saved(self):
        return KEY_NOT_SAVED % (LOCAL_SERVICE % self.fake.port)

    def test_a_file_past_the_bound_is_not_read(self):
        # The larger one is sparse: the size decides before anything is read.
        for name, size in [("a byte past the bound", BOUND + 1), ("100 MB", 100 * 1000 * 1000)]:
            with self.subTest(name):
                self.fresh_fake()
                path = self.write_settings(KEY_LINE + ordinary_lines(BOUND + 1 - len(KEY_LINE)))
                os.truncate(path, size)
                self.assertNotRead(self.run_key(), TOO_LARGE_FILE % grouped(size))
                self.assertEqual(os.path.getsize(path), size)

    def test_a_file_of_more_names_than_the_bound_is_not_read(self):
        # The key's line is one of the names; a name assigned again counts once.
        names = "".join("N%d=\n" % n for n in range(MAX_NAMES - 1)) + "N0=again\n"
        self.write_settings(KEY_LINE + names)
        result = self.run_key()
        self.assertTrue(result.stdout.startswith(SAVED_KEY_ACCEPTED + "\n"), result)
        self.fresh_fake()
        self.write_settings(KEY_LINE + names + "ONE_MORE=1\n")
        self.assertNotRead(self.run_key(), TOO_MANY_NAMES)

    def test_a_save_past_the_bound_leaves_the_file_as_it_was(self):
        path = self.settings_path()
        # A key's line that takes the file to the bound is saved, and read at the next start.
        filler = ordinary_lines(BOUND - len(KEY_LINE))
        self.write_settings(filler)
        result = self.run_key(VALID_KEY + "\n")
        self.assertEqual(self.key_part(result), KEY_PROMPT + KEY_SAVED + "\n")
        self.assertEqual(self.read_settings(), filler + KEY_LINE)
        self.assertEqual(self.key_part(self.run_key()), SAVED_KEY_ACCEPTED + "\n")
        # One byte more is not saved.
        self.fresh_fake()
        filler = ordinary_lines(BOUND - len(KEY_LINE) + 1)
        self.write_settings(filler)
        result = self.run_key(VALID_KEY + "\n")
        self.assertEqual(result.returncode, 1, result)
        self.assertEqual(result.stderr, ERROR_PREFIX + "\n".join(
            [self.not_saved(), COULD_NOT_WRITE % path, TOO_LARGE_TO_SAVE % grouped(BOUND + 1),
             REMOVE_LINES]) + "\n")
        self.assertEqual(self.read_settings(), filler)
        self.assertEqual(os.listdir(os.path.dirname(path)), [".env"])
        # A file that grew past the bound after the start is not read at the save.
        self.fresh_fake()
        self.write_settings("A=1\n")
        s = self.spawn()
        s.expect(KEY_PROMPT)
        grown = "A=1\n" + ordinary_lines(BOUND - 3)
        with open(path, "w") as f:
            f.write(grown)
        s.sendline(VALID_KEY)
        self.assertEqual(s.expect_exit(), 1, s.text)
        self.assertIn(self.not_saved() + "\n" + COULD_NOT_READ % path + "\n"
                      + TOO_LARGE_FILE % grouped(BOUND + 1), s.text)
        self.assertNotIn(KEY_SAVED, s.text)
        self.assertEqual(self.read_settings(), grown)


class SmallMemoryTest(KeyStoreTestCase):
    """Peak memory while the settings file is read and saved, in the release build only."""

    def setUp(self):
        super().setUp()
        if is_sanitized(self.binary):
            self.skipTest("the resident size of a sanitizer build is the sanitizer's")

    def run_to_the_question(self, settings, stdin_text):
        """With these settings, the input up to the first question and then its end; returns
        (result, peak bytes)."""
        self.fresh_fake().script(reply_text("Frage"))
        if settings is not None:
            self.write_settings(settings)
        result, peak = run_measured([self.binary], stdin_text, self.env())
        self.assertTrue(result.stdout.endswith("Frage\n" + ANSWER_PROMPT), result)
        return result, peak

    def assertGrowthBounded(self, peak, baseline):
        self.assertLess(peak - baseline, MAX_GROWTH_PER_BYTE * BOUND,
                        "peak %.1f MiB against %.1f MiB with a small file, %.1f times its size"
                        % (peak / MiB, baseline / MiB, (peak - baseline) / BOUND))

    def test_a_file_at_the_bound_is_read_in_a_small_multiple_of_its_size(self):
        _, baseline = self.run_to_the_question(KEY_LINE, "1\n")
        room = BOUND - len(KEY_LINE)
        for name, filler in [("many ordinary lines", ordinary_lines(room)),
                             ("many distinct names", ordinary_lines(room, MAX_NAMES - 1)),
                             ("many tiny lines", tiny_lines(room)),
                             ("one long value", one_long_value(room)),
                             ("one long quoted value", one_long_value(room, "'")),
                             ("one long double-quoted value", one_long_value(room, '"'))]:
            with self.subTest(name):
                self.assertEqual(len(filler), room)
                _, peak = self.run_to_the_question(KEY_LINE + filler, "1\n")
                self.assertGrowthBounded(peak, baseline)

    def test_a_key_is_saved_into_a_file_at_the_bound_in_a_small_multiple_of_its_size(self):
        typed = VALID_KEY + "\n1\n"
        _, baseline = self.run_to_the_question("A=1\n", typed)
        room = BOUND - len(KEY_LINE)
        for name, filler in [("many ordinary lines", ordinary_lines(room)),
                             ("one long value", one_long_value(room))]:
            with self.subTest(name):
                result, peak = self.run_to_the_question(filler, typed)
                self.assertIn(KEY_SAVED, result.stdout)
                self.assertEqual(self.read_settings(), filler + KEY_LINE)
                self.assertGrowthBounded(peak, baseline)

    def test_a_file_far_past_the_bound_is_refused_before_it_is_read(self):
        _, baseline = self.run_to_the_question(KEY_LINE, "1\n")
        path = self.write_settings(KEY_LINE)
        os.truncate(path, 100 * 1000 * 1000)
        result, peak = run_measured([self.binary], "1\n", self.env())
        self.assertEqual(result.returncode, 1, result)
        self.assertIn(TOO_LARGE_FILE % grouped(100 * 1000 * 1000), result.stderr)
        self.assertLess(peak, baseline, "peak %.1f MiB" % (peak / MiB))


if __name__ == "__main__":
    unittest.main()
