"""`dorv lsp`: the language server over pipes, checked message by message with exact bytes."""

import json
import os
import queue
import subprocess
import threading
import urllib.parse

from support import DORV, TempDirTest, code_cell, markdown_cell, notebook, notebook_text, run

MISSING = ("This cell has no tests or fixtures. Use the `repair_dorv` MCP tool for guided setup, "
           "or run `dorv update` to add fixtures and a test, then `dorv accept` to baseline it.")
CONFLICT = ("diff does not apply cleanly to the current source. Regenerate the diff or update "
            "the source to match.")
UPGRADE = "Notebook is not nbformat 4.5. Run `dorv upgrade <path>` to add stable cell IDs."
BROKEN_DIFF = "--- original\n+++ modified\n@@ -1 +1 @@\n-q = 9\n+q = 2\n"

# Guards against a server that hangs; no test depends on how fast anything is.
DEADLINE = 120

INITIALIZE_ANSWER = (b'{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"textDocumentSync":'
                     b'{"change":1,"openClose":true,"save":{"includeText":true}}},'
                     b'"serverInfo":{"name":"dorv","version":"0.1.5"}}}')
REGISTRATION = (b'{"jsonrpc":"2.0","id":0,"method":"client/registerCapability","params":'
                b'{"registrations":[{"id":"dorv-ipynb-watcher","method":'
                b'"workspace/didChangeWatchedFiles","registerOptions":{"watchers":'
                b'[{"globPattern":"**/*.ipynb","kind":2}]}}]}}')
READY = (b'{"jsonrpc":"2.0","method":"window/logMessage","params":'
         b'{"message":"dorv LSP ready","type":3}}')


def frame(body):
    if isinstance(body, str):
        body = body.encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def message(payload):
    return frame(json.dumps(payload, ensure_ascii=False))


def request(id_, method, params=None):
    payload = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        payload["params"] = params
    return message(payload)


def notify(method, params=None):
    payload = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        payload["params"] = params
    return message(payload)


def published(uri, diagnostics):
    body = ('{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":'
            '{"diagnostics":[%s],"uri":"%s"}}' % (",".join(diagnostics), uri))
    return frame(body)


def diagnostic(code, message_text, start, end, severity=1):
    return ('{"code":"%s","message":"%s","range":{"end":{"character":%d,"line":%d},'
            '"start":{"character":%d,"line":%d}},"severity":%d,"source":"dorv"}'
            % (code, message_text, end[1], end[0], start[1], start[0], severity))


def file_uri(path):
    return "file://" + urllib.parse.quote(path)


# A markdown cell, then a code cell without a record, in the layout Jupyter writes: the code
# cell's source list opens on line 14 after `   "source": ` and closes on line 17 at `   ]`.
SESSION_NOTEBOOK = notebook([markdown_cell("# T", "m1"),
                             code_cell(["x = 1\n", "y = 2"], "abcdefghij")])
SESSION_DIAGNOSTIC = diagnostic("missing", "[1] abcdefgh: " + MISSING, (14, 13), (17, 4))


class Server:
    """The binary serving over pipes; a thread cuts what it writes into framed messages."""

    def __init__(self):
        self.proc = subprocess.Popen([DORV, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.messages = queue.Queue()
        self.rest = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        out = self.proc.stdout
        while True:
            header = b""
            while not header.endswith(b"\r\n\r\n"):
                byte = out.read(1)
                if not byte:
                    # Bytes after the last whole message, which a sound server never leaves.
                    self.rest = header
                    self.messages.put(None)
                    return
                header += byte
            length = int(header[len(b"Content-Length: "):-4])
            self.messages.put(header + out.read(length))

    def close(self):
        """Ends a server that a failed test left running."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(DEADLINE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def next(self):
        """The next whole message the server wrote, header included; None at its end."""
        return self.messages.get(timeout=DEADLINE)

    def finish(self, close_input=True):
        """Closes the input when asked, waits for the end; gives (exit code, unread messages)."""
        if close_input:
            self.proc.stdin.close()
        code = self.proc.wait(timeout=DEADLINE)
        left = []
        while True:
            item = self.next()
            if item is None:
                break
            left.append(item)
        if self.rest:
            left.append(self.rest)
        self.reader.join()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()
        return code, left


class LspTest(TempDirTest):

    def start(self):
        server = Server()
        self.addCleanup(server.close)
        return server

    def initialized(self):
        server = self.start()
        server.send(request(1, "initialize", {"capabilities": {}}))
        self.assertEqual(server.next(), frame(INITIALIZE_ANSWER))
        server.send(notify("initialized", {}))
        self.assertEqual(server.next(), frame(REGISTRATION))
        server.send(message({"jsonrpc": "2.0", "id": 0, "result": None}))
        self.assertEqual(server.next(), frame(READY))
        return server

    def test_document_session(self):
        server = self.initialized()
        uri = "file:///work/a.ipynb"
        text = notebook_text(SESSION_NOTEBOOK)
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "json", "version": 1, "text": text}}))
        self.assertEqual(server.next(), published(uri, [SESSION_DIAGNOSTIC]))

        # Only the first change is read: here a notebook in an older format.
        old = notebook_text(notebook([], minor=4))
        server.send(notify("textDocument/didChange", {
            "textDocument": {"uri": uri, "version": 2},
            "contentChanges": [{"text": old}, {"text": text}]}))
        self.assertEqual(server.next(), published(uri, [diagnostic(
            "upgrade_required", UPGRADE, (0, 0), (0, 0))]))

        # Empty texts and a document that is no notebook publish nothing; the save with a
        # notebook whose only code cell has a diff that does not apply publishes its diagnostics.
        server.send(notify("textDocument/didChange", {
            "textDocument": {"uri": uri, "version": 3}, "contentChanges": []}))
        server.send(notify("textDocument/didSave", {"textDocument": {"uri": uri}}))
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///work/x.py", "languageId": "python", "version": 1,
            "text": "import os\n"}}))
        server.send(notify("textDocument/didClose", {"textDocument": {"uri": uri}}))
        conflict = notebook([code_cell("x", "c1", dorv={"diff": BROKEN_DIFF})])
        conflict_text = json.dumps(conflict)
        start = conflict_text.index('"source": ') + len('"source": ')
        server.send(notify("textDocument/didSave", {"textDocument": {"uri": uri},
                                                    "text": conflict_text}))
        self.assertEqual(server.next(), published(uri, [
            diagnostic("missing", "[0] c1: " + MISSING, (0, start), (0, start + 3)),
            diagnostic("diff_conflict", "[0] c1: " + CONFLICT, (0, start), (0, start + 3))]))

        server.send(request(2, "textDocument/hover", {}))
        self.assertEqual(server.next(), frame(
            b'{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}}'))
        server.send(request(3, "shutdown"))
        self.assertEqual(server.next(), frame(b'{"jsonrpc":"2.0","id":3,"result":null}'))
        server.send(request(4, "shutdown"))
        self.assertEqual(server.next(), frame(
            b'{"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid request"}}'))
        server.send(notify("exit"))
        self.assertEqual(server.finish(), (0, []))

    def test_accepted_notebook_publishes_an_empty_list(self):
        path = self.write_notebook("n.ipynb", notebook([code_cell("a = 1\n", "c1"),
                                                        code_cell("b = 2\n", "c2")]))
        self.assertEqual(run(["accept", "--all", path])[0], 0)
        server = self.initialized()
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///n.ipynb", "languageId": "json", "version": 1,
            "text": self.read(path)}}))
        self.assertEqual(server.next(), published("file:///n.ipynb", []))
        self.assertEqual(server.finish(), (0, []))

    def test_missing_says_what_the_never_accepted_cell_holds(self):
        nb = notebook([
            code_cell("a", "c1", dorv={"test": {"name": "t", "source": "assert a"}}),
            code_cell("b", "c2", dorv={"fixtures": {"f": {"description": "d", "priority": 0,
                                                          "source": "b = 1"}}}),
            code_cell("c", "c3", dorv={}),
        ])
        text = json.dumps(nb)
        starts = []
        at = 0
        for _ in range(3):
            # The cell's own source stands after its outputs, past the record's sources.
            at = text.index('"outputs": [], "source": "', at) + len('"outputs": [], "source": ')
            starts.append(at)
            at += 1
        messages = [
            "Tests exist but have never been validated against the current source (no SHA "
            "recorded yet). Check them with `dorv test <notebook> --filter cell:c1`, then run "
            "`dorv accept <notebook> --filter cell:c1` to lock in the current state.",
            "Fixtures exist but no test yet, and the cell has never been accepted (no SHA "
            "recorded yet). Add a test with `dorv update` (`dorv scaffold test` prints the "
            "fragment), check it with `dorv test <notebook> --filter cell:c2`, then run `dorv "
            "accept <notebook> --filter cell:c2` to lock in the current state.",
            MISSING,
        ]
        server = self.initialized()
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///n.ipynb", "languageId": "json", "version": 1, "text": text}}))
        self.assertEqual(server.next(), published("file:///n.ipynb", [
            diagnostic("missing", "[%d] c%d: %s" % (i, i + 1, messages[i]),
                       (0, starts[i]), (0, starts[i] + 3))
            for i in range(3)]))
        self.assertEqual(server.finish(), (0, []))

    def test_watched_files(self):
        server = self.initialized()
        os.mkdir(self.path("my dir"))
        on_disk = self.write_notebook("my dir/é nb.ipynb", SESSION_NOTEBOOK)
        upper = self.write_notebook("upper.IPYNB", SESSION_NOTEBOOK)
        script = self.write_notebook("script.py", SESSION_NOTEBOOK)
        uri = file_uri(on_disk)
        self.assertIn("my%20dir/%C3%A9%20nb.ipynb", uri)
        # An open document with unsaved changes: the file on disk replaces its diagnostics.
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": uri, "languageId": "json", "version": 1,
            "text": notebook_text(notebook([], minor=4))}}))
        self.assertEqual(server.next(), published(uri, [diagnostic(
            "upgrade_required", UPGRADE, (0, 0), (0, 0))]))
        server.send(notify("workspace/didChangeWatchedFiles", {"changes": [
            {"uri": file_uri(upper), "type": 2},
            {"uri": file_uri(script), "type": 2},
            {"uri": file_uri(self.path("deleted.ipynb")), "type": 3},
            {"uri": uri, "type": 2}]}))
        self.assertEqual(server.next(), published(uri, [SESSION_DIAGNOSTIC]))
        self.assertEqual(server.finish(), (0, []))

    def test_publications_follow_the_order_of_the_texts(self):
        # Forty texts of one document sent at once, each naming its first cell after its number:
        # what is published comes in that order, and the last text is published last.
        server = self.initialized()
        uri = "file:///work/quick.ipynb"
        count = 40
        others = [code_cell("y = %d\n" % i, "other%d" % i) for i in range(50)]
        texts = [notebook_text(notebook([code_cell("x = 1\n", "cell%d" % i)] + others))
                 for i in range(count)]
        server.send(b"".join(notify("textDocument/didChange", {
            "textDocument": {"uri": uri, "version": i}, "contentChanges": [{"text": text}]})
            for i, text in enumerate(texts)))
        numbers = []
        while not numbers or numbers[-1] != count - 1:
            body = json.loads(server.next().split(b"\r\n\r\n", 1)[1])
            self.assertEqual(body["params"]["uri"], uri)
            first = body["params"]["diagnostics"][0]["message"]
            numbers.append(int(first.split(":")[0][len("[0] cell"):]))
        self.assertEqual(numbers, sorted(set(numbers)))
        server.send(request(2, "shutdown") + notify("exit"))
        self.assertEqual(server.next(), frame(b'{"jsonrpc":"2.0","id":2,"result":null}'))
        self.assertEqual(server.finish(), (0, []))

    def test_messages_before_initialize(self):
        server = self.start()
        server.send(request(1, "shutdown"))
        self.assertEqual(server.next(), frame(
            b'{"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Server not initialized"}}'))
        server.send(notify("textDocument/didOpen", {"textDocument": {
            "uri": "file:///a.ipynb", "languageId": "json", "version": 1,
            "text": notebook_text(SESSION_NOTEBOOK)}}))
        server.send(request(1, "initialize", {}))
        self.assertEqual(server.next(), frame(INITIALIZE_ANSWER))
        server.send(request(2, "initialize", {}))
        self.assertEqual(server.next(), frame(
            b'{"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid request"}}'))
        self.assertEqual(server.finish(), (0, []))

    def test_exit_ends_the_server_at_once(self):
        # As an editor stopping its client does: the input stays open after "exit", and the
        # server ends by itself, 0 after "shutdown" and 1 without it.
        server = self.initialized()
        server.send(request(5, "shutdown"))
        self.assertEqual(server.next(), frame(b'{"jsonrpc":"2.0","id":5,"result":null}'))
        server.send(notify("exit"))
        self.assertEqual(server.finish(close_input=False), (0, []))
        for before, answers in ((b"", []),
                                (request(1, "initialize", {}), [frame(INITIALIZE_ANSWER)])):
            with self.subTest(before=before):
                server = self.start()
                server.send(before + notify("exit"))
                self.assertEqual(server.finish(close_input=False), (1, answers))

    def test_body_that_is_not_json_ends_serving(self):
        server = self.start()
        server.send(frame(b"{not json"))
        self.assertEqual(server.next(), frame(
            b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}'))
        self.assertEqual(server.finish(close_input=False), (0, []))

    def test_answer_is_written_when_the_input_ends_after_the_request(self):
        code, out, err = run(["lsp"], stdin=request(1, "initialize", {}))
        self.assertEqual((code, out.encode(), err), (0, frame(INITIALIZE_ANSWER), ""))

    def test_input_that_ends_at_once(self):
        self.assertEqual(run(["lsp"]), (0, "", ""))
