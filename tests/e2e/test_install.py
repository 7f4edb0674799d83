"""`make install PYTHON=<venv>/bin/python` run by a user other than root: the Python package goes
into the virtual environment's own site-packages, which its interpreter reads, and into the user's
own site-packages only when the environment's cannot be written. Run as root, the test works as
the user `nobody`; it is skipped when there is no such user to become."""

import os
import pwd
import shutil
import subprocess
import sys
import unittest

from support import DORV, REPO, TempDirTest

PATH = "/usr/local/bin:/usr/bin:/bin"


class InstallTest(TempDirTest):
    def setUp(self):
        super().setUp()
        if shutil.which("make") is None:
            self.skipTest("no make")
        if os.geteuid() != 0:
            self.user = []
        else:
            runuser = shutil.which("runuser")
            try:
                nobody = pwd.getpwnam("nobody")
            except KeyError:
                nobody = None
            if runuser is None or nobody is None:
                self.skipTest("running as root with no other user to become")
            self.user = [runuser, "-u", "nobody", "--"]
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
        # What the install target needs of the project, and the built program; the user's home.
        self.src = self.path("src")
        os.makedirs(os.path.join(self.src, "python", "dorv"))
        os.makedirs(os.path.join(self.src, "build"))
        shutil.copy(os.path.join(REPO, "Makefile"), self.src)
        package = os.path.join(REPO, "python", "dorv")
        self.modules = sorted(name for name in os.listdir(package) if name.endswith(".py"))
        for name in self.modules:
            shutil.copy(os.path.join(package, name), os.path.join(self.src, "python", "dorv"))
        shutil.copy(DORV, os.path.join(self.src, "build", "dorv"))
        self.home = self.path("home")
        os.mkdir(self.home)
        if self.user:
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
        self.venv = self.path("venv")
        self.python = os.path.join(self.venv, "bin", "python")
        self.make_venv()

    def as_user(self, *command):
        """Runs `command` as the user, with a clean environment; gives (exit code, output)."""
        proc = subprocess.run(self.user + ["env", "-i", "HOME=" + self.home, "PATH=" + PATH]
                              + list(command), capture_output=True, text=True, cwd=self.dir,
                              timeout=300)
        return proc.returncode, proc.stdout + proc.stderr

    def make_venv(self):
        # An interpreter the user can run: root's own may lie where other users cannot go.
        for python in (sys.executable, "/usr/bin/python3"):
            code, _ = self.as_user(python, "-m", "venv", "--without-pip", self.venv)
            if code == 0:
                return
            shutil.rmtree(self.venv, True)
        self.skipTest("no interpreter the user can make a virtual environment with")

    def query(self, code):
        status, out = self.as_user(self.python, "-c", code)
        self.assertEqual(status, 0, out)
        return out.strip()

    def install(self):
        # `-o build`: the program is already built, as `make` left it.
        return self.as_user("make", "-s", "-C", self.src, "-o", "build", "install", "BUILD=build",
                            "PREFIX=" + self.path("prefix"), "PYTHON=" + self.python)

    def installed(self, site):
        where = os.path.join(site, "dorv")
        return sorted(os.listdir(where)) if os.path.isdir(where) else []

    def test_into_the_environment_when_it_can_be_written(self):
        own = self.query("import sysconfig; print(sysconfig.get_paths()['purelib'])")
        self.assertTrue(own.startswith(self.venv + os.sep), own)
        code, out = self.install()
        self.assertEqual((code, out), (0, "installed the Python package dorv into %s\n" % own))
        self.assertEqual(self.installed(own), self.modules)
        self.assertTrue(os.access(self.path("prefix/bin/dorv"), os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local")))
        # The environment's interpreter imports it, without any PYTHONPATH.
        self.assertEqual(self.query("import dorv; print(dorv.__file__)"),
                         os.path.join(own, "dorv", "__init__.py"))

    def test_into_the_users_site_packages_when_the_environment_cannot_be_written(self):
        own = self.query("import sysconfig; print(sysconfig.get_paths()['purelib'])")
        user = self.query("import site; print(site.getusersitepackages())")
        self.assertTrue(user.startswith(self.home + os.sep), user)
        os.chmod(own, 0o555)
        self.addCleanup(os.chmod, own, 0o755)
        code, out = self.install()
        self.assertEqual((code, out), (0, "installed the Python package dorv into %s\n" % user))
        self.assertEqual(self.installed(user), self.modules)
        self.assertEqual(self.installed(own), [])


if __name__ == "__main__":
    unittest.main()
