"""End-to-end tests of `dorv mcp`: the built server driven over pipes, bytes in and exact bytes out,
with the real interpreter "python" from the PATH for the tools that run cells."""

import json
import os
import queue
import subprocess
import threading

from support import DORV, TempDirTest, code_cell, markdown_cell, notebook, run

# A guard against a hung server, not a measure of speed.
READ_LIMIT = 120

INITIALIZE = {"protocolVersion": "2025-06-18", "capabilities": {},
              "clientInfo": {"name": "e2e", "version": "1"}}


def line(obj):
    """One message as the server writes it: compact JSON, UTF-8, a line feed."""
    return (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def request(id_, method, params=None):
    obj = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        obj["params"] = params
    return line(obj)


def notification(method, params=None):
    obj = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        obj["params"] = params
    return line(obj)


def result(id_, value):
    return line({"jsonrpc": "2.0", "id": id_, "result": value})


def error(id_, code, message):
    return line({"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}})


def text_result(id_, text):
    return result(id_, {"content": [{"type": "text", "text": text}], "isError": False})


def initialize_answer(id_, version):
    return result(id_, {"protocolVersion": version, "capabilities": {"tools": {}},
                        "serverInfo": {"name": "dorv", "version": "0.1.5"}})


def call(id_, name, arguments=None, **extra):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    params.update(extra)
    return request(id_, "tools/call", params)


def fixture(source, priority=0):
    return {"description": "d", "priority": priority, "source": source}


def with_test(source, name="t", **extra):
    return dict({"test": {"name": name, "source": source}}, **extra)


class Server:
    """A running `dorv mcp` with its pipes."""

    def __init__(self, cwd, env):
        self.proc = subprocess.Popen([DORV, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.lines.put(raw)
        self.lines.put(None)

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next_line(self):
        return self.lines.get(timeout=READ_LIMIT)

    def ask(self, data):
        self.send(data)
        return self.next_line()

    def finish(self):
        """Closes the input; gives the exit code, the output not read yet and standard error."""
        self.proc.stdin.close()
        code = self.proc.wait(timeout=READ_LIMIT)
        self.reader.join(READ_LIMIT)
        rest = b""
        while True:
            got = self.lines.get_nowait()
            if got is None:
                break
            rest += got
        stderr = self.proc.stderr.read()
        self.proc.stderr.close()
        self.proc.stdout.close()
        return code, rest, stderr


class McpTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def start(self, handshake=True):
        server = Server(self.dir, self.env)
        self.addCleanup(lambda: server.proc.poll() is None and server.proc.kill())
        if handshake:
            self.assertEqual(server.ask(request(0, "initialize", INITIALIZE)),
                             initialize_answer(0, "2025-06-18"))
            server.send(notification("notifications/initialized"))
        return server

    def assert_answers(self, server, cases):
        for message, want in cases:
            with self.subTest(message):
                self.assertEqual(server.ask(message), want)

    def assert_ends_cleanly(self, server):
        self.assertEqual(server.finish(), (0, b"", b""))
        self.assertEqual(os.listdir(self.tmp), [], "launcher script left behind")

    def run_bytes(self, data):
        proc = subprocess.run([DORV, "mcp"], input=data, capture_output=True, cwd=self.dir,
                              env=self.env, timeout=READ_LIMIT)
        return proc.returncode, proc.stdout, proc.stderr


class HandshakeTest(McpTest):
    def test_protocol_version_negotiation(self):
        for asked, answered in [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"),
                                ("2025-06-18", "2025-06-18"), ("2026-01-01", "2025-06-18"),
                                ("latest", "2025-06-18"), ("", "")]:
            with self.subTest(asked):
                server = self.start(handshake=False)
                self.assertEqual(server.ask(request(1, "initialize",
                                                    dict(INITIALIZE, protocolVersion=asked))),
                                 initialize_answer(1, answered))
                server.send(notification("notifications/initialized"))
                self.assertEqual(server.ask(request(2, "ping")), result(2, {}))
                self.assert_ends_cleanly(server)

    def test_input_that_ends_or_fails_the_handshake(self):
        init = request(1, "initialize", INITIALIZE)
        init_answer = initialize_answer(1, "2025-06-18")
        closed_early = b"Error: connection closed: initialized request\n"
        closed_late = b"Error: connection closed: initialize notification\n"
        cases = [
            ("nothing", b"", (1, b"", closed_early)),
            ("empty line", b"\n", (1, b"", closed_early)),
            ("unknown notification, then nothing", notification("notifications/x"),
             (1, b"", closed_early)),
            ("ping first", request(1, "ping"),
             (1, b"", b'Error: expect initialized request, but received: request "ping" (id 1)\n')),
            ("initialized first", notification("notifications/initialized"),
             (1, b"", b"Error: expect initialized request, but received: notification "
                      b'"notifications/initialized"\n')),
            ("no notification", init, (1, init_answer, closed_late)),
            ("unreadable line after initialize", init + b"{oops\n", (1, init_answer, closed_late)),
            ("ping and setLevel while waiting, then a request",
             init + request(2, "ping") + request(3, "logging/setLevel", {"level": "info"})
             + notification("custom/skipped") + request(4, "tools/list"),
             (1, init_answer + result(2, {}) + result(3, {}),
              b'Error: expect initialized notification, but received: request "tools/list" '
              b"(id 4)\n")),
            ("handshake with CRLF lines", (init + notification("notifications/initialized"))
             .replace(b"\n", b"\r\n"), (0, init_answer, b"")),
            ("last line without line feed", init + notification("notifications/initialized")[:-1],
             (0, init_answer, b"")),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.run_bytes(data), want)

    def test_an_initialize_answer_that_cannot_be_written_fails_the_handshake(self):
        proc = subprocess.Popen([DORV, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir, env=self.env)
        proc.stdout.close()
        _, err = proc.communicate(request(1, "initialize", INITIALIZE), timeout=READ_LIMIT)
        self.assertEqual((proc.returncode, err),
                         (1, b"Error: Send message error Broken pipe (os error 32), when sending "
                             b"initialize response\n"))


TOOLS = [
    {"name": "execute_cell",
     "description": "Execute a notebook cell inside its dorv fixture environment and return the "
                    "stdout. Each cell runs with its fixtures providing controlled, lightweight "
                    "mock data instead of real external resources, so execution is fast, safe to "
                    "repeat, and free of side effects on real systems. All preceding cells are "
                    "also executed with their fixtures, establishing the correct variable state "
                    "before the target cell runs. Use this whenever you want to observe what a "
                    "cell actually produces \u2014 to verify behaviour, inspect intermediate "
                    "values, or confirm that a change has the expected effect \u2014 without "
                    "having to write or modify a test first.",
     "inputSchema": {
         "$schema": "https://json-schema.org/draft/2020-12/schema",
         "properties": {
             "cell_id": {"description": "ID of the cell to execute. All preceding cells (with "
                                        "their fixtures and\ndiffs applied) are executed first to "
                                        "establish the correct state.", "type": "string"},
             "notebook_path": {"description": "Path to the .ipynb notebook file.",
                               "type": "string"}},
         "required": ["notebook_path", "cell_id"],
         "title": "ExecuteCellParams", "type": "object"}},
    {"name": "generate_diff",
     "description": "Compute a unified diff between a notebook cell's current source and a "
                    "patched version you provide. Use this instead of writing diffs by hand "
                    "\u2014 produce the intended patched source, call this tool, then pass the "
                    "returned diff string to `dorv update`. Run `dorv docs filters` for filter "
                    "syntax used in update/accept/test commands.",
     "inputSchema": {
         "$schema": "https://json-schema.org/draft/2020-12/schema",
         "properties": {
             "cell_id": {"description": "Cell ID to diff against.", "type": "string"},
             "notebook_path": {"description": "Path to the .ipynb notebook file.",
                               "type": "string"},
             "patched_source": {"description": "The full intended cell source after patching. "
                                               "The tool computes a\nunified diff between the "
                                               "current cell source and this string.",
                                "type": "string"}},
         "required": ["notebook_path", "cell_id", "patched_source"],
         "title": "GenerateDiffParams", "type": "object"}},
    {"name": "repair_dorv",
     "description": "Inspect a notebook and return the first cell needing repair, with full "
                    "context and exact CLI commands to fix it. Call repeatedly in a loop until all "
                    "cells are valid. Use the optional cell_id to target a specific cell. Use "
                    "detail_level to pass {\"<diagnostic_type>\": \"brief\"} for types you have "
                    "already seen to reduce context. Run `dorv docs filters` for filter syntax "
                    "used in the update/accept/test commands this tool emits.",
     "inputSchema": {
         "$schema": "https://json-schema.org/draft/2020-12/schema",
         "properties": {
             "cell_id": {"description": "Optional cell ID to target. If omitted, the first cell "
                                        "needing repair is used.", "type": ["string", "null"]},
             "detail_level": {
                 "additionalProperties": {"type": "string"},
                 "description": "Per-diagnostic-type verbosity. Keys are diagnostic type "
                                "names\n(missing, needs_review, ancestor_modified, diff_conflict, "
                                "invalid_field).\nValues are \"brief\" or \"detailed\". Omitted "
                                "keys default to \"detailed\".",
                 "type": ["object", "null"]},
             "notebook_path": {"description": "Path to the .ipynb notebook file.",
                               "type": "string"}},
         "required": ["notebook_path"],
         "title": "RepairDorvParams", "type": "object"}},
]


class ServingTest(McpTest):
    def test_methods_answered_while_serving(self):
        server = self.start()
        missing_path = "failed to deserialize parameters: missing field `notebook_path`"
        self.assert_answers(server, [
            (request(1, "tools/list"), result(1, {"tools": TOOLS})),
            (request(2, "tools/list", {"cursor": "next"}), result(2, {"tools": TOOLS})),
            (request("s", "ping", {}), result("s", {})),
            (request(3, "initialize", dict(INITIALIZE, protocolVersion="2024-11-05")),
             initialize_answer(3, "2025-06-18")),
            (request(4, "prompts/list"), result(4, {"prompts": []})),
            (request(5, "resources/list"), result(5, {"resources": []})),
            (request(6, "resources/templates/list"), result(6, {"resourceTemplates": []})),
            (request(7, "completion/complete", {"ref": {"type": "ref/prompt", "name": "p"},
                                                "argument": {"name": "a", "value": "v"}}),
             result(7, {"completion": {"values": []}})),
            (request(8, "prompts/get", {"name": "p"}), error(8, -32601, "prompts/get")),
            (request(9, "resources/read", {"uri": "file:///x"}), error(9, -32601, "resources/read")),
            (request(10, "resources/subscribe", {"uri": "u"}),
             error(10, -32601, "resources/subscribe")),
            (request(11, "logging/setLevel", {"level": "debug"}),
             error(11, -32601, "logging/setLevel")),
            (request(12, "tasks/list"), error(12, -32601, "tasks/list")),
            (request(13, "roots/list"), error(13, -32601, "roots/list")),
            (request(14, "my/method", [1]), error(14, -32601, "my/method")),
            (call(15, "Execute_cell", {}), error(15, -32602, "tool not found")),
            (call(16, "execute_cell", {}, task={}), error(16, -32602,
                                                          "Tool does not support task-based invocation")),
            (call(17, "no_such_tool", {}, task={"ttl": 1}),
             error(17, -32603, "Task processing not implemented")),
            (call(18, "repair_dorv"), error(18, -32602, missing_path)),
            (request(19, "tools/call", {"name": "generate_diff", "arguments": None}),
             error(19, -32602, missing_path)),
            (call(20, "execute_cell", {"notebook_path": "a", "cell_id": None}),
             error(20, -32602, "failed to deserialize parameters: invalid type: null, expected "
                               "a string")),
            (call(21, "repair_dorv", {"notebook_path": "a", "detail_level": {"missing": 1}}),
             error(21, -32602, "failed to deserialize parameters: invalid type: integer `1`, "
                               "expected a string")),
        ])
        self.assert_ends_cleanly(server)

    def test_notifications_and_lines_of_undefined_methods_are_passed_over(self):
        server = self.start()
        server.send(notification("notifications/cancelled", {"requestId": 1})
                    + notification("notifications/progress", {"progressToken": 1, "progress": 1})
                    + notification("notifications/initialized")
                    + notification("notifications/something/new")
                    + request(1, "notifications/something/new")
                    + notification("custom/event", {"x": 1})
                    + line({"jsonrpc": "2.0", "id": 5, "result": {}}))
        self.assertEqual(server.ask(request(2, "ping")), result(2, {}))
        self.assert_ends_cleanly(server)

    def test_an_unreadable_line_ends_the_connection(self):
        for bad in [b"\n", b"{\n", b"[]\n", notification("ping"),
                    request(1, "tools/call", {"arguments": {}}),
                    request(1, "tools/call", {"name": "execute_cell", "arguments": "x"})]:
            with self.subTest(bad):
                server = self.start()
                server.send(bad + request(2, "ping"))
                self.assertEqual(server.finish(), (0, b"", b""))


class GenerateDiffTest(McpTest):
    def test_answers(self):
        self.write_notebook("nb.ipynb", notebook([
            markdown_cell("# title", "m1"),
            code_cell(["x = 1\n", "print(x)\n", "y = 2"], "c1"),
        ]))
        self.write_notebook("my nb.ipynb", notebook([code_cell("a = 1\n", "c1")]))
        self.write_notebook("old.ipynb", notebook([code_cell("a = 1\n", "c1")], minor=4))

        def arguments(path, cell_id, patched):
            return {"notebook_path": path, "cell_id": cell_id, "patched_source": patched}

        def diff_text(cell_id, path, diff, command):
            # The block holds the diff exactly; the command holds it too, ready to run.
            return ("Unified diff for cell `%s` in `%s`:\n\n```diff\n%s```\n\nRun this command "
                    "to store it as the cell's `\"diff\"` value (the diff is in it, JSON-encoded; "
                    "run it as shown):\n```bash\n%s\n             \n```" % (cell_id, path, diff, command))

        server = self.start()
        self.assert_answers(server, [
            (call(1, "generate_diff", arguments("nb.ipynb", "c1", "x = 1\nprint(x)\ny = 2")),
             text_result(1, "The patched source is identical to the current cell source. No diff "
                            "needed.\nYou can omit the `diff` field in `dorv update`.")),
            (call(2, "generate_diff", arguments("nb.ipynb", "c1", "x = 1\nprint(x + 1)\ny = 2")),
             text_result(2, diff_text("c1", "nb.ipynb",
                                      "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n x = 1\n"
                                      "-print(x)\n+print(x + 1)\n y = 2\n\\ No newline at end of file\n",
                                      "dorv update nb.ipynb --data '{\"cell_id\": \"c1\", \"diff\": "
                                      "\"--- original\\n+++ modified\\n@@ -1,3 +1,3 @@\\n x = 1\\n"
                                      "-print(x)\\n+print(x + 1)\\n y = 2\\n\\\\ No newline at "
                                      "end of file\\n\"}'"))),
            (call(3, "generate_diff", arguments("nb.ipynb", "c1", "x = 1\nprint(x)\ny = 2\n")),
             text_result(3, diff_text("c1", "nb.ipynb",
                                      "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n x = 1\n"
                                      " print(x)\n-y = 2\n\\ No newline at end of file\n+y = 2\n",
                                      "dorv update nb.ipynb --data '{\"cell_id\": \"c1\", \"diff\": "
                                      "\"--- original\\n+++ modified\\n@@ -1,3 +1,3 @@\\n x = 1\\n"
                                      " print(x)\\n-y = 2\\n\\\\ No newline at end of file\\n"
                                      "+y = 2\\n\"}'"))),
            (call(4, "generate_diff", arguments("my nb.ipynb", "c1", "a = 2\n")),
             text_result(4, diff_text("c1", "my nb.ipynb",
                                      "--- original\n+++ modified\n@@ -1 +1 @@\n-a = 1\n+a = 2\n",
                                      "dorv update 'my nb.ipynb' --data '{\"cell_id\": \"c1\", "
                                      "\"diff\": \"--- original\\n+++ modified\\n@@ -1 +1 @@\\n"
                                      "-a = 1\\n+a = 2\\n\"}'"))),
            (call(5, "generate_diff", arguments("nb.ipynb", "m1", "")),
             error(5, -32603, "Code cell `m1` not found in `nb.ipynb`")),
            (call(6, "generate_diff", arguments("missing.ipynb", "c1", "")),
             error(6, -32603, "reading notebook missing.ipynb: No such file or directory "
                              "(os error 2)")),
            (call(7, "generate_diff", arguments("old.ipynb", "c1", "")),
             error(7, -32603, "notebook \"old.ipynb\" is not nbformat 4.5.\nRun `dorv upgrade "
                              "old.ipynb` to add stable cell IDs.")),
        ])
        self.assert_ends_cleanly(server)


class RepeatedCellIdsTest(McpTest):
    def test_every_tool_refuses_the_notebook(self):
        self.write_notebook("nb.ipynb", notebook([code_cell("a = 1\n", "c1"),
                                                  code_cell("b = 2\n", "c1")]))
        refusal = ("parsing notebook nb.ipynb: Duplicate Cell ID found: c1\nRun `dorv upgrade "
                   "nb.ipynb` to give repeated cell IDs fresh ones.")
        server = self.start()
        self.assert_answers(server, [
            (call(1, "execute_cell", {"notebook_path": "nb.ipynb", "cell_id": "c1"}),
             error(1, -32603, "loading notebook `nb.ipynb`: " + refusal)),
            (call(2, "generate_diff", {"notebook_path": "nb.ipynb", "cell_id": "c1",
                                       "patched_source": ""}),
             error(2, -32603, refusal)),
            (call(3, "repair_dorv", {"notebook_path": "nb.ipynb"}), error(3, -32603, refusal)),
        ])
        self.assert_ends_cleanly(server)


class NulInPathTest(McpTest):
    def test_every_tool_refuses_the_path(self):
        # The system would read the path only up to its NUL: real.ipynb, whose cell would run.
        self.write_notebook("real.ipynb", notebook([code_cell("open('ran', 'w').close()\n",
                                                              "c1")]))
        path = "real.ipynb\u0000/../other.ipynb"
        refusal = ("failed to deserialize parameters: `notebook_path` holds a NUL character, "
                   "which a file path cannot hold")
        server = self.start()
        self.assert_answers(server, [
            (call(1, "execute_cell", {"notebook_path": path, "cell_id": "c1"}),
             error(1, -32602, refusal)),
            (call(2, "generate_diff", {"notebook_path": path, "cell_id": "c1",
                                       "patched_source": ""}),
             error(2, -32602, refusal)),
            (call(3, "repair_dorv", {"notebook_path": path}), error(3, -32602, refusal)),
            (call(4, "repair_dorv", {"notebook_path": path, "cell_id": "c1"}),
             error(4, -32602, refusal)),
        ])
        self.assert_ends_cleanly(server)
        self.assertFalse(os.path.exists(self.path("ran")))


class ExecuteCellTest(McpTest):
    def test_answers(self):
        self.write_notebook("nb.ipynb", notebook([
            code_cell("print('first')\n", "c1"),
            markdown_cell("# between", "m1"),
            code_cell("print('cell', a + b)\n", "c2",
                      {"fixtures": {"b": fixture("b = 2\nprint('fixture b')", 2),
                                    "a": fixture("a = 1", 1)}}),
            code_cell("raise SystemExit('bad thing')", "c3"),
        ]))
        self.write_notebook("exit.ipynb", notebook([code_cell("import sys\nsys.exit(3)", "c1")]))

        def arguments(cell_id):
            return {"notebook_path": "nb.ipynb", "cell_id": cell_id}

        server = self.start()
        self.assert_answers(server, [
            (call(1, "execute_cell", arguments("c1")), text_result(1, "first\n")),
            (call(2, "execute_cell", arguments("c2")),
             text_result(2, "first\nfixture b\ncell 3\n")),
            (call(3, "execute_cell", arguments("c3")), error(3, -32603, "bad thing")),
            (call(4, "execute_cell", {"notebook_path": "exit.ipynb", "cell_id": "c1"}),
             error(4, -32603, "Python exited with status exit code: 3")),
            (call(5, "execute_cell", arguments("m1")),
             error(5, -32603, "code cell `m1` not found in `nb.ipynb`")),
            (call(6, "execute_cell", {"notebook_path": "gone.ipynb", "cell_id": "c1"}),
             error(6, -32603, "loading notebook `gone.ipynb`: reading notebook gone.ipynb: No such "
                              "file or directory (os error 2)")),
        ])
        self.assert_ends_cleanly(server)

    def test_calls_run_side_by_side_and_other_requests_go_on(self):
        # Each run leaves a mark and waits for the other's and for the test's go-ahead, so the two
        # can only finish when they run at the same time.
        os.mkdir(self.path("marks"))
        source = ("import os, time\n"
                  "open(os.path.join('marks', str(os.getpid())), 'w').close()\n"
                  "while len(os.listdir('marks')) < 2 or not os.path.exists('go'):\n"
                  "    time.sleep(0.01)\n"
                  "print('together')\n")
        self.write_notebook("nb.ipynb", notebook([code_cell(source, "c1")]))
        server = self.start()
        arguments = {"notebook_path": "nb.ipynb", "cell_id": "c1"}
        server.send(call(1, "execute_cell", arguments) + call(2, "execute_cell", arguments))
        self.assertEqual(server.ask(request(3, "ping")), result(3, {}))
        open(self.path("go"), "w").close()
        self.assertEqual(sorted([server.next_line(), server.next_line()]),
                         [text_result(1, "together\n"), text_result(2, "together\n")])
        self.assert_ends_cleanly(server)


def gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except OSError:
        return True


class EndOfRunsTest(McpTest):
    """A run that never ends by itself ends when its call is cancelled or the input ends."""

    # Leaves the ids of its interpreter and of the process it started, then runs on.
    ENDLESS = ("import os, subprocess, time\n"
               "p = subprocess.Popen(['sleep', '3031'])\n"
               "with open('started.tmp', 'w') as f:\n"
               "    f.write('%d %d' % (os.getpid(), p.pid))\n"
               "os.rename('started.tmp', 'started')\n"
               "while True:\n"
               "    time.sleep(1)\n")

    def setUp(self):
        super().setUp()
        self.write_notebook("nb.ipynb", notebook([code_cell(self.ENDLESS, "c1")]))

    def start_endless_run(self, server, id_):
        server.send(call(id_, "execute_cell", {"notebook_path": "nb.ipynb", "cell_id": "c1"}))
        self.wait_for_file("started")
        with open(self.path("started")) as f:
            pids = [int(word) for word in f.read().split()]
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in pids if not gone(pid)])
        return pids

    def assert_gone(self, pids):
        waited = threading.Event()
        for _ in range(READ_LIMIT * 100):
            if all(gone(pid) for pid in pids):
                break
            waited.wait(0.01)
        self.assertEqual([pid for pid in pids if not gone(pid)], [])

    def test_a_cancelled_call_ends_its_run_and_is_still_answered(self):
        server = self.start()
        pids = self.start_endless_run(server, 1)
        server.send(notification("notifications/cancelled", {"requestId": 1, "reason": "no"}))
        self.assertEqual(server.next_line(), error(1, -32603, "Python exited with status killed "
                                                              "by signal 9 (SIGKILL)"))
        self.assert_gone(pids)
        self.assertEqual(server.ask(request(2, "ping")), result(2, {}))
        self.assert_ends_cleanly(server)

    def test_runs_still_going_end_with_the_input(self):
        # No answer can be read once the input has ended: the server ends the run and exits.
        server = self.start()
        pids = self.start_endless_run(server, 1)
        self.assert_ends_cleanly(server)
        self.assert_gone(pids)

    def wait_for_file(self, name):
        waited = threading.Event()
        for _ in range(READ_LIMIT * 100):
            if os.path.exists(self.path(name)):
                return
            waited.wait(0.01)
        self.fail("%s never appeared" % name)


def report_header(path, cell_id, index, types, command_path=None):
    command_path = command_path or path
    return (
        "Cell `%s` at index %d in `%s` has diagnostics: %s\n\n" % (cell_id, index, path, types)
        + "> **Workflow**: After making changes with `dorv update`, always run the tests to verify "
          "the cell works correctly before accepting:\n> ```bash\n"
        + "> dorv test %s --filter cell:%s\n" % (command_path, cell_id)
        + "> ```\n"
        + "> Only call `accept` once the tests pass and you are satisfied the cell is fully ready. "
          "`accept` stamps the SHA snapshot \u2014 after this, the cell will no longer be "
          "flagged. The accept command is:\n> ```bash\n"
        + "> dorv accept %s --filter cell:%s\n" % (command_path, cell_id)
        + "> ```\n\n"
        + "> **When tests fail \u2014 triage first, then fix the right thing:**\n"
          "> - **Source cell has a bug** \u2192 fix the bug directly in the source cell (edit the "
          "notebook cell source). Do NOT use the diff to work around source bugs.\n"
          "> - **Source cell behavior has intentionally changed** \u2192 update the test to "
          "reflect the new intended behavior. Do not blindly assert the exact new output; assert "
          "what the behavior *should* be.\n"
          "> - **Test itself has a bug** \u2192 fix the test source in `dorv update`.\n"
          "> - **The diff is only for rerouting calls to fixtures** (e.g. swapping a real file "
          "path for a temp file). Never use the diff to fix logic bugs in the source.\n\n")


def snippet(command, path, cell_id):
    return "```bash\ndorv %s %s --filter cell:%s\n```\n\n" % (command, path, cell_id)


def update_snippet(path, cell_id):
    return ("```bash\ndorv update %s --data '{\n  \"cell_id\": \"%s\",\n  <only include fields "
            "that need changing>\n}'\n```\n\n" % (path, cell_id))


def diff_update_snippet(path, cell_id):
    return ("```bash\ndorv update %s --data '{\n  \"cell_id\": \"%s\",\n  \"diff\": \"<output of "
            "generate_diff, or null to remove>\"\n}'\n```\n\n" % (path, cell_id))


def could_not_run_brief(cell_id):
    """The brief lead of a section whose test could not run: the stored diff of `cell_id` does
    not apply."""
    return ("Test could not run: the stored diff of cell `{0}` does not apply to its source (the "
            "test result above says why). Fix the diff first: produce the patched source of cell "
            "`{0}` with your intended changes, call `generate_diff` to get the correct diff, then "
            "update (or set `diff` to null if no longer needed). Then run the test and accept "
            "once passing.\n\n".format(cell_id))


def could_not_run_detailed(cell_id):
    return ("The test could not run: the stored diff of cell `{0}` does not apply to its source, "
            "so nothing of the test ran (the test result above says why). Repair the diff before "
            "anything else. Do NOT write a unified diff by hand. Instead:\n1. Produce the full "
            "patched source of cell `{0}` with your intended changes\n2. Call `generate_diff` "
            "with that patched source to get the correct diff\n3. Pass the returned diff string "
            "to `dorv update`, or set `diff` to null if a diff is no longer needed\n\nThen run "
            "the test. If it fails, triage the failure before making changes (see above); accept "
            "once it passes:\n\n".format(cell_id))


CLOSING = "Then call `repair_dorv` again to continue to the next cell.\n"
FILTERS = "\nFor full filter syntax used in the commands above, run: `dorv docs filters`\n"


def hint(type_name):
    return ("\nOn subsequent calls, you may pass `detail_level` with `\"brief\"` for diagnostic "
            "types you've already seen, to reduce context. For example: `detail_level: "
            "{\"%s\": \"brief\"}`\n" % type_name)


class RepairDorvTest(McpTest):
    def test_reports_with_test_runs(self):
        passing = with_test("from dorv import subtest\nwith subtest('adds up'):\n"
                            "    assert z == 42\n", name="sum")
        failing = with_test("from dorv import subtest\nwith subtest('a'):\n    pass\n"
                            "with subtest('b'):\n    assert False, 'nope'\n", name="check")
        self.write_notebook("nb.ipynb", notebook([
            markdown_cell("# intro", "m1"),
            code_cell("x = 1\n", "c1", {"fixtures": {"f": fixture("y = 41")}}),
            code_cell("z = x + y\n", "c2", passing),
            code_cell("w = 0", "c3", failing),
        ]))
        server = self.start()
        not_yet = ("## Not yet accepted\n\nThis cell has dorv metadata but has never been "
                   "accepted. The `shas` field is empty, so it will always appear as `missing` "
                   "until accepted.\n\n")
        passing_text = (
            report_header("nb.ipynb", "c2", 2, "missing")
            + "## Cell source\n\n```python\nz = x + y\n```\n\n"
            + "## Existing fixtures\n\nNone\n\n## Existing diff\n\nNone\n\n"
            + "## Existing test\n\nName: sum\n```python\nfrom dorv import subtest\nwith "
              "subtest('adds up'):\n    assert z == 42\n\n```\n\n"
            + "## Test result\n\nAll 1 subtests passed:\n  - adds up \u2713\n\n"
            + not_yet + "The test passes. Accept the cell to stamp it as valid:\n\n"
            + snippet("accept", "nb.ipynb", "c2")
            + CLOSING + FILTERS)
        failing_text = (
            report_header("nb.ipynb", "c3", 3, "missing")
            + "## Cell source\n\n```python\nw = 0\n```\n\n"
            + "## Existing fixtures\n\nNone\n\n## Existing diff\n\nNone\n\n"
            + "## Existing test\n\nName: check\n```python\nfrom dorv import subtest\nwith "
              "subtest('a'):\n    pass\nwith subtest('b'):\n    assert False, 'nope'\n\n```\n\n"
            + "## Test result\n\nFAILED \u2014 1 of 2 subtests failed:\n  - a \u2713\n  - b "
              "\u2717 \u2014 AssertionError: nope\n\n"
            + not_yet + "The test is failing. Fix the metadata, re-run the test, then accept:\n\n"
            + update_snippet("nb.ipynb", "c3") + snippet("test", "nb.ipynb", "c3")
            + snippet("accept", "nb.ipynb", "c3")
            + CLOSING + hint("missing") + FILTERS)
        self.assert_answers(server, [
            (call(1, "repair_dorv", {"notebook_path": "nb.ipynb", "cell_id": "c2",
                                     "detail_level": {"other": "brief"}}),
             text_result(1, passing_text)),
            (call(2, "repair_dorv", {"notebook_path": "nb.ipynb", "cell_id": "c3"}),
             text_result(2, failing_text)),
        ])
        self.assert_ends_cleanly(server)

    def test_first_cell_needing_repair_without_a_test(self):
        self.write_notebook("my nb.ipynb", notebook([
            markdown_cell("# intro", "m1"),
            code_cell("", "c1", {"fixtures": {}, "diff": "--- a\n+++ b\n"}),
            code_cell("x = 1\n", "c2"),
        ]))
        path, word = "my nb.ipynb", "'my nb.ipynb'"
        want = (
            report_header(path, "c1", 1, "missing", word)
            + "## Cell source\n\n```python\n\n```\n\n"
            + "## Existing fixtures\n\nNone\n\n"
            + "## Existing diff\n\n```diff\n--- a\n+++ b\n```\n\n"
            + "## Existing test\n\nNone\n\n"
            + "## Incomplete metadata\n\nThis cell has some dorv metadata but is missing:\n"
              "- `fixtures` (if external resources or side effects are involved)\n"
              "- `test` \u2014 **required**\n\n"
            + "Create the missing fields. Fixtures are needed only if the cell has external "
              "resources or side effects. A diff is needed only to make the cell compatible with "
              "the dorv fixture-based environment.\n\n"
            + "```bash\ndorv update %s --data '{\n  \"cell_id\": \"c1\",\n  \"fixtures\": {\n    "
              "\"<fixture_name>\": {\n      \"description\": \"<what this fixture sets up>\",\n"
              "      \"priority\": 0,\n      \"source\": \"<python code>\"\n    }\n  },\n  "
              "\"diff\": \"<unified diff string, or omit entirely if not needed>\",\n  \"test\": "
              "{\n    \"name\": \"<descriptive_test_name>\",\n    \"source\": \"<python test code "
              "using dorv.subtest()>\"\n  }\n}'\n```\n" % word
            + "\nThen run the test to confirm it passes:\n\n" + snippet("test", word, "c1")
            + "Once passing, accept:\n\n" + snippet("accept", word, "c1")
            + "Call with `detail_level: {\"missing\": \"detailed\"}` for full instructions.\n\n"
            + CLOSING + FILTERS)
        server = self.start()
        self.assert_answers(server, [
            (call(1, "repair_dorv", {"notebook_path": path, "cell_id": None,
                                     "detail_level": {"missing": "brief"}}),
             text_result(1, want)),
        ])
        self.assert_ends_cleanly(server)

    def test_a_diff_that_does_not_apply_is_the_test_result_and_nothing_runs(self):
        real = self.path("real.txt")
        source = "with open(%r, 'w') as f:\n    f.write('real data, edited')\n" % real
        stale = ("--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-with open(%r, 'w') as f:\n"
                 "+with open(FAKE, 'w') as f:\n     f.write('real data')\n" % real)
        self.write_notebook("nb.ipynb", notebook([
            code_cell(source, "c1", with_test("assert True\n", diff=stale)),
        ]))
        want = (
            report_header("nb.ipynb", "c1", 0, "missing, diff_conflict")
            + "## Cell source\n\n```python\n%s```\n\n" % source
            + "## Existing fixtures\n\nNone\n\n"
            + "## Existing diff\n\n```diff\n%s```\n\n" % stale
            + "## Existing test\n\nName: t\n```python\nassert True\n\n```\n\n"
            + "## Test result\n\nERROR in phase `cell_source`: applying diff for cell `c1`: "
              "failed to apply diff: error applying hunk #1\n\n"
            + "## Not yet accepted\n\nThis cell has dorv metadata but has never been accepted. "
              "The `shas` field is empty, so it will always appear as `missing` until accepted."
              "\n\n" + could_not_run_brief("c1") + diff_update_snippet("nb.ipynb", "c1")
            + snippet("test", "nb.ipynb", "c1") + snippet("accept", "nb.ipynb", "c1")
            + "## Diff conflict\n\nStored diff (broken):\n```diff\n%s```\n\n" % stale
            + "Produce the patched cell source with your intended changes, call `generate_diff` "
              "to get the correct diff, then update. Or remove the diff if no longer needed.\n\n"
            + diff_update_snippet("nb.ipynb", "c1")
            + "Then run the test to confirm it passes:\n\n" + snippet("test", "nb.ipynb", "c1")
            + "Once passing, accept:\n\n" + snippet("accept", "nb.ipynb", "c1")
            + "Call with `detail_level: {\"diff_conflict\": \"detailed\"}` for full "
              "instructions.\n\n"
            + CLOSING + FILTERS)
        server = self.start()
        self.assert_answers(server, [
            (call(1, "repair_dorv", {"notebook_path": "nb.ipynb",
                                     "detail_level": {"diff_conflict": "brief"}}),
             text_result(1, want)),
        ])
        self.assert_ends_cleanly(server)
        self.assertFalse(os.path.exists(real))

    def test_bulk_accept_takes_exactly_the_cells_flagged_only_for_ancestor_modified(self):
        test = with_test("pass\n")
        path = self.write_notebook("nb.ipynb", notebook([
            code_cell("x = 1\n", "a", test),
            code_cell("y = x\n", "b"),
            markdown_cell("# between", "m"),
            code_cell("z = y\n", "c", test),
            code_cell("w = z\n", "d", test),
        ]))
        self.assertEqual(run(["accept", path, "--all"])[0], 0)
        nb = json.loads(self.read(path))
        nb["cells"][0]["source"] = ["x = 2\n"]
        nb["cells"][3]["source"] = ["z = y + 0\n"]
        self.write_notebook("nb.ipynb", nb)

        def changed(cell_id):
            return ("- Cell `%s` (which this cell depends on) was modified since this cell was "
                    "last accepted. Check whether the changes affect this cell's tests, then run "
                    "`dorv accept`.\n" % cell_id)

        bulk = "```bash\ndorv accept nb.ipynb --filter \"cell:b,d\"\n```\n\n"
        # Cell b was accepted without a test: it has no test to fail, and needs one.
        want = (
            report_header("nb.ipynb", "b", 1, "ancestor_modified")
            + "## Cell source\n\n```python\ny = x\n```\n\n"
            + "## Existing fixtures\n\nNone\n\n## Existing diff\n\nNone\n\n"
            + "## Existing test\n\nNone\n\n"
            + "## Ancestor modified\n\nChanged ancestors:\n" + changed("a") + "\n"
            + "Preceding cells have changed, which may affect this cell's execution context. The "
              "fixtures and diff may need updating if the upstream data shape or control flow "
              "changed.\n\n**If the upstream change is trivial and you are confident none of the "
              "affected cells need updating**, you can bulk-accept all cells that only have this "
              "diagnostic in one command:\n\n" + bulk
            + "To accept only cells up to a given notebook position (0-based, inclusive), combine "
              "with an index filter. For example, to accept those of them from position 0 "
              "through 7:\n\n"
            + "```bash\ndorv accept nb.ipynb --filter \"cell:b,d\" --filter \"index:..7\"\n"
              "```\n\n"
            + "This cell has no test yet. Add one: Python code with subtests that verify the cell "
              "behaves correctly, using `dorv.subtest(\"name\")` as a context manager for each "
              "subtest (`dorv scaffold test` prints the fragment). Store it with `dorv update`, "
              "run it, then accept once it passes:\n\n"
            + "```bash\ndorv update nb.ipynb --data '{\n  \"cell_id\": \"b\",\n  \"test\": {\n"
              "    \"name\": \"<descriptive_test_name>\",\n    \"source\": \"<python test code "
              "using dorv.subtest()>\"\n  }\n}'\n```\n\n"
            + snippet("test", "nb.ipynb", "b") + snippet("accept", "nb.ipynb", "b")
            + CLOSING + hint("ancestor_modified") + FILTERS)
        server = self.start()
        self.assert_answers(server, [
            (call(1, "repair_dorv", {"notebook_path": "nb.ipynb", "cell_id": "b"}),
             text_result(1, want)),
        ])
        self.assert_ends_cleanly(server)
        # The command as given accepts b and d; c keeps its own change, a its own.
        command = bulk.split("\n")[1].replace("dorv", DORV, 1)
        self.assertEqual(subprocess.run(["bash", "-c", command], cwd=self.dir).returncode, 0)
        code, out, _ = run(["status", path])
        types = {cell["cell_id"]: [d["type"] for d in cell["status"]["diagnostics"]]
                 for cell in json.loads(out)}
        self.assertEqual((code, types), (1, {"a": ["needs_review"],
                                             "c": ["needs_review", "ancestor_modified"]}))

    def test_answers_without_a_report(self):
        self.write_notebook("nb.ipynb", notebook([markdown_cell("# only text", "m1")]))
        self.write_notebook("two.ipynb", notebook([code_cell("x = 1\n", "c1")]))
        self.assertEqual(run(["accept", self.path("two.ipynb"), "--all"])[0], 0)
        server = self.start()
        self.assert_answers(server, [
            (call(1, "repair_dorv", {"notebook_path": "nb.ipynb"}),
             text_result(1, "All cells in `nb.ipynb` are valid. Nothing to repair.")),
            (call(2, "repair_dorv", {"notebook_path": "two.ipynb"}),
             text_result(2, "All cells in `two.ipynb` are valid. Nothing to repair.")),
            (call(3, "repair_dorv", {"notebook_path": "two.ipynb", "cell_id": "c1"}),
             text_result(3, "Cell `c1` in `two.ipynb` is already valid. Nothing to repair.")),
            (call(4, "repair_dorv", {"notebook_path": "nb.ipynb", "cell_id": "m1"}),
             error(4, -32603, "Code cell `m1` not found in `nb.ipynb`")),
            (call(5, "repair_dorv", {"notebook_path": "none.ipynb"}),
             error(5, -32603, "reading notebook none.ipynb: No such file or directory "
                              "(os error 2)")),
        ])
        self.assert_ends_cleanly(server)
