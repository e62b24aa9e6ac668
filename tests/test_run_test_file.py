"""tests/run_test_file.py: a test file that passed nothing but skipped something exits with
CTest's skip status; one that passed a test passes, and one that failed fails, skips or not."""

import os
import subprocess
import sys
import tempfile
import unittest

import harness

RUNNER = os.path.join(harness.TESTS_DIR, "run_test_file.py")
SKIPPED = "    def test_a(self):\n        self.skipTest('no namespaces here')\n"
CLASS_SKIPPED = ("    @classmethod\n    def setUpClass(cls):\n        raise unittest.SkipTest('not root')\n"
                 "    def test_b(self):\n        pass\n")
PASSED = "    def test_c(self):\n        pass\n"
FAILED = "    def test_d(self):\n        self.fail('wrong')\n"

# The test class's body, and the status the runner ends with.
CASES = {
    "every test skipped": (SKIPPED, 77),
    "a class skipped before its tests": (CLASS_SKIPPED, 77),
    "one test passed beside a skipped one": (SKIPPED + PASSED, 0),
    "one test failed beside a skipped one": (SKIPPED + FAILED, 1),
    "one test failed": (FAILED, 1),
}


class RunTestFileTest(unittest.TestCase):

    def test_status_by_what_ran(self):
        with tempfile.TemporaryDirectory(prefix="klevarin-test-") as tmp:
            for n, (name, (body, status)) in enumerate(CASES.items()):
                with self.subTest(name):
                    module = "test_case_%d" % n
                    with open(os.path.join(tmp, module + ".py"), "w") as f:
                        f.write("import unittest\n\nclass T(unittest.TestCase):\n" + body)
                    done = subprocess.run([sys.executable, RUNNER, module], cwd=tmp,
                                          env=dict(os.environ, PYTHONPATH=tmp),
                                          capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, status, done.stderr)


if __name__ == "__main__":
    unittest.main()
