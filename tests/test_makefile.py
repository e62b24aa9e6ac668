"""The Makefile with paths that hold spaces and quotes.

`make` runs in the source tree with cmake, cpack and the built program replaced by stand-ins
that write down their arguments and working directory, so each target's commands are seen
exactly as the shell split them, and nothing is built or installed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

SOURCE_DIR = os.path.dirname(harness.TESTS_DIR)

STAND_IN = """#!%s
import json, os, sys
with open(os.environ["KLEVARIN_STAND_IN_LOG"], "a") as log:
    log.write(json.dumps([os.path.basename(sys.argv[0]), os.getcwd(), *sys.argv[1:]]) + "\\n")
""" % sys.executable


@unittest.skipUnless(shutil.which("make"), "make is not installed")
class MakefilePathsTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="klevarin-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.build = os.path.join(self.tmp, "b d")
        self.sanitize = os.path.join(self.tmp, "it's s")
        self.fuzz = os.path.join(self.tmp, "f z")
        self.prefix = os.path.join(self.tmp, "my apps")
        self.log = os.path.join(self.tmp, "log")
        stand_ins = os.path.join(self.tmp, "bin")
        for directory, name in ((stand_ins, "cmake"), (stand_ins, "cpack"),
                                (self.build, "klevarin")):
            os.makedirs(directory, exist_ok=True)
            path = os.path.join(directory, name)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        os.mkdir(self.sanitize)
        os.mkdir(self.fuzz)
        for word in ("b", "it's", "my", "f"):  # what a path split at its space would name
            os.mkdir(os.path.join(self.tmp, word))
        self.make_env = harness.minimal_env(
            self.tmp, PATH=stand_ins + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            KLEVARIN_STAND_IN_LOG=self.log)

    def make(self, target):
        done = subprocess.run(
            ["make", "-C", SOURCE_DIR, target, "BUILD_DIR=" + self.build,
             "SANITIZE_DIR=" + self.sanitize, "FUZZ_DIR=" + self.fuzz, "PREFIX=" + self.prefix],
            env=self.make_env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [json.loads(line) for line in f]
            os.remove(self.log)
        return done, calls

    def test_each_path_reaches_its_command_whole(self):
        b, p = self.build, self.prefix
        configure = ["cmake", SOURCE_DIR, "-S", ".", "-B", b, "-DCMAKE_INSTALL_PREFIX=" + p]
        build = ["cmake", SOURCE_DIR, "--build", b, "-j2"]
        cases = {
            "configure": [configure],
            "build": [configure, build],
            "install": [configure, build, ["cmake", SOURCE_DIR, "--install", b, "--prefix", p]],
            "package": [configure, build, ["cpack", b, "-G", "DEB"]],
            "run": [configure, build, ["klevarin", SOURCE_DIR]],
        }
        for target, expected in cases.items():
            with self.subTest(target):
                done, calls = self.make(target)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(calls, expected)

    def test_clean_removes_the_build_trees_and_nothing_else(self):
        done, _ = self.make("clean")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         sorted(["b", "bin", "it's", "my", "f"]))


if __name__ == "__main__":
    unittest.main()
