"""-h/--help and -V/--version answer on standard output and exit 0 without starting anything."""
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BINARY


class CommandLine(unittest.TestCase):
    def run_binary(self, *args):
        home = tempfile.mkdtemp(prefix="tilvo-e2e-cli-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home)
        done = subprocess.run([BINARY] + list(args), env=env, capture_output=True, timeout=10)
        # Nothing started: no configuration folder, no database, no logs.
        self.assertEqual(os.listdir(home), [])
        return done

    def test_help_and_version_answer_and_exit_zero(self):
        cases = [
            (["--version"], "Pelnor Tilvo 2.4.2 (build 83)\n"),
            (["--done-install", "--version", "--help"], "Pelnor Tilvo 2.4.2 (build 83)\n"),
            (["-V"], "Pelnor Tilvo 2.4.2 (build 83)\n"),
            (["-V", "-h"], "Pelnor Tilvo 2.4.2 (build 83)\n"),
            (["--help"], None),
            (["-h"], None),
            (["stray", "--help"], None),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                done = self.run_binary(*args)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, b"")
                out = done.stdout.decode()
                if expected is not None:
                    self.assertEqual(out, expected)
                else:
                    self.assertTrue(out.startswith("Usage: tilvo [-h | --help | -V | --version]\n"), out)
                    self.assertIn("--version", out)


if __name__ == "__main__":
    unittest.main()
