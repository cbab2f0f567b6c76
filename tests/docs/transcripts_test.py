#!/usr/bin/python3
"""The transcript runner on a small page: it passes as written, fails on one changed line with a
diff naming it, and `--update` brings back exactly the page as written."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "..", "tools", "transcripts")
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else "build"


class Transcripts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="transcripts_test.")
        self.page = os.path.join(self.folder, "page.md")
        with open(os.path.join(HERE, "fixture.md")) as f:
            self.original = f.read()
        self.write(self.original)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def write(self, text):
        with open(self.page, "w") as f:
            f.write(text)

    def read(self):
        with open(self.page) as f:
            return f.read()

    def run_runner(self, mode):
        return subprocess.run([sys.executable, RUNNER, mode, "--build", BUILD, self.page],
                              capture_output=True, text=True, timeout=120)

    def test_a_changed_line_fails_until_regenerated(self):
        self.assertEqual(self.run_runner("--check").returncode, 0, self.run_runner("--check").stdout)
        cases = [("0.002000110 PD14=1", "0.002000111 PD14=1"),  # the board's output
                 ("one\ttwo", "one two"),                         # a plain command's
                 ("cpu running at main+0x1a", "cpu parked at main+0x1a")]
        for shown, changed in cases:
            with self.subTest(changed=changed):
                self.write(self.original.replace(shown, changed))
                result = self.run_runner("--check")
                self.assertEqual(result.returncode, 1)
                removed = [l for l in result.stdout.splitlines() if l.startswith("-") and changed in l]
                added = [l for l in result.stdout.splitlines() if l.startswith("+") and shown in l]
                self.assertEqual((len(removed), len(added)), (1, 1), result.stdout)
                self.assertIn("make docs", result.stderr)
                self.assertEqual(self.run_runner("--update").returncode, 0)
                self.assertEqual(self.read(), self.original)
                self.assertEqual(self.run_runner("--check").returncode, 0)

    def test_wall_time_is_masked_and_left_as_written(self):
        self.write(self.original.replace("0.015 s wall", "123.456 s wall"))
        self.assertEqual(self.run_runner("--check").returncode, 0)
        self.assertEqual(self.run_runner("--update").returncode, 0)
        self.assertIn("123.456 s wall", self.read())
        # Only the wall time: a changed cycle count next to it is caught.
        self.write(self.original.replace("1588358 cycles", "1588359 cycles"))
        self.assertEqual(self.run_runner("--check").returncode, 1)

    def test_pages_it_cannot_check_are_errors(self):
        cases = [("a marker far from its block", "<!-- output -->\n\ntext\n\n```\n```\n", "must stand right before"),
                 ("no command before it", "<!-- output -->\n```\n```\n", "no command block before it"),
                 ("make other than run", "```\nmake flash IMAGE=x\n```\n<!-- output -->\n```\n```\n",
                  "only `make run`"),
                 ("an unclosed block", "```\nls\n", "never closed"),
                 ("a control character", "```\nprintf 'a\\r\\n'\n```\n<!-- output -->\n```\n```\n",
                  "control character 0x0d")]
        for name, text, message in cases:
            with self.subTest(name):
                self.write(text)
                result = self.run_runner("--check")
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.read(), text)


if __name__ == "__main__":
    unittest.main()
