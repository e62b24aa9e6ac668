"""The installed program: the manual page, `cmake --install` and the Debian package.

The build directory is the one holding $KLEVARIN_BIN.  Nothing is written outside
temporary directories; the package is made with `cpack -G DEB -B <tmp>` as `make package`
makes it, but into a directory of its own.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import fake_openai
import harness
from program_texts import FAREWELL, FINAL_RESULT, KEY_PROMPT, KEY_SAVED

BUILD_DIR = os.path.dirname(harness.KLEVARIN_BIN)
SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)
MANUAL = os.path.join(SOURCE_DIR, "doc", "klevarin.1")

# The final result line up to the count of correct answers.
FINAL_RESULT_START = FINAL_RESULT.split("%d")[0].lstrip("\n")
FAREWELL_LINE = FAREWELL + "\n"

is_build_dir = os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake"))


def run(argv, cwd=None, env=None, timeout=120):
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def render_manual(path):
    """The page as `man` shows it, 80 columns wide, with groff's warnings turned on."""
    env = harness.minimal_env(tempfile.gettempdir(), MANWIDTH=80)
    return run(["man", "--warnings", "-l", path], env=env, timeout=60)


class InstalledProgramCase(harness.KlevarinTestCase):

    def assert_plays_whole_challenge(self, binary):
        """First start through pipes: key typed, level 1, five answers, no replay."""
        self.fake.responder = fake_openai.DemoQuiz(seed=7)
        answers = ["a", "b", "Danke", "c", "b"]
        stdin = "\n".join([harness.VALID_KEY, "1", *answers, "n"]) + "\n"
        result = harness.run_piped([binary], stdin, self.env(), timeout=60)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(result.stdout.startswith(KEY_PROMPT + KEY_SAVED + "\n"), result)
        self.assertIn(FINAL_RESULT_START, result.stdout)
        self.assertTrue(result.stdout.endswith(FAREWELL_LINE), result)
        self.assertEqual(result.stderr, "")
        self.assertEqual(len(self.fake.chat_requests()), 10)
        self.assertIn("OPENAI_API_KEY=" + harness.VALID_KEY, self.read_settings())


@unittest.skipUnless(shutil.which("man"), "man is not installed")
class ManualPageTest(unittest.TestCase):

    def test_renders_in_japanese(self):
        status, out, err = render_manual(MANUAL)
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")  # no troff warnings
        lines = out.splitlines()
        for heading in ("名前", "書式", "説明", "ファイル", "環境変数", "終了ステータス"):
            with self.subTest(heading=heading):
                self.assertIn(heading, lines)  # a heading is a line of its own
        for name in ("~/.config/myapp/.env", "OPENAI_API_KEY", "OPENAI_BASE_URL", "SSL_CERT_FILE"):
            with self.subTest(name=name):
                self.assertIn(name, out)


@unittest.skipUnless(is_build_dir, "%s is not a CMake build directory" % BUILD_DIR)
class CMakeInstallTest(InstalledProgramCase):

    def test_install_into_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        status, out, err = run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
        self.assertEqual(status, 0, out + err)
        binary = os.path.join(prefix, "bin", "klevarin")
        self.assertTrue(os.access(binary, os.X_OK), out)
        with open(os.path.join(prefix, "share", "man", "man1", "klevarin.1"), encoding="utf-8") as f, \
                open(MANUAL, encoding="utf-8") as g:
            self.assertEqual(f.read(), g.read())
        self.assert_plays_whole_challenge(binary)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg"),
                     "cpack or dpkg is not installed")
@unittest.skipUnless(is_build_dir, "%s is not a CMake build directory" % BUILD_DIR)
class DebianPackageTest(InstalledProgramCase):
    """One package, made once for the class in a temporary directory."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="klevarin-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.before = {d: set(os.listdir(d)) for d in (SOURCE_DIR, BUILD_DIR)}
        out_dir = os.path.join(cls.work, "out")
        cls.cpack = run(["cpack", "-G", "DEB", "-B", out_dir], cwd=BUILD_DIR, timeout=300)
        debs = [n for n in os.listdir(out_dir) if re.fullmatch(r"klevarin_.*\.deb", n)] \
            if os.path.isdir(out_dir) else []
        cls.deb = os.path.join(out_dir, debs[0]) if len(debs) == 1 else None
        cls.root = os.path.join(cls.work, "root")
        if cls.deb:
            cls.extract = run(["dpkg", "-x", cls.deb, cls.root])

    def setUp(self):
        super().setUp()
        status, out, err = self.cpack
        self.assertEqual(status, 0, "cpack failed:\n" + out + err)
        self.assertIsNotNone(self.deb, "cpack made no single klevarin_*.deb:\n" + out)

    def field(self, name):
        status, out, err = run(["dpkg-deb", "-f", self.deb, name])
        self.assertEqual(status, 0, err)
        return out.strip()

    def test_nothing_lands_in_the_source_or_build_tree(self):
        for d, names in self.before.items():
            with self.subTest(d):
                made = {n for n in set(os.listdir(d)) - names
                        if n == "_CPack_Packages" or n.endswith(".deb")}
                self.assertEqual(made, set())

    def test_depends_on_libraries_and_certificates(self):
        depends = self.field("Depends")
        # "libcurl4 (>= 7.16.2) | foo" -> "libcurl4"; the t64 names are the same libraries.
        names = {re.sub(r"t64$", "", alt.split()[0])
                 for part in depends.split(",") for alt in part.split("|")}
        for package in ("libcurl4", "libedit2", "ca-certificates"):
            with self.subTest(package):
                self.assertIn(package, names, "Depends: " + depends)

    def test_contents(self):
        status, out, err = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(status, 0, err)
        files = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertIn("./usr/bin/klevarin", files)
        self.assertIn("./usr/share/man/man1/klevarin.1", files)
        self.assertEqual(self.field("Package"), "klevarin")
        with open(MANUAL, encoding="utf-8") as f:  # the page names the packaged version
            self.assertIn('"klevarin %s"' % self.field("Version"), f.read())

    def test_extracted_program_plays_whole_challenge(self):
        status, out, err = self.extract
        self.assertEqual(status, 0, err)
        self.assert_plays_whole_challenge(os.path.join(self.root, "usr", "bin", "klevarin"))


if __name__ == "__main__":
    unittest.main()
