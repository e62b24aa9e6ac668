"""The installed program: the manual pages, `cmake --install` and the Debian package.

The build directory is the one holding $KLEVARIN_BIN.  Nothing is written outside
temporary directories; the package is made with `cpack -G DEB -B <tmp>` as `make package`
makes it, but into a directory of its own.  Installation and packaging run under umask 077,
the strictest a builder may have, since installed modes must not depend on it.
"""

import gzip
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unicodedata
import unittest

import fake_openai
import harness
from program_texts import FAREWELL, FINAL_RESULT, KEY_PROMPT, KEY_SAVED

BUILD_DIR = os.path.dirname(harness.KLEVARIN_BIN)
SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)
MANUAL_EN = os.path.join(SOURCE_DIR, "doc", "klevarin.1")
MANUAL_JA = os.path.join(SOURCE_DIR, "doc", "klevarin.ja.1")
CHANGELOG = os.path.join(SOURCE_DIR, "packaging", "changelog")
COPYRIGHT = os.path.join(SOURCE_DIR, "packaging", "copyright")
LICENSE = os.path.join(SOURCE_DIR, "LICENSE")

# The final result line up to the count of correct answers.
FINAL_RESULT_START = FINAL_RESULT.split("%d")[0].lstrip("\n")
FAREWELL_LINE = FAREWELL + "\n"

# What an installation holds, under its prefix, and the mode of each file.
INSTALLED_FILES = {
    "bin/klevarin": 0o755,
    "share/man/man1/klevarin.1.gz": 0o644,
    "share/man/ja/man1/klevarin.1.gz": 0o644,
    "share/doc/klevarin/copyright": 0o644,
    "share/doc/klevarin/changelog.Debian.gz": 0o644,
}
INSTALLED_SOURCES = {
    "share/man/man1/klevarin.1.gz": MANUAL_EN,
    "share/man/ja/man1/klevarin.1.gz": MANUAL_JA,
    "share/doc/klevarin/changelog.Debian.gz": CHANGELOG,
}

# lintian tags that the package may carry, each with the reason.  Any other error or warning
# fails the test.
LINTIAN_ACCEPTED = {
    # Debian wants the first upload to close its "intent to package" bug; this package is
    # built by its developers, not uploaded to Debian, so there is no such bug to close.
    "initial-upload-closes-no-bugs",
}

ENGLISH_HEADINGS = ("NAME", "SYNOPSIS", "DESCRIPTION", "API KEY", "MODELS", "FILES", "ENVIRONMENT",
                    "EXIT STATUS", "EXAMPLES")
JAPANESE_HEADINGS = ("名前", "書式", "説明", "APIキー", "モデル", "ファイル", "環境変数",
                     "終了ステータス", "例")
# Names, URLs and values that both pages must give alike.
_IDENTIFIER = re.compile(r"\b[A-Z]+_[A-Z_]+\b|https?://[A-Za-z0-9./:_-]*[A-Za-z0-9/]"
                         r"|\bgpt-[A-Za-z0-9.-]*[A-Za-z0-9]|\bllama3[A-Za-z0-9.:]*[A-Za-z0-9]"
                         r"|\bsk-local-[a-z]*|/v1/models|\b0[67][04][04]\b|\b127\.0\.0\.0/8")

is_build_dir = os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake"))
is_root = os.geteuid() == 0
NOBODY = 65534  # the unprivileged user that runs an installed copy when the tests run as root


def run(argv, cwd=None, env=None, timeout=120, umask=None):
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, preexec_fn=preexec,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def man_env(**overrides):
    """man's environment: 80 columns, and no LANG unless one is given (as in a container)."""
    overrides.setdefault("LANG", None)
    return harness.minimal_env(tempfile.gettempdir(), MANWIDTH=80, **overrides)


def render(argv, **env):
    """`man` with groff's warnings turned on."""
    return run(["man", "--warnings", *argv], env=man_env(**env), timeout=60)


def display_width(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def identifiers(text):
    return set(_IDENTIFIER.findall(text))


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def manual_summary():
    """What the English page's NAME line says after the program's name."""
    name = re.search(r"^\.SH NAME\nklevarin \\- (.*)$", read_text(MANUAL_EN), re.MULTILINE)
    return name.group(1)


def deb822_paragraphs(text):
    """[{field: value}] of a Debian control-style file; continuation lines keep their first
    space stripped, and a lone "." stands for an empty line."""
    paragraphs = []
    for block in text.strip("\n").split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith(" ") and name:
                fields[name] += "\n" + ("" if line == " ." else line[1:])
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def gzip_header_problems(path):
    """What makes a .gz differ from `gzip -9n` output: a stored name or time stamp."""
    with open(path, "rb") as f:
        header = f.read(10)
    problems = []
    if header[:3] != b"\x1f\x8b\x08":
        problems.append("not gzip")
    elif header[3] & 0x08:
        problems.append("stores the file name")
    elif header[4:8] != b"\0\0\0\0":
        problems.append("stores a time stamp")
    return problems


class InstalledProgramCase(harness.KlevarinTestCase):

    def assert_plays_whole_challenge(self, binary, as_user=None):
        """First start through pipes: key typed, level 1, five answers, no replay."""
        self.fake.responder = fake_openai.DemoQuiz(seed=7)
        argv = [binary]
        if as_user is not None:
            os.chmod(self.tmp, 0o755)  # the CA certificate and the home are below it
            os.chown(self.home, as_user, as_user)
            argv = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups",
                    "--", binary]
        answers = ["a", "b", "Danke", "c", "b"]
        stdin = "\n".join([harness.VALID_KEY, "1", *answers, "n"]) + "\n"
        result = harness.run_piped(argv, stdin, self.env(), timeout=60)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(result.stdout.startswith(KEY_PROMPT + KEY_SAVED + "\n"), result)
        self.assertIn(FINAL_RESULT_START, result.stdout)
        self.assertTrue(result.stdout.endswith(FAREWELL_LINE), result)
        self.assertEqual(result.stderr, "")
        self.assertEqual(len(self.fake.chat_requests()), 10)
        self.assertIn("OPENAI_API_KEY=" + harness.VALID_KEY, self.read_settings())


@unittest.skipUnless(shutil.which("man"), "man is not installed")
class ManualPageTest(unittest.TestCase):
    """Each page as `man -l` shows it in the locale it is written for."""

    CASES = (
        # page, environment, headings, texts that must appear
        (MANUAL_EN, {}, ENGLISH_HEADINGS, ("man -L ja klevarin", "sk-local-test")),
        (MANUAL_JA, {"LANG": "C.UTF-8"}, JAPANESE_HEADINGS,
         ("y、yes、はい", "https://platform.openai.com/api-keys", "OPENAI_API_KEY= で始まる行",
          "sk-local-test")),
    )

    def test_renders_without_warnings(self):
        for page, env, headings, texts in self.CASES:
            with self.subTest(page=os.path.basename(page), env=env):
                status, out, err = render(["-l", page], **env)
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")  # no troff warnings
                lines = out.splitlines()
                for heading in headings:
                    self.assertIn(heading, lines)  # a heading is a line of its own
                for text in ("~/.config/myapp/.env", "OPENAI_API_KEY", "OPENAI_BASE_URL",
                             "KLEVARIN_QUESTION_MODEL", "KLEVARIN_GRADING_MODEL",
                             "SSL_CERT_FILE", *texts):
                    self.assertIn(text, out)
                too_wide = [line for line in lines if display_width(line) > 80]
                self.assertEqual(too_wide, [])
                self.assertNotRegex(out, r"\\[-&(*f]")  # no troff escape shown as text

    def test_english_page_is_ascii(self):
        # It is the page shown where no locale is set, which cannot show anything else.
        with open(MANUAL_EN, "rb") as f:
            data = f.read()
        self.assertEqual([b for b in data if b > 0x7F], [])

    def test_pages_give_the_same_names_and_values(self):
        _, english, _ = render(["-l", MANUAL_EN])
        _, japanese, _ = render(["-l", MANUAL_JA], LANG="C.UTF-8")
        self.assertGreater(len(identifiers(english)), 15)
        self.assertEqual(identifiers(english), identifiers(japanese))


class CopyrightTest(unittest.TestCase):
    """packaging/copyright in Debian's machine-readable form, naming LICENSE's terms."""

    def test_names_the_licence_of_the_source_with_its_whole_text(self):
        header, files, licence = deb822_paragraphs(read_text(COPYRIGHT))
        self.assertEqual(header["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "klevarin")
        self.assertEqual((files["Files"], files["License"]), ("*", "Expat"))
        title, _, notice, _, terms = read_text(LICENSE).split("\n", 4)
        self.assertEqual(title, "MIT License")
        self.assertEqual("Copyright " + files["Copyright"], notice.replace(" (c)", ""))
        self.assertEqual(licence["License"], "Expat\n" + terms.rstrip("\n"))


def prefix_modes(prefix):
    """{path below prefix: mode} for everything below prefix, and prefix itself as '.'."""
    modes = {".": stat.S_IMODE(os.lstat(prefix).st_mode)}
    for root, dirs, files in os.walk(prefix):
        for name in dirs + files:
            path = os.path.join(root, name)
            modes[os.path.relpath(path, prefix)] = stat.S_IMODE(os.lstat(path).st_mode)
    return modes


@unittest.skipUnless(is_build_dir, "%s is not a CMake build directory" % BUILD_DIR)
class CMakeInstallTest(InstalledProgramCase):
    """`cmake --install` into a new prefix whose name has a space, under umask 077."""

    def install(self):
        prefix = os.path.join(self.tmp, "my apps", "prefix")
        status, out, err = run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], umask=0o077)
        self.assertEqual(status, 0, out + err)
        return prefix

    def test_installs_files_with_fixed_modes(self):
        prefix = self.install()
        modes = prefix_modes(prefix)
        files = {p: m for p, m in modes.items() if not os.path.isdir(os.path.join(prefix, p))}
        self.assertEqual({p: oct(m) for p, m in files.items()},
                         {p: oct(m) for p, m in INSTALLED_FILES.items()})
        for path, mode in modes.items():
            if path not in files:
                self.assertEqual(oct(mode), oct(0o755), path)

    def test_compressed_files_hold_their_sources(self):
        prefix = self.install()
        for path, source in INSTALLED_SOURCES.items():
            with self.subTest(path):
                installed = os.path.join(prefix, path)
                self.assertEqual(gzip_header_problems(installed), [])
                with gzip.open(installed, "rt", encoding="utf-8") as f:
                    self.assertEqual(f.read(), read_text(source))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_man_shows_the_page_of_the_locale(self):
        manpath = os.path.join(self.install(), "share", "man")
        cases = (
            # argv, environment, a heading of the expected page, one of the other page
            (["klevarin"], {}, "NAME", "名前"),
            (["klevarin"], {"LANG": "C.UTF-8"}, "NAME", "名前"),
            (["-L", "ja", "klevarin"], {"LANG": "C.UTF-8"}, "名前", "NAME"),
            (["klevarin"], {"LANG": "C.UTF-8", "LANGUAGE": "ja"}, "名前", "NAME"),
        )
        for argv, env, heading, other in cases:
            with self.subTest(argv=argv, env=env):
                status, out, err = render(argv, MANPATH=manpath, **env)
                self.assertEqual((status, err), (0, ""))
                lines = out.splitlines()
                self.assertIn(heading, lines)
                self.assertNotIn(other, lines)

    def test_installed_program_plays_whole_challenge(self):
        binary = os.path.join(self.install(), "bin", "klevarin")
        if is_root:  # another user must be able to run it, whatever the installer's umask
            os.chmod(os.path.join(self.tmp, "my apps"), 0o755)
        self.assert_plays_whole_challenge(binary, as_user=NOBODY if is_root else None)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb") and shutil.which("dpkg"),
                     "cpack or dpkg is not installed")
@unittest.skipUnless(is_build_dir, "%s is not a CMake build directory" % BUILD_DIR)
class DebianPackageTest(InstalledProgramCase):
    """One package, made once for the class in a temporary directory under umask 077."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="klevarin-deb-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.before = {d: set(os.listdir(d)) for d in (SOURCE_DIR, BUILD_DIR)}
        out_dir = os.path.join(cls.work, "out")
        cls.cpack = run(["cpack", "-G", "DEB", "-B", out_dir], cwd=BUILD_DIR, timeout=300,
                        umask=0o077)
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
        return out.rstrip("\n")

    def test_nothing_lands_in_the_source_or_build_tree(self):
        for d, names in self.before.items():
            with self.subTest(d):
                made = {n for n in set(os.listdir(d)) - names
                        if n == "_CPack_Packages" or n.endswith(".deb")}
                self.assertEqual(made, set())

    def test_depends_names_each_package_once(self):
        depends = self.field("Depends")
        entries = [part.strip() for part in depends.split(",")]
        names = [re.sub(r"t64$", "", e.split()[0]) for e in entries]  # t64: the same library
        self.assertEqual(len(names), len(set(names)), "Depends: " + depends)
        for package in ("libcurl4", "libedit2", "ca-certificates"):
            self.assertIn(package, names, "Depends: " + depends)
        # The program sets CURLOPT_PROTOCOLS_STR, which libcurl knows from 7.85 on.
        curl = re.fullmatch(r"libcurl4(?:t64)? \(>= (\S+)\)", entries[names.index("libcurl4")])
        self.assertIsNotNone(curl, "Depends: " + depends)
        self.assertEqual(run(["dpkg", "--compare-versions", curl.group(1), "ge", "7.85"])[0], 0,
                         "Depends: " + depends)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "klevarin")
        self.assertEqual(self.field("Section"), "education")
        summary, *extended = self.field("Description").split("\n")
        self.assertEqual(summary, manual_summary())
        self.assertGreaterEqual(len(extended), 3)
        for line in extended:
            self.assertTrue(line.startswith(" ") and len(line) <= 80, line)
        version = self.field("Version")
        with open(CHANGELOG, encoding="utf-8") as f:
            self.assertTrue(f.readline().startswith("klevarin (%s) " % version))
        upstream = version.rsplit("-", 1)[0]
        for page in (MANUAL_EN, MANUAL_JA):  # the pages name the packaged version
            self.assertIn('"klevarin %s"' % upstream, read_text(page))

    def test_contents_and_modes(self):
        status, out, err = run(["dpkg-deb", "-c", self.deb])
        self.assertEqual(status, 0, err)
        files, directories = {}, {}
        for line in out.splitlines():
            mode, owner, _size, _date, _time, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", line)
            (directories if mode.startswith("d") else files)[path] = mode
        self.assertEqual(files, {"./usr/" + p: stat.filemode(stat.S_IFREG | m)
                                 for p, m in INSTALLED_FILES.items()})
        self.assertIn("./usr/share/man/ja/man1/", directories)
        self.assertEqual({m for m in directories.values()}, {"drwxr-xr-x"}, directories)
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True)
        self.assertEqual(control.returncode, 0, control.stderr)
        with tarfile.open(fileobj=io.BytesIO(control.stdout)) as tar:
            members = {m.name: oct(m.mode) for m in tar.getmembers() if m.isfile()}
        self.assertEqual(members, {"./control": oct(0o644), "./md5sums": oct(0o644)})

    def test_program_is_stripped_and_documents_are_compressed(self):
        self.assertEqual(self.extract[0], 0, self.extract[2])
        status, out, err = run(["file", "-b", os.path.join(self.root, "usr", "bin", "klevarin")])
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"\bELF\b.*, stripped$")
        for path in INSTALLED_SOURCES:
            with self.subTest(path):
                self.assertEqual(gzip_header_problems(os.path.join(self.root, "usr", path)), [])

    def test_lintian_finds_nothing_unaccepted(self):
        self.assertIsNotNone(shutil.which("lintian"),
                             "lintian is not installed (scripts/install-deps installs it)")
        status, out, err = run(["lintian", "--tag-display-limit", "0", self.deb], timeout=300)
        tags = re.findall(r"^([EWIXOP]): klevarin(?: \w+)?: (\S+)", out, re.MULTILINE)
        self.assertTrue(tags or status == 0, out + err)  # lintian ran and judged the package
        unaccepted = sorted({"%s: %s" % t for t in tags
                             if t[0] in "EW" and t[1] not in LINTIAN_ACCEPTED})
        self.assertEqual(unaccepted, [], out)

    def test_extracted_program_plays_whole_challenge(self):
        status, out, err = self.extract
        self.assertEqual(status, 0, err)
        self.assert_plays_whole_challenge(os.path.join(self.root, "usr", "bin", "klevarin"))


if __name__ == "__main__":
    unittest.main()
