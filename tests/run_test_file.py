"""Runs one black-box test file for CTest, as `python3 -m unittest -v NAME` would, and exits with
SKIPPED when the file passed no test but skipped some (no namespaces here, not root): CTest then
shows it as skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt), not as passed."""

import sys
import unittest

SKIPPED = 77


class CountingResult(unittest.TextTestResult):
    passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2, resultclass=CountingResult).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped and not result.passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
