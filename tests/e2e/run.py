"""Runs one end-to-end test module for CTest: unittest with verbose output.
Prints E2E-ALL-SKIPPED when every case of the module was skipped, which the
CTest registration maps to a skipped test."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    if len(sys.argv) != 2:
        print("usage: run.py <test module>", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if result.wasSuccessful() and result.testsRun and len(result.skipped) == result.testsRun:
        print("E2E-ALL-SKIPPED: %s" % "; ".join(sorted({reason for _, reason in result.skipped})))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
