"""The READMEs: the two commands first, the Japanese one linked from the top, every program text
that the Japanese one quotes exactly as the program (or `make run`) writes it, the first-start
commands doing what they say, and the service guides giving the same lines in both languages."""

import os
import re
import stat
import subprocess
import unittest

import fake_openai
import harness
import program_texts

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)


def read(name):
    with open(os.path.join(SOURCE_DIR, name), encoding="utf-8") as f:
        return f.read()


def makefile_texts():
    """What the Makefile's recipes and the install script that they run echo."""
    recipes = read("Makefile") + read("scripts/install-deps")
    return set(re.findall(r"^[^#\n]*\becho '([^']*)'", recipes, re.MULTILINE))


def code_blocks(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def service_guides(text):
    """{heading: the settings lines} of each guide with an OPENAI_BASE_URL line."""
    guides = {}
    sections = re.findall(r"^### ([^\n]*)\n(.*?)(?=^#)", text + "#", re.MULTILINE | re.DOTALL)
    for heading, body in sections:
        for block in code_blocks(body):
            if block.startswith("OPENAI_BASE_URL="):
                guides[heading] = block.splitlines()
    return guides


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
        known |= makefile_texts()
        quoted = [q for q in re.findall(r"「([^」]*)」", text) if q not in headings]
        self.assertGreater(len(quoted), 5)
        for q in quoted:
            self.assertIn(q, known)
        self.assertIn(program_texts.KEY_PROMPT, text)

    def test_both_readmes_name_the_licence(self):
        self.assertIn("Copyright (c) 2026 the Klevarin authors", read("LICENSE"))
        for name in ("README.md", "README.ja.md"):
            with self.subTest(name):
                self.assertIn("MIT", read(name))
                self.assertIn("(LICENSE)", read(name))

    def test_service_guides_give_the_same_lines_in_both_languages(self):
        english = service_guides(read("README.md"))
        japanese = service_guides(read("README.ja.md"))
        self.assertEqual(len(english), 9, english)
        self.assertEqual(sorted(english.values()), sorted(japanese.values()))
        names = ["OPENAI_BASE_URL", "KLEVARIN_QUESTION_MODEL", "KLEVARIN_GRADING_MODEL"]
        for lines in english.values():
            self.assertEqual([line.split("=")[0] for line in lines], names)


class FirstStartCommandsTest(harness.KlevarinTestCase):
    """The commands that README.ja.md gives to set the models before the first start."""

    def commands(self):
        blocks = [b for b in code_blocks(read("README.ja.md")) if "KLEVARIN_QUESTION_MODEL=" in b
                  and b.startswith("mkdir")]
        self.assertEqual(len(blocks), 1, blocks)
        return blocks[0]

    def run_commands(self):
        done = subprocess.run(["sh", "-e"], input=self.commands(), text=True, capture_output=True,
                              env=harness.minimal_env(self.home), timeout=30)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))

    def test_commands_make_a_private_settings_file_that_the_program_uses(self):
        path = self.settings_path()
        # The second time the file holds a key on a last line without a line end, which the new
        # lines must not run into.
        for before in (None, "# mine\nOPENAI_API_KEY=%s" % harness.VALID_KEY):
            with self.subTest(before=before):
                if before is not None:
                    self.write_settings(before, mode=0o644)
                    os.chmod(os.path.dirname(path), 0o755)
                self.run_commands()
                self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        models = dict(re.findall(r"(KLEVARIN_\w+_MODEL)=(\S+)", self.commands()))
        self.assertEqual(len(models), 2, models)
        self.fake.responder = fake_openai.DemoQuiz(seed=7)
        stdin = "\n".join(["1", "a", "b", "Danke", "c", "b", "n"]) + "\n"
        result = self.run_piped(stdin)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(result.stdout.startswith(program_texts.SAVED_KEY_ACCEPTED), result)
        used = [r.json["model"] for r in self.fake.chat_requests()]
        self.assertEqual(used, [models["KLEVARIN_QUESTION_MODEL"],
                                models["KLEVARIN_GRADING_MODEL"]] * 5)

if __name__ == "__main__":
    unittest.main()
