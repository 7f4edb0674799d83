"""register_dorv_skip with and without a running IPython shell."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import unittest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HAS_IPYTHON = importlib.util.find_spec("IPython") is not None


def run_python(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        timeout=120,
        universal_newlines=True,
    )


class RegisterDorvSkipTests(unittest.TestCase):
    def test_does_nothing_outside_ipython(self):
        cases = [("plain interpreter", "")]
        if HAS_IPYTHON:
            cases.append(("IPython imported, no shell", "import IPython"))
        for label, prelude in cases:
            with self.subTest(label):
                proc = run_python(
                    prelude
                    + "\nimport dorv\nprint(repr(dorv.register_dorv_skip()))\n"
                )
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, "None\n")

    @unittest.skipUnless(HAS_IPYTHON, "IPython is not installed")
    def test_cell_magic_skips_the_cell_in_an_ipython_shell(self):
        proc = run_python(
            """
            from IPython.core.interactiveshell import InteractiveShell
            shell = InteractiveShell.instance()
            skipped_test = "%%dorv_skip\\n# test: t\\nran = True\\nraise RuntimeError('ran')"
            print("before:", shell.run_cell(skipped_test).success)
            shell.run_cell("import dorv\\ndorv.register_dorv_skip()")
            print("after:", shell.run_cell(skipped_test).success)
            print("ran:", "ran" in shell.user_ns)
            """
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = [l for l in proc.stdout.splitlines() if l.split(":")[0] in ("before", "after", "ran")]
        self.assertEqual(lines, ["before: False", "after: True", "ran: False"])


if __name__ == "__main__":
    unittest.main()
