"""What writing a notebook needs of its folder, and what of the file it keeps beside its text: a
folder in which files cannot be replaced or removed is refused before anything is written, the
file's attribute flags stay, and the creation mask is read without being changed."""

import fcntl
import os
import shutil
import struct
import tempfile
import unittest

from support import TempDirTest, code_cell, notebook, run
from test_writing_in_place import UPDATE, AsNobody, error_report, run_traced
from test_writing_in_place import WRITERS as RENAMING_WRITERS

FS_IOC_GETFLAGS = 0x80086601
FS_IOC_SETFLAGS = 0x40086602
FS_SYNC_FL = 0x8
FS_IMMUTABLE_FL = 0x10
FS_APPEND_FL = 0x20
FS_NODUMP_FL = 0x40
FS_NOATIME_FL = 0x80

APPEND_ONLY = 'folder "{}" is append-only (chattr +a): no file in it can be replaced or removed'
IMMUTABLE = ('folder "{}" is immutable (chattr +i): no file in it can be created, replaced or '
             'removed')
NOT_WRITABLE = 'no file can be created or removed in folder "{}": Permission denied (os error 13)'


def get_flags(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("q", 0))[:4])[0]
    finally:
        os.close(fd)


def set_flags(path, flags):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("q", flags))
    finally:
        os.close(fd)


def flags_unsupported(path, flags):
    """Why `flags` cannot be set on the file or folder at `path` (None when they can): setting
    the append-only and immutable flags needs root, and any needs a file system that has them."""
    try:
        before = get_flags(path)
        set_flags(path, before | flags)
        set_flags(path, before)
        return None
    except OSError as error:
        return f"attribute flags {flags:#x} cannot be set in {tempfile.gettempdir()}: {error}"


# A command that writes nb.ipynb (old.ipynb for upgrade, an nbformat 4.4 notebook), with the
# context lines a refusal of the folder comes under. Plain `edit` and `edit --clean` write nothing
# back, but their `--continue` would have to.
CONTINUE_LATER = ["`dorv edit --continue nb.ipynb` could not write it back"]
WRITERS = [
    (["accept", "--all", "nb.ipynb"], ["writing notebook to nb.ipynb", "writing notebook nb.ipynb"]),
    (["update", "nb.ipynb", "--data", UPDATE],
     ["writing notebook to nb.ipynb", "writing notebook nb.ipynb"]),
    (["upgrade", "old.ipynb"], ["writing upgraded notebook old.ipynb"]),
    (["edit", "--continue", "nb.ipynb"], ["writing source notebook to nb.ipynb"]),
    (["edit", "nb.ipynb"], CONTINUE_LATER),
    (["edit", "--clean", "nb.ipynb"], CONTINUE_LATER),
]


class FolderFiles(TempDirTest):
    """A folder with nb.ipynb, old.ipynb (nbformat 4.4) and the editor notebook of nb.ipynb; with
    `linked`, nb.ipynb and old.ipynb have second names, so that they are written in place."""

    def setUp(self):
        super().setUp()
        # Runs before the folder is removed: a folder with flags keeps its files.
        self.addCleanup(self.clear_folder)

    def clear_folder(self):
        try:
            set_flags(self.dir, get_flags(self.dir) & ~(FS_APPEND_FL | FS_IMMUTABLE_FL))
        except OSError:
            pass
        os.chmod(self.dir, 0o755)

    def make_files(self, args, linked):
        self.clear_folder()
        for name in os.listdir(self.dir):
            os.remove(self.path(name))
        nb = notebook([code_cell("a = 1\n", cell_id="a"), code_cell("b = a\n", cell_id="b")])
        self.write_notebook("nb.ipynb", nb)
        self.write_notebook("old.ipynb", notebook(nb["cells"], minor=4))
        if args != ["edit", "nb.ipynb"]:
            self.assertEqual(run(["edit", "nb.ipynb"], cwd=self.dir)[0], 0)
        if linked:
            os.link(self.path("nb.ipynb"), self.path("nb-link.ipynb"))
            os.link(self.path("old.ipynb"), self.path("old-link.ipynb"))

    def contents(self):
        return {name: self.read(self.path(name)) for name in sorted(os.listdir(self.dir))}


class FolderFlagsTest(FolderFiles):
    def test_a_folder_whose_files_cannot_be_replaced_is_refused_before_writing(self):
        for flag, message in [(FS_APPEND_FL, APPEND_ONLY), (FS_IMMUTABLE_FL, IMMUTABLE)]:
            reason = flags_unsupported(self.dir, flag)
            if reason:
                self.skipTest(reason)
            for linked in [False, True]:
                for args, context in WRITERS:
                    with self.subTest(flag=hex(flag), linked=linked, args=args):
                        self.make_files(args, linked)
                        before = self.contents()
                        set_flags(self.dir, get_flags(self.dir) | flag)
                        folder = os.path.realpath(self.dir)
                        self.assertEqual(run(args, cwd=self.dir), (1, "", error_report(
                            context + [message.format(folder)])))
                        self.assertEqual(self.contents(), before)

    def test_a_replaced_file_keeps_its_attribute_flags(self):
        flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL
        reason = flags_unsupported(self.dir, flags)
        if reason:
            self.skipTest(reason)
        # The rename writes a new file, which must be given the flags; in place, the file keeps
        # them.
        for linked in [False, True]:
            for args, _ in WRITERS[:4]:
                with self.subTest(linked=linked, args=args):
                    self.make_files(args, linked)
                    target = self.path("old.ipynb" if args[0] == "upgrade" else "nb.ipynb")
                    set_flags(target, get_flags(target) | flags)
                    before = os.stat(target)
                    kept = get_flags(target)
                    self.assertEqual(run(args, cwd=self.dir)[0], 0)
                    self.assertEqual(get_flags(target), kept)
                    self.assertEqual(os.stat(target).st_ino == before.st_ino, linked)
                    self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [])


class FolderPermissionTest(AsNobody, FolderFiles):
    def make_files(self, args, linked):
        super().make_files(args, linked)
        if os.geteuid() == 0:
            for name in [self.dir] + [self.path(n) for n in os.listdir(self.dir)]:
                os.chown(name, 65534, 65534)

    def test_a_folder_that_takes_no_new_file_is_named(self):
        # The files are the writer's and writable; the folder is not.
        for linked in [False, True]:
            for args, context in WRITERS:
                with self.subTest(linked=linked, args=args):
                    self.make_files(args, linked)
                    before = self.contents()
                    os.chmod(self.dir, 0o555)
                    folder = os.path.realpath(self.dir)
                    self.assertEqual(self.run_unprivileged(args), (1, "", error_report(
                        context + [NOT_WRITABLE.format(folder)])))
                    self.assertEqual(self.contents(), before)


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class CreationMaskTest(TempDirTest):
    def test_a_new_file_follows_the_mask_that_is_never_changed(self):
        self.write_notebook("nb.ipynb", notebook([code_cell("a = 1\n", cell_id="a")]))
        trace = tempfile.NamedTemporaryFile(prefix="dorv-trace-", delete=False)
        trace.close()
        self.addCleanup(os.remove, trace.name)
        mask = os.umask(0o027)
        try:
            # `edit` creates the editor notebook, a new file.
            proc = run_traced(["-e", "trace=umask", "-o", trace.name], ["edit", "nb.ipynb"],
                              self.dir)
        finally:
            os.umask(mask)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.read(trace.name), "")
        self.assertEqual(os.stat(self.path("nb.dorv.ipynb")).st_mode & 0o777, 0o640)


RENAMES = "rename,renameat,renameat2"
UNLINKS = "unlink,unlinkat"


@unittest.skipUnless(shutil.which("strace"), "strace is not installed")
class RenameRefusedTest(FolderFiles):
    """A rename that fails after every check passed (the folder changed meanwhile)."""

    def test_the_notebook_is_named_and_the_new_file_removed(self):
        for args, context in RENAMING_WRITERS:
            with self.subTest(args=args):
                self.make_files(args, False)
                before = self.contents()
                shown = args[-1] if args[0] == "upgrade" else "nb.ipynb"
                proc = run_traced(["-o", os.devnull, "-e", f"trace={RENAMES}", "-e",
                                   f"inject={RENAMES}:error=EPERM"], args, self.dir)
                self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr.decode()), (
                    1, "", error_report(context + [
                        f'Operation not permitted (os error 1) at path "{shown}"'])))
                self.assertEqual(self.contents(), before)

    def test_a_new_file_that_cannot_be_removed_is_named(self):
        self.make_files(["update"], False)
        proc = run_traced(["-o", os.devnull, "-e", f"trace={RENAMES},{UNLINKS}", "-e",
                           f"inject={RENAMES}:error=EPERM", "-e", f"inject={UNLINKS}:error=EPERM"],
                          ["update", "nb.ipynb", "--data", UPDATE], self.dir)
        left = [name for name in os.listdir(self.dir) if name.startswith(".nb.ipynb.")]
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^\.nb\.ipynb\.[A-Za-z0-9]{6}$")
        self.assertEqual((proc.returncode, proc.stdout.decode(), proc.stderr.decode()), (
            1, "", error_report(["writing notebook to nb.ipynb", "writing notebook nb.ipynb",
                                 'Operation not permitted (os error 1) at path "nb.ipynb"; the '
                                 f'new text is left in "{left[0]}"'])))


if __name__ == "__main__":
    unittest.main()
