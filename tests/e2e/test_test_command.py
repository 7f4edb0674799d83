"""End-to-end tests of `dorv test`: real runs with the Python package, fake interpreters for the
executor failures a real run cannot produce."""

import json
import os
import stat
import sys
import textwrap

from support import TempDirTest, code_cell, markdown_cell, notebook, run


def with_test(source, name="t", **extra):
    record = {"test": {"name": name, "source": source}}
    record.update(extra)
    return record


def fixture(source, priority=0, description="d"):
    return {"description": description, "priority": priority, "source": source}


def dumps(value):
    """The layout `test` prints: two-space indentation, a final line break."""
    return json.dumps(value, indent=2, ensure_ascii=False) + "\n"


def passed(name):
    return {"name": name, "passed": True, "error": None, "traceback": None}


def completed(cell_id, subtests, test_name="t"):
    return {"status": "completed", "cell_id": cell_id, "test_name": test_name, "subtests": subtests}


def run_error(cell_id, phase, detail, source_cell_id=None, fixture_name=None, traceback=None,
              test_name="t"):
    error = {"phase": phase, "source_cell_id": source_cell_id}
    if fixture_name is not None:
        error["fixture_name"] = fixture_name
    error["detail"] = detail
    error["traceback"] = traceback
    return {"status": "error", "cell_id": cell_id, "test_name": test_name, "error": error}


class TestCommandTest(TempDirTest):
    def dorv_test(self, nb, *args, python=sys.executable):
        path = self.write_notebook("nb.ipynb", nb)
        return run(["test", path, "--python", python] + list(args))

    def test_passing_test_prints_one_completed_result(self):
        nb = notebook([
            markdown_cell("# intro", "m1"),
            code_cell("x = 1\n", "c1", {"fixtures": {"f": fixture("y = 41")}}),
            code_cell("z = x + y\n", "c2", with_test("assert z == 42\n", name="adds up")),
        ])
        code, out, err = self.dorv_test(nb)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, dumps([completed("c2", [passed("adds up")], "adds up")]))

    def test_subtests_come_back_in_order_and_a_failure_gives_exit_code_1(self):
        source = textwrap.dedent("""\
            from dorv import subtest
            with subtest("first"):
                assert True
            with subtest("second"):
                assert False, "boom"
            """)
        code, out, err = self.dorv_test(notebook([code_cell("", "c1", with_test(source))]))
        self.assertEqual(code, 1, err)
        traceback = json.loads(out)[0]["subtests"][1]["traceback"]
        self.assertIn("AssertionError: boom", traceback)
        self.assertNotIn("\x1b", traceback)
        self.assertEqual(out, dumps([completed("c1", [
            passed("first"),
            {"name": "second", "passed": False, "error": "AssertionError: boom",
             "traceback": traceback},
        ])]))

    def test_a_failing_test_without_subtests_is_one_failed_subtest(self):
        nb = notebook([code_cell("x = 1", "c1", with_test("assert x == 2"))])
        code, out, _ = self.dorv_test(nb)
        self.assertEqual(code, 1)
        result = json.loads(out)[0]
        subtest = result["subtests"][0]
        self.assertEqual((subtest["name"], subtest["passed"], subtest["error"]),
                         ("t", False, "AssertionError: "))
        self.assertIn("assert x == 2", subtest["traceback"])

    def test_a_teardown_that_raises_fails_the_test(self):
        scratch = self.path("scratch")
        setup = (f"import dorv, os\nopen({scratch!r}, 'w').close()\n"
                 f"@dorv.register_teardown\ndef drop_scratch():\n    os.remove({scratch!r})\n"
                 "    raise OSError('still mounted')\n")
        nb = notebook([code_cell("x = 1\n", "c1",
                                 with_test("assert x == 1\n", fixtures={"f": fixture(setup)}))])
        code, out, err = self.dorv_test(nb)
        self.assertEqual((code, err), (1, ""))
        (result,) = json.loads(out)
        failed = result["subtests"][1]
        self.assertEqual(result, completed("c1", [passed("t"), {
            "name": "teardown drop_scratch", "passed": False, "error": "OSError: still mounted",
            "traceback": failed["traceback"]}]))
        self.assertEqual(failed["traceback"].split("\n")[-1], "OSError: still mounted")
        self.assertIn("raise OSError('still mounted')", failed["traceback"])
        # The teardown did run, once.
        self.assertFalse(os.path.exists(scratch))

    def test_an_error_outside_the_subtests_fails_the_test(self):
        cases = [
            ("raise after a passing subtest",
             "with dorv.subtest('first'):\n    pass\nraise RuntimeError('boom')\n",
             [("first", True, None), ("t", False, "RuntimeError: boom")]),
            ("assert after a failing subtest",
             "with dorv.subtest('first'):\n    assert x == 2, 'not 2'\nassert x == 3\n",
             [("first", False, "AssertionError: not 2"), ("t", False, "AssertionError: ")]),
        ]
        for label, test, want in cases:
            with self.subTest(label):
                nb = notebook([code_cell("x = 1\n", "c1", with_test(test))])
                code, out, err = self.dorv_test(nb)
                self.assertEqual((code, err), (1, ""))
                (result,) = json.loads(out)
                self.assertEqual(result["status"], "completed")
                got = [(s["name"], s["passed"], s["error"]) for s in result["subtests"]]
                self.assertEqual(got, want)
                outside = result["subtests"][-1]["traceback"].split("\n")
                self.assertEqual(outside[0], "Traceback (most recent call last):")
                self.assertEqual(outside[1:3], ['  File "<test t>", line 3, in <module>',
                                                "    " + test.splitlines()[2]])

    def test_tracebacks_name_the_cell_fixture_or_test(self):
        helper = "def helper():\n    raise ValueError('deep')\n"
        cases = [
            ("fixture", {"fixtures": {"load_data": fixture("1 / 0")}}, "x = 1", "pass",
             ["<fixture load_data>"]),
            ("cell", {}, "x = 1\nnope + 1", "pass", ["<cell 3f2a9c>"]),
            ("test", {"fixtures": {"helpers": fixture(helper)}}, "x = 1",
             "with dorv.subtest('s'):\n    helper()", ["<test my_test>", "<fixture helpers>"]),
        ]
        for label, record, source, test, files in cases:
            with self.subTest(label):
                record = dict(record, **with_test(test, name="my_test"))
                code, out, err = self.dorv_test(notebook([code_cell(source, "3f2a9c", record)]))
                (result,) = json.loads(out)
                if result["status"] == "error":
                    traceback = result["error"]["traceback"]
                else:
                    traceback = result["subtests"][0]["traceback"]
                lines = traceback.split("\n")
                got = [line.split('"')[1] for line in lines if line.startswith("  File ")]
                self.assertEqual(got, files, traceback)
                self.assertNotIn("execute_cell", traceback)

    def test_run_errors_name_the_failing_cell(self):
        ansi_fixture = 'raise ValueError("\\x1b[31mred\\x1b[0m and \\x1b]0;title\\x07plain")'
        cases = [
            ("fixture", {"fixtures": {"a": fixture("pass", 1), "db": fixture("1 / 0", 0)}}, "x = 1",
             run_error("c1", "fixture", "ZeroDivisionError: division by zero", "c1", "db")),
            ("cell", {}, "nope + 1",
             run_error("c1", "cell_source", "NameError: name 'nope' is not defined", "c1")),
            ("coloured", {"fixtures": {"f": fixture(ansi_fixture)}}, "x = 1",
             run_error("c1", "fixture", "ValueError: red and plain", "c1", "f")),
        ]
        for name, record, source, want in cases:
            with self.subTest(name):
                record = dict(record, **with_test("pass"))
                code, out, err = self.dorv_test(notebook([code_cell(source, "c1", record)]))
                self.assertEqual(code, 2, err)
                got = json.loads(out)
                traceback = got[0]["error"]["traceback"]
                self.assertTrue(traceback.startswith("Traceback"), traceback)
                self.assertNotIn("\x1b", traceback)
                want["error"]["traceback"] = traceback
                self.assertEqual(out, dumps([want]))

    def test_an_earlier_cell_error_is_reported_for_a_later_target(self):
        nb = notebook([
            code_cell("raise KeyError('k')", "c1"),
            code_cell("y = 2", "c2", with_test("assert y == 2")),
        ])
        code, out, _ = self.dorv_test(nb)
        self.assertEqual(code, 2)
        error = json.loads(out)[0]["error"]
        self.assertEqual((error["phase"], error["source_cell_id"], error["detail"]),
                         ("cell_source", "c1", "KeyError: 'k'"))

    def test_a_diff_that_does_not_apply_runs_nothing_of_the_job(self):
        real, fixture_ran, test_ran = (self.path(name)
                                       for name in ("real.txt", "fixture.txt", "test.txt"))
        # The diff sent the cell's write to a stand-in; the cell has been edited since, so the
        # diff no longer applies and the source it replaced would write the real file.
        old = "with open(%r, 'w') as f:\n    f.write('real data')\n" % real
        edited = old.replace("real data", "real data, edited")
        stale = ("--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-with open(%r, 'w') as f:\n"
                 "+with open(FAKE, 'w') as f:\n     f.write('real data')\n" % real)
        marks = {
            "fixtures": {"fake": fixture("FAKE = 'fake.txt'\nopen(%r, 'w').close()" % fixture_ran)},
            "diff": stale,
        }
        stale_detail = "applying diff for cell `c1`: failed to apply diff: error applying hunk #1"
        cases = [
            ("stale diff", [
                code_cell("x = 1\n", "c0", with_test("assert x == 1\n")),
                code_cell(edited, "c1", with_test("open(%r, 'w').close()\n" % test_ran, **marks)),
                code_cell("y = 2\n", "c2", with_test("assert y == 2\n")),
            ], [
                completed("c0", [passed("t")]),
                run_error("c1", "cell_source", stale_detail, "c1"),
                run_error("c2", "cell_source", stale_detail, "c1"),
            ]),
            ("diff that does not parse", [
                code_cell(old, "c1", with_test("pass\n", diff="@@ -1 +1 @@\n\tx\n")),
            ], [
                run_error("c1", "cell_source", "applying diff for cell `c1`: failed to parse diff: "
                          "error parsing patch: unexpected line in hunk body", "c1"),
            ]),
        ]
        for name, cells, want in cases:
            with self.subTest(name):
                code, out, err = self.dorv_test(notebook(cells))
                self.assertEqual((code, out, err), (2, dumps(want), ""))
                self.assertEqual([os.path.exists(path) for path in (real, fixture_ran, test_ran)],
                                 [False, False, False])

    def test_timeout_reaches_the_executor(self):
        nb = notebook([code_cell("import time\ntime.sleep(30)", "c1", with_test("pass"))])
        code, out, _ = self.dorv_test(nb, "--timeout", "1")
        self.assertEqual(code, 2)
        error = json.loads(out)[0]["error"]
        self.assertEqual((error["phase"], error["detail"]),
                         ("cell_source", "TimeoutError: Cell execution timed out after 1 second"))

    def test_fifty_tests_print_in_notebook_order(self):
        cells = [code_cell("import time\ntime.sleep(%s)\nv = %d" % ((49 - i) / 100, i), "c%02d" % i,
                           with_test("assert v == %d" % i, name="t%d" % i))
                 for i in range(50)]
        code, out, err = self.dorv_test(notebook(cells))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, dumps([completed("c%02d" % i, [passed("t%d" % i)], "t%d" % i)
                                     for i in range(50)]))

    def test_filters_select_the_targets(self):
        nb = notebook([
            code_cell("a = 1", "c1", with_test("assert a == 1", name="one")),
            code_cell("b = 1", "c2"),
            code_cell("c = 1", "c3", with_test("assert c == 2", name="three")),
        ])
        cases = [
            (["--filter", "cell:c1"], 0, [completed("c1", [passed("one")], "one")]),
            (["--filter", "cell:c2"], 0, []),
            (["--filter", "index:0,2", "--filter", "cell:c1,c2"], 0,
             [completed("c1", [passed("one")], "one")]),
        ]
        for args, want_code, want in cases:
            with self.subTest(args):
                code, out, err = self.dorv_test(nb, *args)
                self.assertEqual((code, err), (want_code, ""))
                self.assertEqual(out, dumps(want) if want else "[]\n")

    def test_a_run_error_outranks_a_failed_subtest(self):
        nb = notebook([
            code_cell("a = 1", "c1", with_test("assert a == 2")),
            code_cell("b = 1", "c2", with_test("raise RuntimeError('x')")),
            code_cell("1 / 0", "c3", with_test("pass")),
        ])
        code, out, _ = self.dorv_test(nb)
        self.assertEqual(code, 2)
        statuses = [r["status"] for r in json.loads(out)]
        self.assertEqual(statuses, ["completed", "completed", "error"])
        self.assertFalse(json.loads(out)[0]["subtests"][0]["passed"])

    def test_no_targets_prints_an_empty_list(self):
        for nb in (notebook([]), notebook([code_cell("x = 1", "c1"), markdown_cell("m", "m1")])):
            code, out, err = self.dorv_test(nb)
            self.assertEqual((code, out, err), (0, "[]\n", ""))

    def test_test_never_writes_the_notebook(self):
        nb = notebook([code_cell("x = 1", "c1", with_test("assert x == 1"))])
        path = self.write_notebook("nb.ipynb", json.dumps(nb))  # not the writer's layout
        before = os.stat(path)
        code, _, _ = run(["test", path, "--python", sys.executable])
        self.assertEqual(code, 0)
        self.assertEqual(self.read(path), json.dumps(nb))
        self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
        self.assertEqual(sorted(os.listdir(self.dir)), ["nb.ipynb"])

    def test_command_errors_print_nothing_on_stdout(self):
        nb = notebook([code_cell("x = 1", "c1", with_test("pass"))])
        path = self.write_notebook("nb.ipynb", nb)
        cases = [
            (["test", path, "--filter", "nokey"],
             "Error: filter must be in the form 'key:expr', got: nokey\n"),
            (["test", self.path("missing.ipynb")],
             "Error: loading notebook %s\n\nCaused by:\n    0: reading notebook %s\n"
             "    1: No such file or directory (os error 2)\n"
             % (self.path("missing.ipynb"), self.path("missing.ipynb"))),
        ]
        for args, want_err in cases:
            with self.subTest(args):
                self.assertEqual(run(args), (1, "", want_err))

    def test_missing_interpreter_gives_every_target_an_error(self):
        nb = notebook([code_cell("a = 1", "c1", with_test("pass")),
                       code_cell("b = 1", "c2", with_test("pass"))])
        code, out, err = self.dorv_test(nb, python="dorv-no-such-python")
        self.assertEqual((code, err), (2, ""))
        detail = "Failed to spawn executor: No such file or directory (os error 2)"
        self.assertEqual(out, dumps([run_error("c1", "executor", detail),
                                     run_error("c2", "executor", detail)]))

    def test_interpreter_without_the_package(self):
        nb = notebook([code_cell("a = 1", "c1", with_test("pass"))])
        path = self.write_notebook("nb.ipynb", nb)
        # The same interpreter with neither PYTHONPATH, the working directory nor any
        # site-packages on its path: it cannot import dorv, whatever is installed.
        bare = self.path("bare-python")
        with open(bare, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nexec "%s" -I -S "$@"\n' % sys.executable)
        os.chmod(bare, 0o755)
        code, out, _ = run(["test", path, "--python", bare], cwd=self.dir)
        self.assertEqual(code, 2)
        detail = json.loads(out)[0]["error"]["detail"]
        # Whether the child had gone before it took the notebook decides which step failed.
        if detail.startswith("Failed to write to executor stdin: "):
            self.assertEqual(detail, "Failed to write to executor stdin: Broken pipe (os error 32)")
        else:
            self.assertTrue(detail.startswith("Executor failed (exit code: 1). stderr: "), detail)
            self.assertIn("No module named 'dorv'", detail)


class FakeInterpreterTest(TempDirTest):
    """Executor outcomes a real run cannot produce, from small scripts given with --python."""

    def one_test_notebook(self):
        return self.write_notebook("nb.ipynb", notebook([code_cell("x = 1", "c1", with_test("pass"))]))

    def fake(self, body, read_input_first=True, name="fake-python"):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!%s\nimport sys\n" % sys.executable)
            if read_input_first:
                f.write("notebook = sys.stdin.read()\n")
            f.write(textwrap.dedent(body) + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_executor_failures(self):
        cases = [
            ("marker", 'sys.stderr.write("__DORV_EXEC_ERROR__  kernel died\\n"); sys.exit(2)',
             "Executor error: kernel died"),
            ("silent exit", "sys.exit(1)", "Executor failed (exit code: 1)"),
            ("blank stderr", 'sys.stderr.write("  \\n"); sys.exit(1)',
             "Executor failed (exit code: 1). stderr: "),
            ("marker after a blank", 'sys.stderr.write(" __DORV_EXEC_ERROR__ x"); sys.exit(7)',
             "Executor failed (exit code: 7). stderr: __DORV_EXEC_ERROR__ x"),
            ("arguments", 'sys.stderr.write(" ".join(sys.argv[1:])); sys.exit(3)',
             "Executor failed (exit code: 3). stderr: -m dorv._executor 0"),
            ("bad JSON", 'print("not a notebook")',
             "Failed to parse executed notebook: parsing executed notebook from subprocess stdout"),
            ("no cells",
             'print(\'{"cells": [], "metadata": {}, "nbformat": 4, "nbformat_minor": 5}\')',
             "Results cell missing from executed notebook"),
            ("stdout ignored on failure", 'print("{}"); sys.exit(4)',
             "Executor failed (exit code: 4)"),
        ]
        nb_path = self.one_test_notebook()
        for name, body, detail in cases:
            with self.subTest(name):
                args = ["test", nb_path, "--timeout", "0", "--python", self.fake(body)]
                code, out, err = run(args)
                self.assertEqual((code, err), (2, ""))
                self.assertEqual(out, dumps([run_error("c1", "executor", detail)]))

    def test_default_interpreter_is_python_on_the_path(self):
        self.fake('sys.stderr.write(" ".join(sys.argv[1:])); sys.exit(1)', name="python")
        path = self.dir + os.pathsep + os.environ["PATH"]
        code, out, _ = run(["test", self.one_test_notebook()], env={"PATH": path})
        self.assertEqual(code, 2)
        self.assertEqual(out, dumps([run_error(
            "c1", "executor", "Executor failed (exit code: 1). stderr: -m dorv._executor 60")]))

    def test_unexecuted_notebook_has_a_silent_results_cell(self):
        # The notebook handed back as it came: the whole test notebook reached the child.
        fake = self.fake("sys.stdout.write(notebook)")
        code, out, _ = run(["test", self.one_test_notebook(), "--python", fake])
        self.assertEqual(code, 2)
        want = run_error("c1", "results", "Results cell produced no output")
        self.assertEqual(out, dumps([want]))

    def test_large_output_on_both_streams_does_not_stall(self):
        body = """
            import json
            nb = json.loads(notebook)
            sys.stderr.write("e" * (1 << 20))
            for cell in nb["cells"]:
                if cell["metadata"]["dorv"]["runner"]["role"] == "results":
                    cell["outputs"] = [{"output_type": "stream", "name": "stdout",
                                        "text": "__DORV_RESULTS__[]\\n" + " " * (1 << 20)}]
            sys.stdout.write(json.dumps(nb))
            """
        cells = [code_cell("x = %d\n" % i + "#" * 4000, "c%d" % i) for i in range(40)]
        cells.append(code_cell("y = 1", "last", with_test("pass")))
        nb_path = self.write_notebook("nb.ipynb", notebook(cells))
        code, out, err = run(["test", nb_path, "--python", self.fake(body)])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, dumps([completed("last", [passed("t")])]))

    def test_at_most_twice_the_processors_run_at_once(self):
        # Each fake interpreter marks itself live and stays until as many are live as may run
        # at once (or every run has started); then it counts the interpreters dorv has running.
        # A runner that starts them all at once shows more than the limit; one that starts too
        # few never has the limit live.
        limit = max(4, 2 * len(os.sched_getaffinity(0)))
        runs = 2 * limit + 3
        live = self.path("live")
        os.mkdir(live)
        body = """
            import fcntl, json, os, time
            live, log, runs, limit = %r, %r, %d, %d
            def locked():
                lock = open(log + ".lock", "a")
                fcntl.flock(lock, fcntl.LOCK_EX)
                return lock
            def running_siblings():
                # The runs dorv has going: each interpreter runs behind a reaper, a child of dorv.
                with open("/proc/%%d/stat" %% os.getppid()) as f:
                    dorv = int(f.read().rsplit(")", 1)[1].split()[1])
                count = 0
                for pid in filter(str.isdigit, os.listdir("/proc")):
                    try:
                        with open("/proc/%%s/stat" %% pid) as f:
                            fields = f.read().rsplit(")", 1)[1].split()
                    except OSError:
                        continue
                    count += fields[0] != "Z" and int(fields[1]) == dorv
                return count
            with locked():
                open(os.path.join(live, str(os.getpid())), "w").close()
                with open(log + ".started", "a") as f:
                    f.write("x")
            for _ in range(3000):
                with locked():
                    now = len(os.listdir(live))
                    started = len(open(log + ".started").read())
                if now >= limit or started >= runs:
                    break
                time.sleep(0.01)
            with locked():
                with open(log, "a") as f:
                    f.write("%%d %%d\\n" %% (now, running_siblings()))
                os.remove(os.path.join(live, str(os.getpid())))
            nb = json.loads(notebook)
            for cell in nb["cells"]:
                if cell["metadata"]["dorv"]["runner"]["role"] == "results":
                    cell["outputs"] = [{"output_type": "stream", "name": "stdout",
                                        "text": "__DORV_RESULTS__[]\\n"}]
            sys.stdout.write(json.dumps(nb))
            """ % (live, self.path("log"), runs, limit)
        open(self.path("log.started"), "w").close()
        cells = [code_cell("v = %d" % i, "c%02d" % i, with_test("pass", name="t%d" % i))
                 for i in range(runs)]
        nb_path = self.write_notebook("nb.ipynb", notebook(cells))
        code, out, err = run(["test", nb_path, "--python", self.fake(body)])
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, dumps([completed("c%02d" % i, [passed("t%d" % i)], "t%d" % i)
                                     for i in range(runs)]))
        with open(self.path("log")) as f:
            seen = [tuple(map(int, line.split())) for line in f]
        self.assertEqual(len(seen), runs)
        self.assertEqual((max(live for live, _ in seen), max(running for _, running in seen)),
                         (limit, limit))

    def test_output_written_before_the_input_is_read_does_not_stall(self):
        body = """
            sys.stderr.write("e" * (1 << 20))
            sys.stderr.flush()
            notebook = sys.stdin.read()
            sys.exit(5)
            """
        cells = [code_cell("x = %d\n" % i + "#" * 4000, "c%d" % i) for i in range(40)]
        cells.append(code_cell("y = 1", "last", with_test("pass")))
        nb_path = self.write_notebook("nb.ipynb", notebook(cells))
        code, out, _ = run(["test", nb_path, "--python", self.fake(body, read_input_first=False)])
        self.assertEqual(code, 2)
        detail = "Executor failed (exit code: 5). stderr: " + "e" * (1 << 20)
        self.assertEqual(out, dumps([run_error("last", "executor", detail)]))
