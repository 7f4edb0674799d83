"""Commands that rewrite a notebook file in place: writers side by side, and files whose kind,
permissions or owner a rewrite must respect."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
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
            self.assertEqual(finish(procs), [(0, "", "")] * self.WRITERS, f"round {round_}")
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
            self.assertEqual(finish(procs), [(0, "", "")] * 2, f"round {round_}")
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
            created = [r for r in results if r[0] == 0]
            self.assertEqual(len(created), 1, f"round {round_}: {results}")
            refused = (1, "", "Error: Editor notebook already exists: nb.dorv.ipynb\nUse `dorv "
                              "edit --continue nb.ipynb` to apply your changes, or\n     `dorv "
                              "edit --clean nb.ipynb` to discard it and start fresh.\n")
            self.assertEqual(sorted(results, key=lambda r: r[0])[1:], [refused] * 3)


class ProtectionTest(WriterFiles):
    @classmethod
    def setUpClass(cls):
        """Finds a way to run dorv without the privilege of writing past file permissions: as
        it is for an ordinary user; for root, a copy of the binary run as nobody."""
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

    def make_files(self):
        super().make_files()
        if os.geteuid() == 0:
            for name in [self.dir] + [self.path(n) for n in os.listdir(self.dir)]:
                os.chown(name, NOBODY, NOBODY)

    def test_a_plain_write_refused_is_refused_naming_the_notebook(self):
        # The file read-only in a writable folder, then a writable file in a read-only folder.
        for file_mode, dir_mode in [(0o444, 0o755), (0o644, 0o555)]:
            for args, context in WRITERS:
                with self.subTest(args=args, file_mode=oct(file_mode), dir_mode=oct(dir_mode)):
                    self.make_files()
                    target = self.path(args[-1] if args[0] == "upgrade" else "nb.ipynb")
                    os.chmod(target, file_mode)
                    os.chmod(self.dir, dir_mode)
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
