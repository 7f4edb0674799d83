"""Commands that rewrite a notebook file in place: writers side by side, the lock they hold, and
files whose kind, permissions, owner, links or attributes a rewrite must respect."""

import fcntl
import json
import os
import re
import select
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from support import DORV, REPO, TempDirTest, code_cell, notebook, notebook_text, run

sys.path.insert(0, os.path.join(REPO, "bench"))
import gen_notebook  # noqa: E402  (the benchmarks' generator of accepted notebooks)

FIXTURE = {"description": "d", "priority": 0, "source": "s = 1\n"}
NOBODY = 65534
UPDATE = json.dumps({"cell_id": "a", "fixtures": {"f": FIXTURE}})

# A command that rewrites nb.ipynb (old.ipynb for upgrade, an nbformat 4.4 notebook), and the
# context lines its write failure is reported under.
WRITERS = [
    (["accept", "--all", "nb.ipynb"], ["writing notebook to nb.ipynb", "writing notebook nb.ipynb"]),
    (["update", "nb.ipynb", "--data", UPDATE],
     ["writing notebook to nb.ipynb", "writing notebook nb.ipynb"]),
    (["upgrade", "old.ipynb"], ["writing upgraded notebook old.ipynb"]),
    (["edit", "--continue", "nb.ipynb"],
     ["writing source notebook to nb.ipynb", "writing notebook nb.ipynb"]),
]


def start(args, cwd):
    return subprocess.Popen([DORV] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(procs):
    """Waits for every process; gives (exit code, stdout, stderr) of each, in order."""
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        results.append((proc.returncode, out.decode(), err.decode()))
    return results


def waiting_notice(name):
    """What a writer says on standard error once it has waited a second for another one."""
    return f"waiting for another dorv command writing {name}...\n"


def assert_writers_done(test, results, names):
    """Every writer ended well: exit 0, nothing on stdout, and on stderr at most the notice that
    it waited for another writer (which one waits a second depends on the machine's load)."""
    for (code, out, err), name in zip(results, names):
        test.assertEqual((code, out), (0, ""))
        test.assertIn(err, ["", waiting_notice(name)])


def blocked_on_lock(pid):
    """Whether process `pid` waits for a file lock now: the kernel lists each waiter in
    /proc/locks, marked "->", with its process id."""
    with open("/proc/locks") as locks:
        return any(fields[1] == "->" and fields[5] == str(pid)
                   for fields in (line.split() for line in locks))


def wait_until_blocked(proc):
    """Waits until `proc` waits for a lock; False when it ends first."""
    while proc.poll() is None:
        if blocked_on_lock(proc.pid):
            return True
        time.sleep(0.01)
    return False


def lock_file(path):
    """Takes the exclusive lock on the file at `path` as a dorv writer would; gives the open
    file, whose closing releases it."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def lock_is_free(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def full_pipe():
    """A pipe whose buffer is full: a process writing to it waits until it is read."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    filler = 0
    for chunk in (4096, 1):
        while True:
            try:
                filler += os.write(write_end, b"x" * chunk)
            except BlockingIOError:
                break
    os.set_blocking(write_end, True)
    return read_end, write_end, filler


def read_to_end(fd):
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    os.close(fd)
    return data


def traced_env():
    """The environment of a dorv run under strace: a sanitizer build's leak check cannot work in
    a traced process, so it is left out there."""
    asan = ":".join(o for o in [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"] if o)
    return dict(os.environ, ASAN_OPTIONS=asan)


def run_traced(strace_args, args, cwd):
    """Runs dorv with `args` under strace with `strace_args`."""
    return subprocess.run(["strace", "-f", "-qq", "-e", "signal=none"] + strace_args + [DORV] + args,
                          cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                          env=traced_env())


def attributes(path):
    """Every extended attribute of the file at `path` (its ACL among them)."""
    return {name: os.getxattr(path, name) for name in sorted(os.listxattr(path))}


def acl_granting(uid):
    """An ACL (the value of "system.posix_acl_access") that lets user `uid` read and write,
    beside the owner's read and write and read for the group and others."""
    undefined = 0xFFFFFFFF
    user_obj, user, group_obj, mask, other = 0x01, 0x02, 0x04, 0x10, 0x20
    entries = [(user_obj, 6, undefined), (user, 6, uid), (group_obj, 4, undefined),
               (mask, 6, undefined), (other, 4, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def error_report(chain):
    """The error report of a chain of messages, outermost first."""
    if len(chain) == 2:
        return f"Error: {chain[0]}\n\nCaused by:\n    {chain[1]}\n"
    causes = "".join(f"    {i}: {line}\n" for i, line in enumerate(chain[1:]))
    return f"Error: {chain[0]}\n\nCaused by:\n{causes}"


class WriterFiles(TempDirTest):
    """A folder with nb.ipynb, old.ipynb (nbformat 4.4) and the editor notebook of nb.ipynb."""

    def setUp(self):
        super().setUp()
        self.addCleanup(os.chmod, self.dir, 0o755)  # so that the folder can be removed

    def make_files(self):
        """Starts each case afresh, whatever the last one left."""
        os.chmod(self.dir, 0o755)
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        nb = notebook([code_cell("a = 1\n", cell_id="a"), code_cell("b = a\n", cell_id="b")])
        self.write_notebook("nb.ipynb", nb)
        self.write_notebook("old.ipynb", notebook(nb["cells"], minor=4))
        self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)

    def contents(self):
        return {name: self.read(self.path(name)) for name in sorted(os.listdir(self.dir))}


class ConcurrentWritersTest(TempDirTest):
    ROUNDS = 5
    WRITERS = 8

    def setUp(self):
        super().setUp()
        # Large enough that each run spends a while between its read and its write.
        self.text = notebook_text(gen_notebook.make(300))

    def fixtures_of(self, cell):
        nb = json.loads(self.read(self.path("nb.ipynb")))
        return next(c for c in nb["cells"] if c["id"] == cell)["metadata"]["dorv"]["fixtures"]

    def test_concurrent_updates_keep_every_fixture(self):
        for round_ in range(self.ROUNDS):
            self.write_notebook("nb.ipynb", self.text)
            procs = [start(["update", "nb.ipynb", "--data", json.dumps(
                {"cell_id": "cell-00150", "fixtures": {f"added_{i}": FIXTURE}})], self.dir)
                for i in range(self.WRITERS)]
            assert_writers_done(self, finish(procs), ["nb.ipynb"] * self.WRITERS)
            self.assertEqual(sorted(self.fixtures_of("cell-00150")),
                             ["added_%d" % i for i in range(self.WRITERS)] + ["data_150"],
                             f"round {round_}")
            self.assertEqual(os.listdir(self.dir), ["nb.ipynb"])

    def test_accept_racing_update_keeps_both(self):
        for round_ in range(self.ROUNDS):
            nb = gen_notebook.make(300)
            nb["cells"][0]["source"] = ["# edited\n"]  # so accept rewrites every snapshot
            self.write_notebook("nb.ipynb", nb)
            procs = [start(["accept", "--all", "nb.ipynb"], self.dir),
                     start(["update", "nb.ipynb", "--data", json.dumps(
                         {"cell_id": "cell-00299", "fixtures": {"added": FIXTURE}})], self.dir)]
            assert_writers_done(self, finish(procs), ["nb.ipynb"] * 2)
            self.assertIn("added", self.fixtures_of("cell-00299"), f"round {round_}")
            # The accept's snapshots are kept: the edited first cell reads as reviewed.
            code, out, err = run(["status", "nb.ipynb", "--filter", "index:0"], cwd=self.dir)
            self.assertEqual((code, out, err), (0, "[]\n", ""), f"round {round_}")

    def test_concurrent_edits_create_one_editor_notebook(self):
        for round_ in range(self.ROUNDS):
            for name in os.listdir(self.dir):
                os.remove(self.path(name))
            self.write_notebook("nb.ipynb", self.text)
            results = finish([start(["edit", "nb.ipynb"], self.dir) for _ in range(4)])
            # Which run waits a second (and says so) depends on the machine's load.
            results = [(code, out, err.removeprefix(waiting_notice("nb.ipynb")))
                       for code, out, err in results]
            created = [r for r in results if r[0] == 0]
            self.assertEqual(len(created), 1, f"round {round_}: {results}")
            refused = (1, "", "Error: Editor notebook already exists: nb.dorv.ipynb\nUse `dorv "
                              "edit --continue nb.ipynb` to apply your changes, or\n     `dorv "
                              "edit --clean nb.ipynb` to discard it and start fresh.\n")
            self.assertEqual(sorted(results, key=lambda r: r[0])[1:], [refused] * 3)

    def test_writers_through_two_names_of_one_file_keep_every_change(self):
        self.write_notebook("nb.ipynb", self.text)
        os.link(self.path("nb.ipynb"), self.path("other.ipynb"))
        inode = os.stat(self.path("nb.ipynb")).st_ino
        names = ["nb.ipynb", "other.ipynb"] * 8
        procs = [start(["update", name, "--data", json.dumps(
            {"cell_id": "cell-00150", "fixtures": {f"added_{i}": FIXTURE}})], self.dir)
            for i, name in enumerate(names)]
        assert_writers_done(self, finish(procs), names)
        self.assertEqual(sorted(self.fixtures_of("cell-00150")),
                         sorted(["added_%d" % i for i in range(16)] + ["data_150"]))
        for name in ["nb.ipynb", "other.ipynb"]:
            info = os.stat(self.path(name))
            self.assertEqual((info.st_ino, info.st_nlink), (inode, 2))
        self.assertEqual(sorted(os.listdir(self.dir)), ["nb.ipynb", "other.ipynb"])


class LockTest(TempDirTest):
    """The lock a writer holds: announced when waited for, held to the command's end, on the file
    that the command reads and writes."""

    def setUp(self):
        super().setUp()
        self.nb = notebook([code_cell("a = 1\n", cell_id="a")])
        self.write_notebook("nb.ipynb", self.nb)

    def test_a_writer_that_waits_says_so_once(self):
        held = lock_file(self.path("nb.ipynb"))
        try:
            proc = start(["update", "nb.ipynb", "--data", UPDATE], self.dir)
            # The notice comes after a second of waiting; the bound only keeps a fault from
            # hanging the test.
            ready, _, _ = select.select([proc.stderr], [], [], 120)
            self.assertEqual(ready, [proc.stderr])
            first = proc.stderr.readline().decode()
        finally:
            os.close(held)
        out, err = proc.communicate(timeout=300)
        self.assertEqual((proc.returncode, out.decode(), first + err.decode()),
                         (0, "", waiting_notice("nb.ipynb")))
        fixtures = json.loads(self.read(self.path("nb.ipynb")))["cells"][0]["metadata"]
        self.assertEqual(fixtures["dorv"]["fixtures"], {"f": FIXTURE})

    def test_edit_continue_holds_the_notebook_until_it_ends(self):
        self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)
        editor = self.path("nb.dorv.ipynb")
        # Its closing message waits in a full pipe, so the command cannot end before it is read.
        read_end, write_end, filler = full_pipe()
        try:
            cont = subprocess.Popen([DORV, "edit", "--continue", "nb.ipynb"], cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=write_end,
                                    stderr=subprocess.PIPE)
        finally:
            os.close(write_end)
        while os.path.exists(editor) and cont.poll() is None:
            time.sleep(0.01)
        # The source has been rewritten and the editor notebook removed; the command still runs
        # and still holds the notebook under its name now, so another `edit` waits for its end.
        self.assertIsNone(cont.poll())
        self.assertFalse(lock_is_free(self.path("nb.ipynb")))
        clean = start(["edit", "--clean", "nb.ipynb"], self.dir)
        self.assertTrue(wait_until_blocked(clean))
        self.assertEqual(read_to_end(read_end), b"x" * filler + b"Saved changes to nb.ipynb\n")
        self.assertEqual((cont.wait(timeout=300), cont.stderr.read()), (0, b""))
        cont.stderr.close()
        code, out, err = finish([clean])[0]
        self.assertEqual((code, out), (0, f"Editor notebook recreated: {os.path.realpath(editor)}\n"))
        self.assertIn(err, ["", waiting_notice("nb.ipynb")])
        self.assertTrue(os.path.exists(editor))

    def test_the_file_written_is_the_file_locked(self):
        # The link names a.ipynb when the writer locks it, and b.ipynb by the time it may go on.
        self.write_notebook("a.ipynb", self.nb)
        b_text = self.write_notebook("b.ipynb", notebook([code_cell("b = 2\n", cell_id="a")]))
        b_text = self.read(b_text)
        os.symlink("a.ipynb", self.path("link.ipynb"))
        held = lock_file(self.path("a.ipynb"))
        try:
            proc = start(["update", "link.ipynb", "--data", UPDATE], self.dir)
            self.assertTrue(wait_until_blocked(proc))
            os.symlink("b.ipynb", self.path("new-link"))
            os.replace(self.path("new-link"), self.path("link.ipynb"))
        finally:
            os.close(held)
        code, out, err = finish([proc])[0]
        self.assertEqual((code, out), (0, ""))
        self.assertIn(err, ["", waiting_notice("link.ipynb")])
        cell = json.loads(self.read(self.path("a.ipynb")))["cells"][0]
        self.assertEqual((cell["source"], cell["metadata"]["dorv"]["fixtures"]),
                         (["a = 1\n"], {"f": FIXTURE}))
        self.assertEqual(self.read(self.path("b.ipynb")), b_text)
        self.assertEqual(os.readlink(self.path("link.ipynb")), "b.ipynb")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_the_folder_is_flushed_after_the_rename(self):
        trace = tempfile.NamedTemporaryFile(prefix="dorv-trace-", delete=False)
        trace.close()
        self.addCleanup(os.remove, trace.name)
        proc = run_traced(["-y", "-e", "trace=rename,renameat,renameat2,fsync", "-o", trace.name],
                          ["update", "nb.ipynb", "--data", UPDATE], self.dir)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
        lines = self.read(trace.name).splitlines()
        renamed = [i for i, line in enumerate(lines)
                   if re.search(r'rename\w*\(.*, "nb\.ipynb"(, \w+)?\) += 0$', line)]
        self.assertEqual(len(renamed), 1, lines)
        folder = re.escape(os.path.realpath(self.dir))
        self.assertTrue(any(re.search(rf"fsync\(\d+<{folder}>\) += 0$", line)
                            for line in lines[renamed[0] + 1:]), lines)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_a_write_in_place_killed_before_its_copy_is_named_leaves_nothing(self):
        # A file of two names is written in place; the writer is killed as it sizes the copy of
        # the old text, which has no name yet (every other step: test_cut_off_writes).
        os.link(self.path("nb.ipynb"), self.path("other.ipynb"))
        old_text = self.read(self.path("nb.ipynb"))
        proc = run_traced(["-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=SIGKILL", "-o",
                           os.devnull], ["update", "nb.ipynb", "--data", UPDATE], self.dir)
        # strace ends as its tracee did.
        self.assertEqual((proc.returncode, proc.stdout), (-9, b""))
        self.assertEqual(sorted(os.listdir(self.dir)), ["nb.ipynb", "other.ipynb"])
        self.assertEqual(self.read(self.path("nb.ipynb")), old_text)


class AsNobody:
    """Runs dorv without the privilege of writing past file permissions: as it is for an ordinary
    user; for root, a copy of the binary run as nobody."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = [DORV]
        if os.geteuid() != 0:
            return
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            raise unittest.SkipTest("running as root without setpriv to drop the privilege")
        cls.bin_dir = tempfile.mkdtemp(prefix="dorv-bin-")
        os.chmod(cls.bin_dir, 0o755)
        binary = os.path.join(cls.bin_dir, "dorv")
        shutil.copy2(DORV, binary)
        cls.prefix = [setpriv, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", binary]

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "bin_dir"):
            shutil.rmtree(cls.bin_dir, True)

    def run_unprivileged(self, args):
        proc = subprocess.run(self.prefix + args, cwd=self.dir, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


@unittest.skipUnless(os.geteuid() == 0, "files of other users need root to make")
class IdentityTest(AsNobody, TempDirTest):
    def test_a_write_keeps_owner_group_mode_and_attributes(self):
        # (case, writer, owner and group, mode, ACL, whether the file stays the same file)
        cases = [
            ("root's file open to all", "nobody", (0, 0), 0o666, None, True),
            ("root's file open to nobody's group", "nobody", (0, NOBODY), 0o664, None, True),
            ("root's file granted to nobody by ACL", "nobody", (0, 0), 0o644, acl_granting(NOBODY),
             True),
            ("nobody's own file", "nobody", (NOBODY, NOBODY), 0o644, acl_granting(0), False),
            ("nobody's file written by root", "root", (NOBODY, NOBODY + 1), 0o640,
             acl_granting(1), False),
        ]
        for case, writer, (uid, gid), mode, acl, same_file in cases:
            with self.subTest(case):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                os.chmod(self.dir, 0o777)  # where the copy of an in-place write goes
                path = self.write_notebook("nb.ipynb", notebook([code_cell("a = 1\n", cell_id="a")]))
                os.chown(path, uid, gid)
                os.chmod(path, mode)
                os.setxattr(path, "user.note", b"kept")
                if acl is not None:
                    os.setxattr(path, "system.posix_acl_access", acl)
                before = os.stat(path)
                kept = attributes(path)
                args = ["update", "nb.ipynb", "--data", UPDATE]
                result = self.run_unprivileged(args) if writer == "nobody" else run(args, cwd=self.dir)
                self.assertEqual(result, (0, "", ""))
                after = os.stat(path)
                self.assertEqual((after.st_uid, after.st_gid, after.st_mode),
                                 (before.st_uid, before.st_gid, before.st_mode))
                self.assertEqual(attributes(path), kept)
                self.assertEqual(after.st_ino == before.st_ino, same_file)
                cell = json.loads(self.read(path))["cells"][0]
                self.assertEqual(cell["metadata"]["dorv"]["fixtures"], {"f": FIXTURE})
                self.assertEqual(os.listdir(self.dir), ["nb.ipynb"])



class ProtectionTest(AsNobody, WriterFiles):
    def make_files(self):
        super().make_files()
        if os.geteuid() == 0:
            for name in [self.dir] + [self.path(n) for n in os.listdir(self.dir)]:
                os.chown(name, NOBODY, NOBODY)

    def test_a_plain_write_refused_is_refused_naming_the_notebook(self):
        # The file read-only in a writable folder. (A folder that takes no new file is named
        # instead of the file.)
        for args, context in WRITERS:
            with self.subTest(args=args):
                self.make_files()
                target = self.path(args[-1] if args[0] == "upgrade" else "nb.ipynb")
                os.chmod(target, 0o444)
                before = self.contents()
                shown = os.path.basename(target)
                self.assertEqual(self.run_unprivileged(args), (1, "", error_report(
                    context + [f'Permission denied (os error 13) at path "{shown}"'])))
                self.assertEqual(self.contents(), before)

    @unittest.skipUnless(os.geteuid() == 0, "giving a file to another user needs root")
    def test_root_keeps_owner_group_and_mode(self):
        for args, _ in WRITERS:
            with self.subTest(args=args):
                self.make_files()
                target = self.path(args[-1] if args[0] == "upgrade" else "nb.ipynb")
                os.chown(target, NOBODY, NOBODY + 1)
                os.chmod(target, 0o444)
                before = self.read(target)
                self.assertEqual(run(args, cwd=self.dir)[0], 0)
                info = os.stat(target)
                self.assertNotEqual(self.read(target), before)
                self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)),
                                 (NOBODY, NOBODY + 1, 0o444))


class FileKindTest(WriterFiles):
    def test_only_a_regular_file_is_written_back(self):
        commands = [args for args, _ in WRITERS]
        commands += [["edit", "nb.ipynb"], ["edit", "--clean", "nb.ipynb"]]
        # A FIFO nobody writes to would block a reader; a link to a device would be replaced.
        for kind, make in [("a FIFO", os.mkfifo), ("a character device",
                                                   lambda path: os.symlink("/dev/null", path))]:
            for args in commands:
                with self.subTest(kind=kind, args=args):
                    self.make_files()
                    name = args[-1] if args[0] == "upgrade" else "nb.ipynb"
                    if args[:2] != ["edit", "--continue"]:
                        os.remove(self.path("nb.dorv.ipynb"))
                    os.remove(self.path(name))
                    make(self.path(name))
                    listing = sorted(os.listdir(self.dir))
                    self.assertEqual(run(args, cwd=self.dir, timeout=60), (1, "", (
                        f"Error: cannot replace {name}: it is {kind}, not a regular file\n")))
                    self.assertEqual(sorted(os.listdir(self.dir)), listing)
                    self.assertEqual(os.path.islink(self.path(name)), kind != "a FIFO")
                    self.assertEqual(stat.S_ISFIFO(os.stat(self.path(name)).st_mode),
                                     kind == "a FIFO")


if __name__ == "__main__":
    unittest.main()
