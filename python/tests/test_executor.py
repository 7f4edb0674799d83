"""Runs the real executor on test notebooks shaped like the ones dorv builds."""

import json
import os
import subprocess
import sys
import textwrap
import unittest
import uuid

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS_MARKER = "__DORV_RESULTS__"
RESULTS_SOURCE = 'import json as _json\nprint("__DORV_RESULTS__" + dorv._runner.get_test_results())'
NO_LIMIT = "0"
# A safety net so a broken executor fails the suite instead of hanging it.
HANG_GUARD_SECONDS = 120


def code_cell(source, runner):
    return {
        "cell_type": "code",
        "execution_count": None,
        "id": str(uuid.uuid4()),
        "metadata": {"dorv": {"runner": runner}},
        "outputs": [],
        "source": source.splitlines(True),
    }


def build_notebook(sources, test=None, fixtures=(), test_name="t"):
    """A notebook laid out like dorv's: setup, fixtures, replayed cells,
    test, results, teardown. ``fixtures`` holds (name, source) pairs of the
    last replayed cell."""
    cells = [code_cell("import dorv", {"role": "setup"})]
    for position, source in enumerate(sources):
        cell_id = "src-%d" % position
        if position == len(sources) - 1:
            for name, fixture_source in fixtures:
                cells.append(
                    code_cell(
                        fixture_source,
                        {"role": "fixture", "source_cell_id": cell_id, "fixture_name": name},
                    )
                )
        literal = json.dumps(source, ensure_ascii=False)
        cells.append(
            code_cell(
                "dorv._runner.load_cell(%s)\ndorv.execute_cell()" % literal,
                {"role": "cell_source", "source_cell_id": cell_id},
            )
        )
    if test is not None:
        runner = {"role": "test", "source_cell_id": "src-%d" % (len(sources) - 1), "test_name": test_name}
        cells.append(code_cell(test, runner))
    cells.append(code_cell(RESULTS_SOURCE, {"role": "results"}))
    cells.append(code_cell("dorv._runner.run_teardowns()", {"role": "teardown"}))
    return {
        "cells": cells,
        "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python", "name": "python3"}},
        "nbformat": 4,
        "nbformat_minor": 5,
    }


def run_executor(stdin, args=(NO_LIMIT,)):
    if isinstance(stdin, dict):
        stdin = json.dumps(stdin).encode("utf-8")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [PACKAGE_ROOT] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    return subprocess.run(
        [sys.executable, "-m", "dorv._executor"] + list(args),
        input=stdin,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=env,
        timeout=HANG_GUARD_SECONDS,
    )


def execute(notebook, timeout=NO_LIMIT):
    """Run ``notebook`` and return the executed notebook."""
    proc = run_executor(notebook, (timeout,))
    if proc.returncode != 0:
        raise AssertionError(
            "executor exited with %d: %s" % (proc.returncode, proc.stderr.decode("utf-8", "replace"))
        )
    return json.loads(proc.stdout.decode("utf-8"))


def cells_with_role(notebook, role):
    return [c for c in notebook["cells"] if c["metadata"].get("dorv", {}).get("runner", {}).get("role") == role]


def stream(cell, name):
    return "".join(
        "".join(o["text"]) for o in cell["outputs"] if o["output_type"] == "stream" and o["name"] == name
    )


def errors(cell):
    return [o for o in cell["outputs"] if o["output_type"] == "error"]


def subtest_results(notebook):
    (results_cell,) = cells_with_role(notebook, "results")
    text = stream(results_cell, "stdout")
    assert text.startswith(RESULTS_MARKER), text
    return json.loads(text[len(RESULTS_MARKER):].strip())


class SubtestTests(unittest.TestCase):
    def test_subtests_are_recorded_in_order(self):
        test = "\n".join(
            [
                "with dorv.subtest('passes'):",
                "    assert x == 2",
                "with dorv.subtest('message'):",
                "    assert x == 3, 'x is not 3'",
                "with dorv.subtest('bare'):",
                "    assert x == 3",
                "with dorv.subtest('lookup'):",
                "    {}['missing']",
                "with dorv.subtest(7):",
                "    pass",
                "print('after the subtests')",
            ]
        )
        executed = execute(build_notebook(["x = 2"], test=test))
        results = subtest_results(executed)

        cases = [
            ("passes", True, None, None),
            ("message", False, "AssertionError: x is not 3", "assert x == 3, 'x is not 3'"),
            ("bare", False, "AssertionError", "assert x == 3"),
            ("lookup", False, "KeyError: 'missing'", "{}['missing']"),
            ("7", True, None, None),
        ]
        self.assertEqual([r["name"] for r in results], [c[0] for c in cases])
        for record, (name, passed, error, line) in zip(results, cases):
            with self.subTest(name):
                self.assertEqual(set(record), {"name", "passed", "error", "traceback"})
                self.assertIs(record["passed"], passed)
                self.assertEqual(record["error"], error)
                if line is None:
                    self.assertIsNone(record["traceback"])
                else:
                    self.assertTrue(record["traceback"].startswith("Traceback (most recent call last):"))
                    self.assertIn(line, record["traceback"])
                    self.assertNotIn("_runner.py", record["traceback"])

        (test_cell,) = cells_with_role(executed, "test")
        self.assertEqual(errors(test_cell), [])
        self.assertEqual(stream(test_cell, "stdout"), "after the subtests\n")
        self.assertIn("Subtest 'message' failed: AssertionError: x is not 3", stream(test_cell, "stderr"))

    def test_no_subtests_gives_an_empty_array(self):
        executed = execute(build_notebook(["x = 1"], test="assert x == 2, 'nope'"))
        self.assertEqual(subtest_results(executed), [])
        (test_cell,) = cells_with_role(executed, "test")
        (error,) = errors(test_cell)
        self.assertEqual((error["ename"], error["evalue"]), ("AssertionError", "nope"))


class OutsideSubtestErrorTests(unittest.TestCase):
    def test_an_error_outside_the_subtests_is_one_more_failed_check(self):
        cases = [
            (
                "raise after a passing subtest",
                "with dorv.subtest('first'):\n    pass\nraise RuntimeError('boom')",
                [("first", True, None), ("my test", False, "RuntimeError: boom")],
                "raise RuntimeError('boom')",
            ),
            (
                "assert after a failing subtest",
                "with dorv.subtest('first'):\n    assert x == 2\nassert x == 3",
                [("first", False, "AssertionError"), ("my test", False, "AssertionError: ")],
                "assert x == 3",
            ),
            (
                "exit after a subtest",
                "with dorv.subtest('first'):\n    pass\nraise SystemExit(4)",
                [("first", True, None), ("my test", False, "SystemExit: 4")],
                "raise SystemExit(4)",
            ),
            ("no subtests: the error output speaks", "raise RuntimeError('boom')", [], None),
            ("no error", "with dorv.subtest('first'):\n    pass", [("first", True, None)], None),
        ]
        for label, test, want, line in cases:
            with self.subTest(label):
                executed = execute(build_notebook(["x = 1"], test=test, test_name="my test"))
                results = subtest_results(executed)
                self.assertEqual([(r["name"], r["passed"], r["error"]) for r in results], want)
                if line is not None:
                    (test_cell,) = cells_with_role(executed, "test")
                    (error,) = errors(test_cell)
                    # The same form as a test without subtests: its error output's lines.
                    self.assertEqual(results[-1]["traceback"], "\n".join(error["traceback"]))
                    self.assertIn(line, results[-1]["traceback"])


class TracebackNameTests(unittest.TestCase):
    def test_tracebacks_name_the_piece_that_failed(self):
        helper = "def helper():\n    raise ValueError('deep')\n"
        cases = [
            ("fixture", ["pass"], [("load data", "1 / 0")], None, "fixture", ['"<fixture load data>", line 1']),
            ("cell", ["x = 1", "y = nope"], (), None, "cell_source", ['"<cell src-1>", line 1']),
            ("syntax", ["x = ("], (), None, "cell_source", ['"<cell src-0>", line 1']),
            (
                "test through a fixture",
                ["pass"],
                [("helpers", helper)],
                "helper()",
                "test",
                ['"<test my test>", line 1', '"<fixture helpers>", line 2'],
            ),
            (
                "control characters in a name",
                ["pass"],
                [("two\nlines", "1 / 0")],
                None,
                "fixture",
                ['"<fixture two\\nlines>", line 1'],
            ),
        ]
        for label, sources, fixtures, test, role, files in cases:
            with self.subTest(label):
                notebook = build_notebook(sources, test=test, fixtures=fixtures, test_name="my test")
                executed = execute(notebook)
                (error,) = [e for cell in cells_with_role(executed, role) for e in errors(cell)]
                text = "\n".join(error["traceback"])
                got = [line.strip()[len("File "):] for line in error["traceback"] if line.startswith("  File ")]
                self.assertEqual([g.split(", in ")[0] for g in got], files, text)
                for internal in ("_runner.py", "_executor.py", "execute_cell", "<dorv"):
                    self.assertNotIn(internal, text)

    def test_replay_cells_of_any_form_run_their_source(self):
        # Literals that are valid Python but read differently (or not at all) as JSON.
        cases = [
            ("plain", '"print(1)"', "1\n"),
            ("escapes", '"print(\'a\\tb\\u00e9\')"', "a\tb\u00e9\n"),
            ("JSON-only slash escape", '"print(\'\\/\')"', "\\/\n"),
            ("single quotes", "'print(2)'", "2\n"),
            ("concatenated", '"print(" "3)"', "3\n"),
        ]
        for label, literal, want in cases:
            with self.subTest(label):
                notebook = build_notebook(["pass"])
                (replay,) = cells_with_role(notebook, "cell_source")
                replay["source"] = ["dorv._runner.load_cell(%s)\n" % literal, "dorv.execute_cell()"]
                executed = execute(notebook)
                (replay,) = cells_with_role(executed, "cell_source")
                self.assertEqual(errors(replay), [])
                self.assertEqual(stream(replay, "stdout"), want)

    def test_pieces_with_the_same_name_keep_their_own_lines(self):
        # Two cells with one id: each traceback shows the lines of its own source.
        notebook = build_notebook(["def first():\n    raise KeyError('one')", "first()"])
        replays = cells_with_role(notebook, "cell_source")
        for cell in replays:
            cell["metadata"]["dorv"]["runner"]["source_cell_id"] = "same"
        (replay,) = cells_with_role(execute(notebook), "cell_source")[1:]
        (error,) = errors(replay)
        self.assertEqual(
            [line for line in error["traceback"] if line.startswith("  ")],
            [
                '  File "<cell same #2>", line 1, in <module>',
                "    first()",
                '  File "<cell same>", line 2, in first',
                "    raise KeyError('one')",
            ],
        )


class CellExecutionTests(unittest.TestCase):
    def test_notebook_shape_is_kept(self):
        markdown = {"cell_type": "markdown", "id": "md-1", "metadata": {"tags": ["x"]}, "source": ["# Title"]}
        notebook = build_notebook(["a = 1", "b = a + 1\nprint(b)"], test="assert b == 2")
        notebook["cells"].insert(1, markdown)
        executed = execute(notebook)

        self.assertEqual(executed["nbformat"], 4)
        self.assertEqual(executed["nbformat_minor"], 5)
        self.assertEqual(executed["metadata"], notebook["metadata"])
        self.assertEqual(len(executed["cells"]), len(notebook["cells"]))
        self.assertEqual(executed["cells"][1], markdown)
        code_cells = [(before, after) for before, after in zip(notebook["cells"], executed["cells"]) if before["cell_type"] == "code"]
        for count, (before, after) in enumerate(code_cells, start=1):
            for key in ("id", "metadata", "source", "cell_type"):
                self.assertEqual(after[key], before[key])
            self.assertEqual(after["execution_count"], count)
            self.assertEqual(errors(after), [])
        self.assertEqual(stream(cells_with_role(executed, "cell_source")[1], "stdout"), "2\n")
        self.assertEqual(subtest_results(executed), [])

    def test_errors_become_error_outputs_and_later_cells_still_run(self):
        cases = [
            ("def f():\n    raise ValueError('boom')\n\nf()", "ValueError", "boom", "raise ValueError('boom')"),
            ("x = (", "SyntaxError", None, "x = ("),
            ("print(undefined_name)", "NameError", "name 'undefined_name' is not defined", "print(undefined_name)"),
            ("raise SystemExit(3)", "SystemExit", "3", "raise SystemExit(3)"),
        ]
        for source, ename, evalue, line in cases:
            with self.subTest(ename):
                executed = execute(build_notebook(["first = 1", source, "later = 1"], test="print('test ran')"))
                first, failing, later = cells_with_role(executed, "cell_source")
                self.assertEqual(errors(first), [])
                self.assertEqual(errors(later), [])
                (error,) = errors(failing)
                self.assertEqual(error["output_type"], "error")
                self.assertEqual(error["ename"], ename)
                if evalue is not None:
                    self.assertEqual(error["evalue"], evalue)
                self.assertIsInstance(error["traceback"], list)
                text = "\n".join(error["traceback"])
                self.assertIn(line, text)
                self.assertTrue(error["traceback"][-1].startswith(ename + ":"), text)
                self.assertNotIn("_executor.py", text)
                self.assertNotIn("_runner.py", text)
                (test_cell,) = cells_with_role(executed, "test")
                self.assertEqual(stream(test_cell, "stdout"), "test ran\n")
                self.assertEqual(subtest_results(executed), [])

    def test_direct_descriptor_writes_stay_in_the_cell_outputs(self):
        source = "\n".join(
            [
                "import os, subprocess, sys",
                "print('from print')",
                "os.write(1, b'from fd 1\\n')",
                "subprocess.run([sys.executable, '-c', 'print(\"from a child\")'], check=True)",
                "os.write(2, b'from fd 2\\n')",
                "sys.__stdout__.write('{not json'); sys.__stdout__.flush()",
                "os.close(1)",
            ]
        )
        executed = execute(build_notebook([source, "print('next cell')"]))
        writer, next_cell = cells_with_role(executed, "cell_source")
        self.assertEqual(errors(writer), [])
        self.assertEqual(stream(writer, "stdout"), "from print\nfrom fd 1\nfrom a child\n{not json")
        self.assertEqual(stream(writer, "stderr"), "from fd 2\n")
        self.assertEqual(stream(next_cell, "stdout"), "next cell\n")
        self.assertEqual(subtest_results(executed), [])

    def test_a_process_left_running_never_writes_into_the_results(self):
        # The fixture's process prints without pause while the later cells run; many
        # subtests keep the results cell busy for a while.
        noisy = textwrap.dedent(
            """\
            import os, subprocess, sys, tempfile, time
            ready = os.path.join(tempfile.mkdtemp(), "ready")
            code = "open(%r, 'w').close()\\nwhile True:\\n    print('noise', flush=True)" % ready
            server = subprocess.Popen([sys.executable, "-c", code])
            dorv.register_teardown(server.wait)
            dorv.register_teardown(server.kill)
            while not os.path.exists(ready):
                time.sleep(0.01)
            """
        )
        test = "for i in range(3000):\n    with dorv.subtest(str(i)):\n        pass"
        notebook = build_notebook(["pass"], test=test, fixtures=[("server", noisy)])
        executed = execute(notebook)
        (results_cell,) = cells_with_role(executed, "results")
        passed = [{"name": str(i), "passed": True, "error": None, "traceback": None} for i in range(3000)]
        self.assertEqual(
            [(o["name"], o["text"]) for o in results_cell["outputs"]],
            [("stdout", RESULTS_MARKER + json.dumps(passed) + "\n")],
        )

class TimeoutTests(unittest.TestCase):
    def test_cells_past_the_limit_are_stopped_and_the_run_goes_on(self):
        swallowing = "import time\ntry:\n    time.sleep(60)\nexcept BaseException:\n    pass\nprint('caught')"
        test = "import time\nwith dorv.subtest('slow'):\n    time.sleep(60)\nprint('not reached')"
        executed = execute(build_notebook([swallowing], test=test), timeout="1")

        message = "Cell execution timed out after 1 second"
        (source_cell,) = cells_with_role(executed, "cell_source")
        (test_cell,) = cells_with_role(executed, "test")
        for cell in (source_cell, test_cell):
            (error,) = errors(cell)
            self.assertEqual((error["ename"], error["evalue"]), ("TimeoutError", message))
            self.assertEqual(error["traceback"][-1], "TimeoutError: " + message)
        self.assertEqual(stream(source_cell, "stdout"), "caught\n")
        self.assertEqual(stream(test_cell, "stdout"), "")
        (slow,) = subtest_results(executed)
        self.assertEqual((slow["name"], slow["passed"], slow["error"]), ("slow", False, "TimeoutError: " + message))
        self.assertIn("time.sleep(60)", slow["traceback"])


class TeardownTests(unittest.TestCase):
    def test_teardowns_run_newest_first_and_errors_are_reported(self):
        fixtures = [
            ("a_first", "dorv.register_teardown(lambda: print('undo first'))"),
            ("b_broken", "def broken():\n    raise RuntimeError('cannot undo')\ndorv.register_teardown(broken)"),
            ("c_last", "@dorv.register_teardown\ndef last():\n    print('undo last')"),
        ]
        executed = execute(build_notebook(["pass"], test="assert callable(last)", fixtures=fixtures))
        for cell in executed["cells"]:
            self.assertEqual(errors(cell), [], cell["source"])
        (teardown,) = cells_with_role(executed, "teardown")
        self.assertEqual(stream(teardown, "stdout"), "undo last\nundo first\n")
        self.assertIn("broken", stream(teardown, "stderr"))
        self.assertIn("RuntimeError: cannot undo", stream(teardown, "stderr"))
        # The failed teardown is a failed check; the test without subtests
        # keeps its own (passing) check in front of it.
        passing, failed = subtest_results(executed)
        self.assertEqual(passing, {"name": "t", "passed": True, "error": None, "traceback": None})
        self.assertEqual(
            (failed["name"], failed["passed"], failed["error"]),
            ("teardown broken", False, "RuntimeError: cannot undo"),
        )
        self.assertIn("raise RuntimeError('cannot undo')", failed["traceback"])

    def test_a_failing_teardown_joins_the_tests_own_outcome(self):
        broken = ("f", "@dorv.register_teardown\ndef drop_db():\n    raise OSError('busy')")
        fine = ("f", "dorv.register_teardown(lambda: None)")
        cases = [
            # (fixture, test, expected (name, passed, error) of each check)
            (broken, "with dorv.subtest('a'):\n    pass",
             [("a", True, None), ("teardown drop_db", False, "OSError: busy")]),
            (broken, "assert 1 == 2, 'differs'",
             [("t", False, "AssertionError: differs"), ("teardown drop_db", False, "OSError: busy")]),
            (broken, "with dorv.subtest('a'):\n    pass\nraise KeyError('k')",
             [("a", True, None), ("t", False, "KeyError: 'k'"), ("teardown drop_db", False, "OSError: busy")]),
            (fine, "assert True", []),
        ]
        for fixture, test, expected in cases:
            with self.subTest(test=test, fixture=fixture[1]):
                executed = execute(build_notebook(["pass"], test=test, fixtures=[fixture]))
                checks = [(r["name"], r["passed"], r["error"]) for r in subtest_results(executed)]
                self.assertEqual(checks, expected)
                (teardown,) = cells_with_role(executed, "teardown")
                self.assertEqual(errors(teardown), [])

    def test_registering_a_non_callable_is_an_error(self):
        executed = execute(build_notebook(["pass"], fixtures=[("f", "dorv.register_teardown(42)")]))
        (fixture,) = cells_with_role(executed, "fixture")
        (error,) = errors(fixture)
        self.assertEqual(error["ename"], "TypeError")


class ExecutorFailureTests(unittest.TestCase):
    def test_bad_input_is_reported_with_the_marker(self):
        good = json.dumps(build_notebook(["pass"])).encode("utf-8")
        cases = [
            ("not JSON", (NO_LIMIT,), b"{not json"),
            ("not UTF-8", (NO_LIMIT,), b"\xff\xfe"),
            ("not an object", (NO_LIMIT,), b"[]"),
            ("no cell list", (NO_LIMIT,), b'{"cells": 5}'),
            ("cell not an object", (NO_LIMIT,), b'{"cells": [1]}'),
            ("bad source", (NO_LIMIT,), b'{"cells": [{"cell_type": "code", "source": 5}]}'),
            ("no timeout", (), good),
            ("two arguments", (NO_LIMIT, "1"), good),
            ("negative timeout", ("-1",), good),
            ("timeout not a number", ("soon",), good),
        ]
        for label, args, stdin in cases:
            with self.subTest(label):
                proc = run_executor(stdin, args)
                self.assertNotEqual(proc.returncode, 0)
                self.assertEqual(proc.stdout, b"")
                self.assertTrue(proc.stderr.startswith(b"__DORV_EXEC_ERROR__"), proc.stderr)
                self.assertTrue(proc.stderr[len(b"__DORV_EXEC_ERROR__"):].strip())


if __name__ == "__main__":
    unittest.main()
