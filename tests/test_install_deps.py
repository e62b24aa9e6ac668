"""scripts/install-deps against what the build and the tests use.

A fresh Debian has only its Essential and "required" packages.  Every program and header that
the build, `make package` and the tests call must come from a package in the script's full list
or from one that those packages depend on; otherwise the first `make test` on a new machine fails
halfway.  What building and running the program alone needs must come with the short list that
`make run` asks for, and what the demo and the package need with theirs, none with a test tool.
Every name must be one that the running release has, since Debian renames packages between
releases.  Programs are looked up in the system's own directories, not in PATH, since that is
where a fresh machine would have them.

The script itself runs with stand-ins for dpkg-query, apt-get, sudo and id, which say what is
installed and who runs it, and write down what would be installed and how.
"""

import fnmatch
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from program_texts import INSTALLING

import harness

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)
INSTALL_DEPS = os.path.join(SOURCE_DIR, "scripts", "install-deps")
SYSTEM_DIRS = ("/usr/bin", "/usr/sbin", "/bin", "/sbin")

# Every program that the build and the tests run, and what runs it.
PROGRAMS = {
    "make": "the Makefile",
    "sh": "the Makefile and the build's gzip step",
    "wc": "bench/long_lines.py, the line count it is measured beside",
    "cmake": "the Makefile, the build and the install tests",
    "ctest": "make test",
    "cpack": "make package and the package tests",
    "g++": "the build",
    "clang++": "the fuzz targets",
    "clang-format-19": "make test, for the formatting check (one version on every release)",
    "pkg-config": "CMake, to find libedit",
    "gzip": "the build, for the manual pages and the changelog",
    "dpkg-shlibdeps": "make package, for Depends",
    "dpkg-deb": "make package and the package tests",
    "dpkg": "the package tests",
    "dpkg-query": "scripts/install-deps and its test",
    "apt-cache": "the test of scripts/install-deps, for the running release's package names",
    "file": "the package tests",
    "lintian": "the package tests",
    "man": "the manual page tests",
    "openssl": "the fake service's throw-away CA",
    "python3": "the black-box tests",
    "setpriv": "tests that run the program as another user",
    "runuser": "tests that run the program as another user",
    "unshare": "tests that need namespaces of their own",
    "ip": "tests in a network namespace of their own, to bring up its loopback",
    "mount": "tests in a mount namespace of their own, for a private /etc/hosts",
    "strace": "the fault-injection tests",
    "cc": "the fault-injection tests, for the failing allocator they build",
}

# What building the program alone runs (`make run`), a subset of PROGRAMS.
PROGRAM_BUILD_PROGRAMS = ("make", "sh", "cmake", "g++", "pkg-config", "gzip")
# What each smaller set runs on top of that: the demo's fake service, and `make package`.
SET_PROGRAMS = {"run": (), "demo": ("python3", "openssl"),
                "package": ("cpack", "dpkg-shlibdeps", "dpkg-deb")}

# Headers and libraries that the build needs, as file name patterns for `dpkg -S`.
FILES = {
    "*/curl/curl.h": "libcurl",
    "*/openssl/crypto.h": "OpenSSL, libcurl's TLS library, which the program also calls",
    "*/nlohmann/json.hpp": "nlohmann-json",
    "*/histedit.h": "libedit",
    "*/gtest/gtest.h": "GoogleTest",
    "*/libasan.so": "g++'s AddressSanitizer (make test)",
    "*/libclang_rt.fuzzer-*.a": "clang's libFuzzer (the fuzz targets)",
}

# Where the tests and the build name programs of their own: shutil.which with a literal name,
# run and the like with a literal list, and CMake's find_program.
_PROGRAM_USE = (
    re.compile(r'which\(\s*"([^"]+)"\s*\)'),
    re.compile(r'\b(?:run|Popen|call|check_output|render)\(\s*\[\s*"([a-z][\w+.-]*)"'),
    re.compile(r'find_program\(\s*\w+\s+(?:NAMES\s+)?([\w+.-]+)'),
)
_NOT_A_PROGRAM = {"klevarin"}  # what the build makes
# What the program's build needs of FILES.
PROGRAM_BUILD_FILES = ("*/curl/curl.h", "*/openssl/crypto.h", "*/nlohmann/json.hpp", "*/histedit.h")
# Big test tools that a player who only wants to play should not get.
TEST_ONLY = {"clang", "clang-format-19", "lintian", "googletest", "libgtest-dev", "libclang-rt-dev",
             "strace"}

# Shell stand-ins for what the script asks once per package, since a Python one is slow to start.
QUICK_STAND_INS = {
    "id": 'echo "$STAND_IN_UID"\n',
    # dpkg-query -W -f=${Status} PACKAGE
    "dpkg-query": 'case " $STAND_IN_INSTALLED " in *" $3 "*|" * ") printf "install ok installed";;'
                  ' *) exit 1;; esac\n',
}
STAND_IN = """#!%s
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["STAND_IN_LOG"], "a") as log:
    log.write(json.dumps([name, *sys.argv[1:]]) + "\\n")
if name == "sudo" and sys.argv[1] == "-n":
    sys.exit(int(os.environ["STAND_IN_SUDO_ASKS"]))
if name == "sudo" and sys.argv[1:] != ["-v"]:
    os.execvp(sys.argv[1], sys.argv[1:])
if name == "apt-get":
    for n in range(40):
        print("apt-get %%s chatter %%d" %% (sys.argv[1], n),
              file=sys.stderr if n %% 2 else sys.stdout, flush=True)
    sys.exit(100 if sys.argv[1] in os.environ["STAND_IN_APT_FAILS"].split() else 0)
""" % sys.executable


class ScriptRun:
    """scripts/install-deps run once among the stand-ins."""

    def __init__(self, args, installed="", uid=0, apt_fails="", sudo_asks=False):
        with tempfile.TemporaryDirectory(prefix="klevarin-test-") as tmp:
            stand_ins = os.path.join(tmp, "bin")
            os.mkdir(stand_ins)
            for name in ("dpkg-query", "apt-get", "sudo", "id"):
                path = os.path.join(stand_ins, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + QUICK_STAND_INS[name] if name in QUICK_STAND_INS
                            else STAND_IN)
                os.chmod(path, 0o755)
            log = os.path.join(tmp, "log")
            self.install_log = os.path.join(tmp, "b d", "install.log")
            env = harness.minimal_env(tmp, PATH=stand_ins + os.pathsep + "/usr/bin:/bin",
                                      STAND_IN_LOG=log, STAND_IN_INSTALLED=installed,
                                      STAND_IN_UID=uid, STAND_IN_APT_FAILS=apt_fails,
                                      STAND_IN_SUDO_ASKS=int(sudo_asks),
                                      INSTALL_LOG=self.install_log)
            done = subprocess.run([INSTALL_DEPS, *args], env=env, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            self.status, self.stdout, self.stderr = done.returncode, done.stdout, done.stderr
            self.calls = []
            if os.path.exists(log):
                with open(log) as f:
                    self.calls = [json.loads(line) for line in f]
            self.apt_output = None
            if os.path.exists(self.install_log):
                with open(self.install_log) as f:
                    self.apt_output = f.read()

    def installed(self):
        """The packages that apt-get was asked to install."""
        installs = [c for c in self.calls if c[:4] == ["apt-get", "install", "-y", "-q"]]
        return set(installs[0][4:]) if installs else set()


def listed_packages(*args):
    return ScriptRun(args).installed()


def installed_packages():
    """{name: (essential or required, [dependency alternatives], provides)} of what is installed."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f",
         "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Priority}\t${Provides}\t"
         "${Pre-Depends}, ${Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    packages = {}
    for line in out.splitlines():
        name, status, essential, priority, provides, depends = line.split("\t")
        if not status.startswith("ii"):
            continue
        alternatives = [[re.split(r"[\s:(]", alt.strip())[0] for alt in part.split("|")]
                        for part in depends.split(",") if part.strip()]
        provided = [re.split(r"[\s(]", p.strip())[0] for p in provides.split(",") if p.strip()]
        packages[name] = (essential == "yes" or priority == "required", alternatives, provided)
    return packages


def available_without_asking(listed, packages):
    """The packages a fresh machine has once the script has run: the base system and the
    listed packages with everything they depend on."""
    providers = {}
    for name, (_, _, provided) in packages.items():
        for virtual in provided:
            providers.setdefault(virtual, set()).add(name)
    reached = set()
    todo = [n for n, (base, _, _) in packages.items() if base] + [n for n in listed if n in packages]
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        for alternatives in packages[name][1]:
            for alt in alternatives:  # any installed alternative may be what satisfies it
                todo.extend(({alt} if alt in packages else set()) | providers.get(alt, set()))
    return reached


def owners(paths_or_patterns):
    """{path or `dpkg -S` pattern: the packages that hold it, without architecture}, asked of
    dpkg in one call."""
    queries = list(dict.fromkeys(paths_or_patterns))
    done = subprocess.run(["dpkg-query", "-S", *queries], capture_output=True, text=True)
    found = {q: set() for q in queries}
    for line in done.stdout.splitlines():
        if line.startswith("diversion by "):
            continue
        names, _, path = line.partition(": ")
        packages = {n.strip().split(":")[0] for n in names.split(",")}
        for q in queries:
            if fnmatch.fnmatchcase(path, q):
                found[q] |= packages
    return found


def merged_usr_spellings(path):
    """/usr/bin/x is /bin/x on a merged /usr; dpkg knows each file by one of the names."""
    real = os.path.realpath(path)
    spellings = []
    for p in (path, real):
        spellings += [p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p]
    return list(dict.fromkeys(spellings))


def system_program(name):
    for directory in SYSTEM_DIRS:
        path = os.path.join(directory, name)
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
    return None


def programs_named_in_sources():
    sources = [os.path.join(SOURCE_DIR, "CMakeLists.txt"), os.path.join(SOURCE_DIR, "Makefile")]
    for directory in ("tests", "fuzz", "bench"):
        full = os.path.join(SOURCE_DIR, directory)
        if os.path.isdir(full):
            sources += [os.path.join(full, n) for n in sorted(os.listdir(full))
                        if n.endswith(".py") or n == "CMakeLists.txt"]
    named = {}
    for path in sources:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for pattern in _PROGRAM_USE:
            for name in pattern.findall(text):
                named.setdefault(name, os.path.relpath(path, SOURCE_DIR))
    return {n: where for n, where in named.items() if n not in _NOT_A_PROGRAM}


class InstallDepsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.listed = listed_packages()
        cls.packages = installed_packages()
        cls.available = available_without_asking(cls.listed, cls.packages)
        paths = [system_program(name) for name in PROGRAMS]
        cls.owners = owners([s for p in paths if p for s in merged_usr_spellings(p)]
                            + list(FILES))

    def test_every_listed_package_is_installed(self):
        # The script has run before the tests; a name it cannot install is a typo.
        self.assertEqual(sorted(self.listed - set(self.packages)), [])

    def assert_comes_with_the_list(self, what, used_by, owners, available=None):
        if not owners:
            self.fail("%s (%s) belongs to no package" % (what, used_by))
        if not owners & (self.available if available is None else available):
            self.fail("%s (%s) comes from %s, which neither scripts/install-deps nor a fresh "
                      "Debian installs" % (what, used_by, " or ".join(sorted(owners))))

    def assert_program_comes_with_the_list(self, name, used_by, available=None):
        path = system_program(name)
        self.assertIsNotNone(path, "%s (%s) is not installed" % (name, used_by))
        held_by = set().union(*(self.owners[s] for s in merged_usr_spellings(path)))
        self.assert_comes_with_the_list(path, used_by, held_by, available)

    def test_every_program_comes_with_the_list(self):
        for name, used_by in PROGRAMS.items():
            with self.subTest(name):
                self.assert_program_comes_with_the_list(name, used_by)

    def test_every_header_and_library_comes_with_the_list(self):
        for pattern, used_by in FILES.items():
            with self.subTest(pattern):
                self.assert_comes_with_the_list(pattern, used_by, self.owners[pattern])

    def test_each_smaller_set_builds_the_program_and_does_its_part_without_the_test_tools(self):
        for target, programs in SET_PROGRAMS.items():
            short = listed_packages(target)
            self.assertLess(short, self.listed)
            self.assertEqual(short & TEST_ONLY, set(), target)
            self.assertIn("ca-certificates", short)  # the program verifies every certificate
            available = available_without_asking(short, self.packages)
            for name in PROGRAM_BUILD_PROGRAMS + programs:
                with self.subTest(target=target, program=name):
                    self.assert_program_comes_with_the_list(name, PROGRAMS[name], available)
            for pattern in PROGRAM_BUILD_FILES:
                with self.subTest(target=target, file=pattern):
                    self.assert_comes_with_the_list(pattern, FILES[pattern], self.owners[pattern],
                                                    available)

    def test_every_name_is_a_package_of_the_running_release(self):
        # A name that a later release dropped (a versioned one, say) fails the first `make` there.
        names = sorted(set().union(*(listed_packages(target)
                                     for target in (*SET_PROGRAMS, "test"))))
        done = subprocess.run(["apt-cache", "show", "--no-all-versions", *names],
                              capture_output=True, text=True)
        for name in names:
            with self.subTest(name):
                self.assertRegex(done.stdout, r"(?m)^Package: %s$" % re.escape(name), done.stderr)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_every_program_the_sources_name_is_checked(self):
        unchecked = {n: where for n, where in programs_named_in_sources().items()
                     if n not in PROGRAMS}
        # Programs that are only used when present, by benchmarks.
        unchecked.pop("curl", None)
        self.assertEqual(unchecked, {}, "add them to PROGRAMS and to scripts/install-deps")



class ScriptTest(unittest.TestCase):
    """Which list each argument asks for, and who is asked to install it."""

    def test_each_argument_asks_for_its_list(self):
        full = listed_packages()
        run = listed_packages("run")
        self.assertEqual(listed_packages("test"), full)
        self.assertLess(run, full)
        self.assertEqual(listed_packages("demo") - run, {"python3", "openssl"})
        self.assertEqual(listed_packages("package") - run, {"dpkg-dev"})

    def test_missing_packages_are_installed_through_sudo_only_when_not_root(self):
        # sudo is asked first on its own, so that a password prompt shows on the terminal; where
        # sudo needs no password, it is not asked for one.
        cases = [(0, False, []),
                 (1000, False, [["sudo", "-n"], ["sudo", "env"]]),
                 (1000, True, [["sudo", "-n"], ["sudo", "-v"], ["sudo", "env"]])]
        for uid, sudo_asks, before in cases:
            with self.subTest(uid=uid, sudo_asks=sudo_asks):
                done = ScriptRun(["run"], installed="cmake make", uid=uid, sudo_asks=sudo_asks)
                self.assertEqual(done.status, 0, done.stderr)
                missing = listed_packages("run") - {"cmake", "make"}
                self.assertEqual(done.installed(), missing)
                self.assertEqual([c[:2] for c in done.calls], before + [["apt-get", "install"]])
                # One line while apt works; apt's own output goes to the log only.
                self.assertEqual((done.stdout, done.stderr), (INSTALLING + "\n", ""))
                self.assertIn("apt-get install chatter 0\n", done.apt_output)
                self.assertIn("apt-get install chatter 39\n", done.apt_output)

    def test_a_failed_install_shows_the_end_of_apt_output_and_the_log(self):
        done = ScriptRun(["run"], apt_fails="install")
        self.assertEqual(done.status, 1)
        # Stale package lists are the usual cause on a fresh machine: updated, then tried again.
        self.assertEqual([c[:2] for c in done.calls],
                         [["apt-get", "install"], ["apt-get", "update"], ["apt-get", "install"]])
        self.assertEqual(done.stdout, INSTALLING + "\n")
        self.assertIn("apt-get update chatter 39\n", done.apt_output)
        self.assertNotIn("chatter 0\n", done.stderr)  # only the end of the log
        self.assertIn("apt-get install chatter 39\n", done.stderr)
        self.assertIn(done.install_log, done.stderr)

    def test_nothing_missing_is_silent_and_asks_nobody(self):
        for args in ([], ["run"], ["test"]):
            for uid in (0, 1000):
                with self.subTest(args=args, uid=uid):
                    done = ScriptRun(args, installed="*", uid=uid)
                    self.assertEqual((done.status, done.stdout, done.stderr, done.calls),
                                     (0, "", "", []))

    def test_an_unknown_argument_installs_nothing(self):
        done = ScriptRun(["everything"])
        self.assertEqual(done.status, 2)
        self.assertIn("usage", done.stderr)
        self.assertEqual(done.calls, [])


if __name__ == "__main__":
    unittest.main()
