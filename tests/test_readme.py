"""The READMEs: the two commands first, the Japanese one linked from the top, and every
program text that the Japanese one quotes exactly as the program writes it."""

import os
import re
import unittest

import harness
import program_texts

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)


def read(name):
    with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
        return f.read()


class ReadmeTest(unittest.TestCase):

    def test_starts_with_the_two_commands_then_links_the_japanese_readme(self):
        text = read("README.md")
        block = re.match(r"# Klevarin\n\n```sh\n(.*?)```\n\n(.*)\n", text, re.DOTALL)
        self.assertIsNotNone(block, text[:200])
        commands = [line.split("#")[0].strip() for line in block.group(1).splitlines()]
        self.assertEqual(commands, ["make run", "make test"])
        self.assertIn("(README.ja.md)", block.group(2))
        self.assertIn("(README.md)", read("README.ja.md"))

    def test_japanese_readme_quotes_program_texts_exactly(self):
        text = read("README.ja.md")
        headings = set(re.findall(r"^#+ (.*)$", text, re.MULTILINE))
        known = {v for v in vars(program_texts).values() if isinstance(v, str)}
        quoted = [q for q in re.findall(r"「([^」]*)」", text) if q not in headings]
        self.assertGreater(len(quoted), 5)
        for q in quoted:
            self.assertIn(q, known)
        self.assertIn(program_texts.KEY_PROMPT, text)


if __name__ == "__main__":
    unittest.main()
