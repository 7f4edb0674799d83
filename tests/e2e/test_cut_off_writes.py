"""Writes in place cut off at every step, by a kill, a failure or a stop signal: the next command
finds the old text or the new, puts back the old one from the rollback copy where it lies, and
readers never see a half-written notebook."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import test_lsp
import test_mcp
from support import DORV, TempDirTest, code_cell, notebook, notebook_text, run
from test_writing_in_place import (AsNobody, blocked_on_lock, error_report, finish, lock_file,
                                   run_traced, start, traced_env)

COPY = ".nb.ipynb.dorv-old"
PUT_BACK = f"put back the old text of nb.ipynb from {COPY}: a dorv command writing it was cut off\n"
# The syscalls of an in-place write: the copy, its flush, its naming, the folder's flush, the new
# text, the truncation, the file's flush, the copy's removal and the folder's flush again.
WRITE_STEPS = "copy_file_range,fsync,linkat,renameat,renameat2,pwrite64,ftruncate,unlinkat"
LONG_FIXTURE = {"description": "long", "priority": 0, "source": "x = 1\n" * 400}
SHORT_FIXTURE = {"description": "d", "priority": 0, "source": "s = 1\n"}
# Replaces a long fixture by a short one, so that the new text is shorter than the old and a file
# left untruncated is torn.
UPDATE = ["update", "nb.ipynb", "--data", json.dumps({"cell_id": "a", "fixtures": {"f": SHORT_FIXTURE}})]

needs_strace = unittest.skipUnless(shutil.which("strace"), "strace is not installed")


class InPlaceFiles(TempDirTest):
    """nb.ipynb with a second name, other.ipynb, so that every write is in place."""

    def setUp(self):
        super().setUp()
        self.old_text = notebook_text(notebook([
            code_cell("a = 1\n", cell_id="a", dorv={"fixtures": {"f": LONG_FIXTURE}}),
            code_cell("b = a\n", cell_id="b")]))

    def make_files(self):
        for name in os.listdir(self.dir):
            path = self.path(name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        self.write_notebook("nb.ipynb", self.old_text)
        os.link(self.path("nb.ipynb"), self.path("other.ipynb"))

    def listing(self):
        return sorted(os.listdir(self.dir))

    def new_text(self):
        """The text UPDATE writes over the old one."""
        self.make_files()
        self.assertEqual(run(UPDATE, cwd=self.dir), (0, "", ""))
        text = self.read(self.path("nb.ipynb"))
        self.assertLess(len(text), len(self.old_text))
        return text

    def torn_with_copy(self):
        """The files a write killed halfway leaves: the notebook torn, the old text in the copy."""
        self.make_files()
        with open(self.path(COPY), "w", encoding="utf-8") as f:
            f.write(self.old_text)
        with open(self.path("nb.ipynb"), "r+", encoding="utf-8") as f:
            f.write(self.old_text[: len(self.old_text) // 2].replace("x = 1", "y = 2"))


@needs_strace
class KilledWriteTest(InPlaceFiles):
    def write_steps(self):
        """Each syscall of a whole write, as (name, its count so far): the points to kill at."""
        self.make_files()
        trace = tempfile.NamedTemporaryFile(prefix="dorv-trace-", delete=False)
        trace.close()
        self.addCleanup(os.remove, trace.name)
        proc = run_traced(["-e", f"trace={WRITE_STEPS}", "-o", trace.name], UPDATE, self.dir)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        names = [m.group(1) for line in self.read(trace.name).splitlines()
                 if (m := re.match(r"(?:\[pid +\d+\] |\d+ +)?(\w+)\(", line))]
        self.assertIn("pwrite64", names)
        return [(name, names[:i + 1].count(name)) for i, name in enumerate(names)]

    def test_a_write_killed_at_any_step_leaves_the_old_text_or_the_new(self):
        new_text = self.new_text()
        steps = self.write_steps()
        # The next command is a reader, then a writer: both put the old text back.
        for next_args in (["view", "nb.ipynb", "--fields", "id"], UPDATE):
            for name, count in steps:
                with self.subTest(step=f"{name} #{count}", next=next_args[0]):
                    self.make_files()
                    proc = run_traced(["-e", f"trace={name}", "-e",
                                       f"inject={name}:signal=KILL:when={count}", "-o", os.devnull],
                                      UPDATE, self.dir)
                    self.assertEqual(proc.returncode, -9)
                    left = self.listing()
                    self.assertIn(left, [["nb.ipynb", "other.ipynb"],
                                         [COPY, "nb.ipynb", "other.ipynb"]])
                    copied = COPY in left
                    if copied:
                        # A copy under its name is always whole.
                        self.assertEqual(self.read(self.path(COPY)), self.old_text)
                    else:
                        self.assertIn(self.read(self.path("nb.ipynb")), [self.old_text, new_text])
                    was = self.read(self.path("nb.ipynb"))
                    code, out, err = run(next_args, cwd=self.dir)
                    self.assertEqual(err, PUT_BACK if copied else "")
                    self.assertEqual(self.listing(), ["nb.ipynb", "other.ipynb"])
                    if next_args[0] == "view":
                        self.assertEqual(code, 0)
                        self.assertEqual(self.read(self.path("nb.ipynb")),
                                         self.old_text if copied else was)
                    else:
                        self.assertEqual((code, out), (0, ""))
                        self.assertEqual(self.read(self.path("nb.ipynb")), new_text)
                    self.assertEqual(os.stat(self.path("other.ipynb")).st_ino,
                                     os.stat(self.path("nb.ipynb")).st_ino)

    def test_the_old_text_is_put_back_when_the_new_cannot_be_written(self):
        context = ["writing notebook to nb.ipynb", "writing notebook nb.ipynb"]
        for name, count, error, text in [
                ("pwrite64", 1, "ENOSPC", "No space left on device (os error 28)"),
                ("ftruncate", 2, "EIO", "Input/output error (os error 5)"),
                ("fsync", 3, "EDQUOT", "Disk quota exceeded (os error 122)"),
                # A copy that cannot be removed would undo the write at the next command.
                ("unlinkat", 1, "EPERM",
                 f'Operation not permitted (os error 1) at path "{COPY}"')]:
            with self.subTest(step=name):
                self.make_files()
                proc = run_traced(["-e", f"trace={name}", "-e",
                                   f"inject={name}:error={error}:when={count}", "-o", os.devnull],
                                  UPDATE, self.dir)
                self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr.decode()),
                                 (1, "", error_report(context + [text])))
                self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)
                if name == "unlinkat":
                    self.assertEqual(self.read(self.path(COPY)), self.old_text)
                    self.assertEqual(run(["view", "nb.ipynb", "--fields", "id"],
                                         cwd=self.dir)[::2], (0, PUT_BACK))
                self.assertEqual(self.listing(), ["nb.ipynb", "other.ipynb"])

    def test_a_stop_signal_during_the_write_waits_for_its_end(self):
        new_text = self.new_text()
        # (signal, whether the writer starts with it ignored, as `nohup` starts it)
        cases = [(signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGHUP, False),
                 (signal.SIGTERM, True)]
        for sig, ignored in cases:
            with self.subTest(signal=sig.name, ignored=ignored):
                self.make_files()
                # The new text's write is slowed down, so that the signal surely comes in the
                # middle of the write: while the copy is there.
                tracer = subprocess.Popen(
                    ["strace", "-f", "-qq", "-e", "signal=none", "-e", "trace=pwrite64", "-e",
                     "inject=pwrite64:delay_enter=1000000:when=1", "-o", os.devnull, DORV] + UPDATE,
                    cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=traced_env(),
                    preexec_fn=(lambda: signal.signal(sig, signal.SIG_IGN)) if ignored else None)
                while not os.path.exists(self.path(COPY)) and tracer.poll() is None:
                    time.sleep(0.001)
                self.assertIsNone(tracer.poll(), "the write ended before its copy was seen")
                with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as children:
                    writer = int(children.read().split()[0])
                os.kill(writer, sig)
                out, err = tracer.communicate(timeout=300)
                self.assertEqual((tracer.returncode, out, err),
                                 (0 if ignored else 128 + sig, b"", b""))
                self.assertEqual(self.read(self.path("nb.ipynb")), new_text)
                self.assertEqual(self.listing(), ["nb.ipynb", "other.ipynb"])


class LeftCopyTest(InPlaceFiles):
    def test_every_command_puts_the_old_text_back_first(self):
        nb = json.loads(self.old_text)
        commands = [
            (["status", "nb.ipynb"], None),
            (["view", "nb.ipynb"], None),
            (["test", "nb.ipynb", "--filter", "cell:b"], None),
            (["playground", "--non-interactive", "nb.ipynb"], None),
            (["accept", "--all", "nb.ipynb"], "writes"),
            (UPDATE, "writes"),
            (["upgrade", "nb.ipynb"], "nbformat 4.5"),
            (["edit", "nb.ipynb"], "writes"),
        ]
        for args, effect in commands:
            with self.subTest(args=args[0]):
                self.torn_with_copy()
                code, out, err = run(args, cwd=self.dir)
                self.assertTrue(err.startswith(PUT_BACK), err)
                self.assertNotIn(COPY, os.listdir(self.dir))
                if effect is None:
                    self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)
                self.assertEqual(json.loads(self.read(self.path("other.ipynb")))["cells"][1]["id"],
                                 nb["cells"][1]["id"])

    def test_the_servers_put_the_old_text_back_before_they_read(self):
        # An MCP tool, then the LSP reading a watched file.
        self.torn_with_copy()
        mcp = test_mcp.Server(self.dir, dict(os.environ))
        self.addCleanup(lambda: mcp.proc.poll() is None and mcp.proc.kill())
        mcp.ask(test_mcp.request(0, "initialize", test_mcp.INITIALIZE))
        mcp.send(test_mcp.notification("notifications/initialized"))
        answer = json.loads(mcp.ask(test_mcp.call(1, "repair_dorv", {"notebook_path": "nb.ipynb"})))
        self.assertEqual(answer["id"], 1)
        code, _, err = mcp.finish()
        self.assertEqual((code, err.decode()), (0, PUT_BACK))
        self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)
        self.assertEqual(self.listing(), ["nb.ipynb", "other.ipynb"])

        self.torn_with_copy()
        server = test_lsp.Server()
        self.addCleanup(server.close)
        server.send(test_lsp.request(1, "initialize", {"capabilities": {}}))
        self.assertEqual(server.next(), test_lsp.frame(test_lsp.INITIALIZE_ANSWER))
        server.send(test_lsp.notify("initialized", {}))
        self.assertEqual(server.next(), test_lsp.frame(test_lsp.REGISTRATION))
        server.send(test_lsp.message({"jsonrpc": "2.0", "id": 0, "result": None}))
        self.assertEqual(server.next(), test_lsp.frame(test_lsp.READY))
        uri = test_lsp.file_uri(self.path("nb.ipynb"))
        server.send(test_lsp.notify("workspace/didChangeWatchedFiles",
                                    {"changes": [{"uri": uri, "type": 2}]}))
        published = json.loads(server.next().split(b"\r\n\r\n", 1)[1])
        self.assertEqual(published["params"]["uri"], uri)
        server.proc.stdin.close()
        self.assertEqual(server.proc.wait(timeout=300), 0)
        self.assertEqual(server.proc.stderr.read().decode(), PUT_BACK.replace(
            "nb.ipynb from", f"{self.path('nb.ipynb')} from").replace(
            f" {COPY}:", f" {self.path(COPY)}:"))
        self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)
        self.assertEqual(self.listing(), ["nb.ipynb", "other.ipynb"])

    def test_a_temporary_copy_is_never_taken_for_the_old_text(self):
        # What a kill before the copy's naming could leave, on a file system without unnamed files.
        self.make_files()
        with open(self.path(COPY + ".Ab12Cd"), "w") as f:
            f.write("{\"half\": ")
        self.assertEqual(run(["view", "nb.ipynb", "--fields", "id"], cwd=self.dir)[::2], (0, ""))
        self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)

    def test_a_copy_name_taken_by_another_kind_of_file_is_an_error(self):
        for kind, make in [("a directory", os.mkdir),
                           ("a symbolic link", lambda path: os.symlink("nb.ipynb", path)),
                           ("a FIFO", os.mkfifo)]:
            for args, context in [(["status", "nb.ipynb"], ["loading notebook nb.ipynb",
                                                            "reading notebook nb.ipynb"]),
                                  (["accept", "--all", "nb.ipynb"], [])]:
                with self.subTest(kind=kind, args=args[0]):
                    self.make_files()
                    make(self.path(COPY))
                    message = f"cannot use {COPY} for the copy of nb.ipynb: it is {kind}, not a " \
                              "regular file"
                    want = error_report(context + [message]) if context else f"Error: {message}\n"
                    self.assertEqual(run(args, cwd=self.dir, timeout=60), (1, "", want))
                    self.assertEqual(self.read(self.path("nb.ipynb")), self.old_text)
                    self.assertIn(COPY, os.listdir(self.dir))


class CopyNotPutBackTest(AsNobody, InPlaceFiles):
    def test_a_copy_that_cannot_be_put_back_stops_the_command_and_changes_nothing(self):
        hint = f"To put it back: cp {COPY} nb.ipynb && rm {COPY}"
        reason = "Permission denied (os error 13)"
        message = (f"nb.ipynb may be half-written: a dorv command writing it was cut off, and its "
                   f"old text cannot be put back from {COPY}: {reason}\n{hint}")
        for args, context in [(["status", "nb.ipynb"], ["loading notebook nb.ipynb",
                                                        "reading notebook nb.ipynb"]),
                              (["view", "nb.ipynb"], ["loading notebook nb.ipynb",
                                                      "reading notebook nb.ipynb"]),
                              (["accept", "--all", "nb.ipynb"], [])]:
            with self.subTest(args=args[0]):
                self.torn_with_copy()
                os.chmod(self.dir, 0o755)
                os.chmod(self.path("nb.ipynb"), 0o444)  # for nobody, as for any user not root
                before = {name: self.read(self.path(name)) for name in os.listdir(self.dir)}
                code, out, err = self.run_unprivileged(args)
                # The message's continuation line is indented under a context chain.
                want = error_report(context + [message.replace("\n", "\n       ")]) if context \
                    else f"Error: {message}\n"
                self.assertEqual((code, out, err), (1, "", want))
                self.assertEqual({name: self.read(self.path(name)) for name in os.listdir(self.dir)},
                                 before)


class ReaderLockTest(InPlaceFiles):
    def test_a_reader_waits_for_a_writer_and_reads_beside_another_reader(self):
        self.make_files()
        held = lock_file(self.path("nb.ipynb"))
        try:
            reader = start(["view", "nb.ipynb", "--fields", "id"], self.dir)
            while reader.poll() is None and not blocked_on_lock(reader.pid):
                time.sleep(0.01)
            self.assertIsNone(reader.poll(), "the reader did not wait for the writer's lock")
        finally:
            os.close(held)
        code, out, err = finish([reader])[0]
        self.assertEqual(code, 0)
        self.assertIn(err, ["", "waiting for another dorv command writing nb.ipynb...\n"])
        # A shared lock held elsewhere lets a reader through.
        fd = os.open(self.path("nb.ipynb"), os.O_RDONLY)
        try:
            import fcntl
            fcntl.flock(fd, fcntl.LOCK_SH)
            self.assertEqual(run(["view", "nb.ipynb", "--fields", "id"], cwd=self.dir)[0], 0)
        finally:
            os.close(fd)

    def test_readers_never_see_a_half_written_notebook(self):
        updates = [json.dumps({"cell_id": "a", "fixtures": {"f": fixture}})
                   for fixture in (LONG_FIXTURE, SHORT_FIXTURE)]
        texts = [self.old_text]
        for data in updates:
            self.make_files()
            self.assertEqual(run(["update", "nb.ipynb", "--data", data], cwd=self.dir)[0], 0)
            texts.append(self.read(self.path("nb.ipynb")))
        self.make_files()
        for round_ in range(20):
            writer = start(["update", "nb.ipynb", "--data", updates[round_ % 2]], self.dir)
            readers = [start(["view", "nb.ipynb", "--fields", "id"], self.dir) for _ in range(3)]
            results = finish([writer] + readers)
            self.assertEqual(results[0][0], 0, results[0])
            for code, out, err in results[1:]:
                self.assertEqual((code, err.replace(
                    "waiting for another dorv command writing nb.ipynb...\n", "")), (0, ""))
            self.assertIn(self.read(self.path("nb.ipynb")), texts)


if __name__ == "__main__":
    unittest.main()
