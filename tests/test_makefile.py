"""The Makefile: what each target runs, with paths that hold spaces and quotes, and how quiet
`make run` is on the way to the program.

`make` runs in the source tree with cmake, ctest, cpack, the install script and the built program
replaced by stand-ins that write down their arguments and working directory, so each target's
commands are seen exactly as the shell split them, and nothing is built or installed.  The cmake
stand-in chatters as a real build does, and any stand-in can be told to fail.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from program_texts import BUILDING

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)

STAND_IN = """#!%s
import json, os, sys
name = os.path.basename(sys.argv[0])
with open(os.environ["KLEVARIN_STAND_IN_LOG"], "a") as log:
    log.write(json.dumps([name, os.getcwd(), *sys.argv[1:]]) + "\\n")
if name == "cmake":
    for n in range(60):
        stream = sys.stderr if n %% 2 else sys.stdout
        print("cmake %%s chatter %%d" %% (sys.argv[1], n), file=stream, flush=True)
statuses = json.loads(os.environ.get("KLEVARIN_STAND_IN_STATUS", "{}"))
sys.exit(statuses.get(" ".join([name, *sys.argv[1:2]]), 0))
""" % sys.executable


@unittest.skipUnless(shutil.which("make"), "make is not installed")
class MakefileTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.build = os.path.join(self.tmp, "b d")
        self.sanitize = os.path.join(self.tmp, "it's s")
        self.fuzz = os.path.join(self.tmp, "f z")
        self.prefix = os.path.join(self.tmp, "my apps")
        self.log = os.path.join(self.tmp, "log")
        stand_ins = os.path.join(self.tmp, "bin")
        self.install_deps = os.path.join(self.tmp, "s c", "install-deps")
        for path in (os.path.join(stand_ins, "cmake"), os.path.join(stand_ins, "cpack"),
                     os.path.join(stand_ins, "ctest"), os.path.join(stand_ins, "python3"),
                     self.install_deps,
                     os.path.join(self.build, "klevarin")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        os.mkdir(self.sanitize)
        os.mkdir(self.fuzz)
        for word in ("b", "it's", "my", "f", "s"):  # what a path split at its space would name
            os.mkdir(os.path.join(self.tmp, word))
        self.make_env = harness.minimal_env(
            self.tmp, PATH=stand_ins + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            KLEVARIN_STAND_IN_LOG=self.log)

    def make(self, target, statuses=None, extra=()):
        """Runs `make target`; statuses maps a stand-in and its first argument ("cmake --build",
        "klevarin") to the exit status it gives."""
        env = dict(self.make_env, KLEVARIN_STAND_IN_STATUS=json.dumps(statuses or {}))
        done = subprocess.run(
            ["make", target, "BUILD_DIR=" + self.build,
             "SANITIZE_DIR=" + self.sanitize, "FUZZ_DIR=" + self.fuzz, "PREFIX=" + self.prefix,
             "INSTALL_DEPS=" + self.install_deps, *extra],
            cwd=SOURCE_DIR, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
            os.remove(self.log)
        return done, calls

    def test_each_path_reaches_its_command_whole(self):
        b, p, s, z = self.build, self.prefix, self.sanitize, self.fuzz
        everything = ["install-deps", SOURCE_DIR, "test"]
        program = ["install-deps", SOURCE_DIR, "run"]
        configure = ["cmake", SOURCE_DIR, "-S", ".", "-B", b, "-DCMAKE_INSTALL_PREFIX=" + p]
        build = ["cmake", SOURCE_DIR, "--build", b, "-j2"]
        # Each target asks for its own set of packages; only the tests ask for everything.
        cases = {
            "configure": [program, configure],
            "build": [program, configure, build],
            "install": [program, configure, build,
                        ["cmake", SOURCE_DIR, "--install", b, "--prefix", p]],
            "package": [["install-deps", SOURCE_DIR, "package"], program, configure, build,
                        ["cpack", b, "-G", "DEB"]],
            "demo": [["install-deps", SOURCE_DIR, "demo"], program, configure, build,
                     ["python3", SOURCE_DIR, "tests/demo.py", os.path.join(b, "klevarin")]],
            # Only the packages and the one target that playing needs.
            "run": [["install-deps", SOURCE_DIR, "run"], configure,
                    ["cmake", SOURCE_DIR, "--build", b, "--target", "klevarin", "-j2"],
                    ["klevarin", SOURCE_DIR]],
            "test": [everything, configure + ["-DKLEVARIN_TESTS=ON"], build,
                     ["ctest", b, "--output-on-failure", "-j2"],
                     everything,
                     ["cmake", SOURCE_DIR, "-S", ".", "-B", z, "-DCMAKE_CXX_COMPILER=clang++",
                      "-DCMAKE_CXX_FLAGS=-Werror", "-DKLEVARIN_SANITIZE=ON", "-DKLEVARIN_FUZZ=ON",
                      "-DKLEVARIN_TESTS=ON"],
                     ["cmake", SOURCE_DIR, "--build", z, "-j2"],
                     ["cmake", SOURCE_DIR, "-S", ".", "-B", s, "-DCMAKE_BUILD_TYPE=Debug",
                      "-DKLEVARIN_SANITIZE=ON", "-DKLEVARIN_TESTS=ON"],
                     ["cmake", SOURCE_DIR, "--build", s, "-j2"],
                     ["ctest", s, "--output-on-failure", "-j2"]],
        }
        for target, expected in cases.items():
            with self.subTest(target):
                done, calls = self.make(target)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(calls, expected)

    def test_run_shows_one_line_before_the_program(self):
        done, calls = self.make("run")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((done.stdout, done.stderr), (BUILDING + "\n", ""))
        self.assertEqual(calls[-1][0], "klevarin")
        with open(os.path.join(self.build, "build.log")) as f:
            log = f.read()
        for step in ("-S", "--build"):  # both streams of both steps
            self.assertIn("cmake %s chatter 0\n" % step, log)
            self.assertIn("cmake %s chatter 59\n" % step, log)

    def test_a_failed_build_shows_the_end_of_its_log_and_does_not_start_the_program(self):
        log = os.path.join(self.build, "build.log")
        for step in ("cmake -S", "cmake --build"):
            with self.subTest(step):
                done, calls = self.make("run", {step: 2})
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn("klevarin", [c[0] for c in calls])
                self.assertEqual(done.stdout, BUILDING + "\n")
                self.assertIn("%s chatter 59\n" % step, done.stderr)
                self.assertNotIn("chatter 0\n", done.stderr)  # only the end of a long log
                self.assertIn(log, done.stderr)

    def test_run_ends_as_the_program_does_without_a_line_of_its_own(self):
        # The program says itself why it ended (end of input, a failed request); make would only
        # add its error line. A crash (a status past 128) still shows.
        for status, make_fails in ((0, False), (1, False), (134, True)):
            with self.subTest(status):
                done, _ = self.make("run", {"klevarin": status})
                self.assertEqual(done.returncode != 0, make_fails, done.stderr)
                self.assertEqual(done.stdout, BUILDING + "\n")
                self.assertEqual(done.stderr != "", make_fails, done.stderr)

    def test_the_install_log_goes_to_the_build_folder(self):
        # Where scripts/install-deps is told to keep apt's output (its own test covers what goes
        # there), in a build folder whose name holds a space.
        done = subprocess.run(
            ["make", "-n", "deps-run", "BUILD_DIR=" + self.build,
             "INSTALL_DEPS=" + self.install_deps],
            cwd=SOURCE_DIR, env=self.make_env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("INSTALL_LOG='%s/install.log'" % self.build, done.stdout)

    def test_a_build_with_the_tests_asks_for_every_package(self):
        done, calls = self.make("build", extra=["CMAKE_FLAGS=-DKLEVARIN_TESTS=ON"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(calls[0], ["install-deps", SOURCE_DIR, "test"])

    def test_a_failed_install_stops_before_the_build(self):
        done, calls = self.make("run", {"install-deps run": 1})
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual([c[0] for c in calls], ["install-deps"])

    def test_clean_removes_the_build_trees_and_nothing_else(self):
        done, _ = self.make("clean")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         sorted(["b", "bin", "it's", "my", "f", "s", "s c"]))


if __name__ == "__main__":
    unittest.main()
