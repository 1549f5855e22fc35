"""Runs every end-to-end test against the built binary and prints a closing count line."""
import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("pattern", nargs="?", default="test_*.py")
    args = parser.parse_args()
    os.environ["TILVO_BINARY"] = os.path.abspath(args.binary)
    sys.path.insert(0, HERE)
    suite = unittest.defaultTestLoader.discover(HERE, pattern=args.pattern)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    # A test with several failing subtests appears once per subtest: count tests, not reports.
    failed = len({test.id().split(" ")[0] for test, _ in result.failures + result.errors})
    print("e2e: %d passed, %d failed" % (result.testsRun - failed - len(result.skipped), failed))
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)


if __name__ == "__main__":
    main()
