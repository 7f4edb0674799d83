"""Runs that end: by a stop signal (a CI runner cancelling a job, a closed terminal), or as they
should. Nothing a run started may outlive it: no interpreter, no process a cell started, no
launcher script. Processes are found by a mark in their environment, which every process that
dorv starts, and everything those start, inherits."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import uuid

from support import DORV, REPO, TempDirTest, code_cell, notebook

STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def marked_processes(mark, but=()):
    """The live processes (zombies aside) whose environment holds `mark`, but for `but`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) in but:
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            with open(f"/proc/{pid}/stat", "rb") as f:
                state = f.read().rsplit(b")", 1)[1].split()[0]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:
            continue
        if f"DORV_STOP_MARK={mark}".encode() in environ and state != b"Z":
            found.append((int(pid), cmdline))
    return found


def wait_until(done, limit=60.0):
    """Checks `done` every 20 ms until it holds or `limit` seconds have passed."""
    deadline = time.monotonic() + limit
    while not done() and time.monotonic() < deadline:
        time.sleep(0.02)


def sleeping_cell(cell_id, seconds):
    """A test cell that starts `sleep SECONDS` and then sleeps as long itself."""
    test = ("import subprocess, time\n"
            f"subprocess.Popen(['sleep', '{seconds}'])\n"
            f"time.sleep({seconds})\n")
    return code_cell("x = 1\n", cell_id, {"test": {"name": "t", "source": test}})


class StopTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.mark = uuid.uuid4().hex
        self.tmp = self.path("tmp")
        os.mkdir(self.tmp)
        self.addCleanup(self.kill_leftovers)
        self.dorv = None

    def kill_leftovers(self):
        for pid, _ in marked_processes(self.mark):
            os.kill(pid, signal.SIGKILL)

    def start(self, args, **kwargs):
        env = dict(os.environ, DORV_STOP_MARK=self.mark, TMPDIR=self.tmp,
                   PYTHONPATH=os.path.join(REPO, "python"))
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        # A session of its own: signals reach dorv alone, as `kill` from another process does.
        self.dorv = subprocess.Popen([DORV] + args, cwd=self.dir, env=env,
                                     start_new_session=True, **kwargs)
        self.addCleanup(self.dorv.kill)
        return self.dorv

    def started(self):
        return marked_processes(self.mark, but=(self.dorv.pid,))

    def sleeps(self, seconds):
        return [pid for pid, cmdline in self.started() if cmdline == f"sleep {seconds}"]

    def assert_nothing_left(self):
        wait_until(lambda: not marked_processes(self.mark), limit=10)
        self.assertEqual(marked_processes(self.mark), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_stopped_test_run_ends_every_interpreter(self):
        cells = [sleeping_cell(f"c{i}", 3011) for i in range(3)]
        self.write_notebook("nb.ipynb", notebook(cells))
        for stop in STOPS:
            with self.subTest(stop.name):
                proc = self.start(["test", "nb.ipynb", "--python", sys.executable])
                wait_until(lambda: len(self.sleeps(3011)) == 3)
                # Three interpreters, each with the process its cell started, each behind the
                # reaper of its run.
                self.assertEqual(sorted(cmdline.split(" ")[0] for _, cmdline in self.started()),
                                 [sys.executable] * 3 + ["dorv-reaper"] * 3 + ["sleep"] * 3)
                proc.send_signal(stop)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (128 + stop, b"", b""))
                self.assert_nothing_left()

    def test_processes_a_cell_starts_end_with_its_run(self):
        # The test sees its process running; once the run is over it is gone.
        test = ("import subprocess\n"
                "p = subprocess.Popen(['sleep', '3012'])\n"
                "assert p.poll() is None\n")
        cell = code_cell("x = 1\n", "c1", {"test": {"name": "t", "source": test}})
        self.write_notebook("nb.ipynb", notebook([cell]))
        proc = self.start(["test", "nb.ipynb", "--python", sys.executable])
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual(json.loads(out)[0]["subtests"],
                         [{"name": "t", "passed": True, "error": None, "traceback": None}])
        self.assert_nothing_left()

    def test_a_stopped_playground_ends_its_interpreter_and_removes_its_script(self):
        # A fixture starts a process of its own; it goes with the interpreter.
        fixtures = {"f": {"description": "d", "priority": 0,
                          "source": "import subprocess\nsubprocess.Popen(['sleep', '3013'])\n"}}
        self.write_notebook("nb.ipynb", notebook([code_cell("import time\ntime.sleep(3013)\n",
                                                            "c1", {"fixtures": fixtures})]))
        for stop in STOPS:
            with self.subTest(stop.name):
                proc = self.start(["playground", "nb.ipynb", "--non-interactive",
                                   "--python", sys.executable])
                wait_until(lambda: len(self.sleeps(3013)) == 1)
                [script] = os.listdir(self.tmp)
                interpreter = f"{sys.executable} {os.path.join(self.tmp, script)}"
                self.assertEqual(sorted(cmdline for _, cmdline in self.started()),
                                 [interpreter, f"dorv-reaper {proc.pid} s {interpreter}",
                                  "sleep 3013"])
                proc.send_signal(stop)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (128 + stop, b"", b""))
                self.assert_nothing_left()

    def test_processes_a_playground_starts_end_with_its_interpreter(self):
        source = ("import subprocess\n"
                  "p = subprocess.Popen(['sleep', '3014'])\n"
                  "print(p.poll())\n")
        self.write_notebook("nb.ipynb", notebook([code_cell(source, "c1")]))
        proc = self.start(["playground", "nb.ipynb", "--python", sys.executable])
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, out, err), (0, b"None\n", b""))
        self.assert_nothing_left()

    def test_processes_that_leave_the_group_end_with_the_run(self):
        # A cell starts a daemon in a session of its own (a double fork through `setsid`) and a
        # child in a process group of its own; each writes its id to a file and sleeps. However
        # the run ends, neither is left.
        escape = ("import os, subprocess, time\n"
                  "subprocess.Popen(['sh', '-c', '(setsid sh -c \"echo \\\\$\\\\$ > daemon.tmp"
                  " && mv daemon.tmp daemon.pid; exec sleep 3031\" &)'])\n"
                  "subprocess.Popen(['sh', '-c', 'echo $$ > group.tmp && mv group.tmp group.pid;"
                  " exec sleep 3032'], process_group=0)\n"
                  "while not (os.path.exists('daemon.pid') and os.path.exists('group.pid')):\n"
                  "    time.sleep(0.01)\n")
        forever = "time.sleep(3033)\n"
        test_args = ["test", "nb.ipynb", "--python", sys.executable]
        playground_args = ["playground", "nb.ipynb", "--non-interactive", "--python",
                           sys.executable]
        cases = [
            # (name, the tested cell's test or None, the cell's source, args, stopped)
            ("test finished", escape, "x = 1\n", test_args, False),
            ("test stopped", escape + forever, "x = 1\n", test_args, True),
            ("playground finished", None, escape, playground_args, False),
            ("playground stopped", None, escape + forever, playground_args, True),
        ]
        for name, test, source, args, stopped in cases:
            with self.subTest(name):
                for leftover in ("daemon.pid", "group.pid"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                record = {"test": {"name": "t", "source": test}} if test else None
                self.write_notebook("nb.ipynb", notebook([code_cell(source, "c1", record)]))
                proc = self.start(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_until(lambda: os.path.exists(self.path("daemon.pid"))
                           and os.path.exists(self.path("group.pid")))
                if stopped:
                    # Away from the run: a session, and a group, of their own.
                    pids = [int(self.read(self.path(name))) for name in ("daemon.pid", "group.pid")]
                    self.assertEqual([os.getsid(pids[0]), os.getpgid(pids[1])], pids)
                    proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(timeout=120), 128 + signal.SIGTERM if stopped else 0)
                self.assert_nothing_left()

    def test_a_signal_ignored_at_start_stays_ignored(self):
        # As `nohup` (SIGHUP) or a script's `&` (SIGINT) start a program. The interpreter has the
        # same signal ignored, and the others not.
        for ignored, other in ((signal.SIGHUP, signal.SIGINT), (signal.SIGINT, signal.SIGHUP)):
            with self.subTest(ignored.name):
                for name in ("started", "go"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                test = ("import os, signal, time\n"
                        f"assert signal.getsignal(signal.{ignored.name}) == signal.SIG_IGN\n"
                        f"assert signal.getsignal(signal.{other.name}) != signal.SIG_IGN\n"
                        "assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL\n"
                        "open('started', 'w').close()\n"
                        "while not os.path.exists('go'):\n"
                        "    time.sleep(0.2)\n")
                cell = code_cell("x = 1\n", "c1", {"test": {"name": "t", "source": test}})
                self.write_notebook("nb.ipynb", notebook([cell]))
                proc = self.start(["test", "nb.ipynb", "--python", sys.executable],
                                  preexec_fn=lambda: signal.signal(ignored, signal.SIG_IGN))
                wait_until(lambda: os.path.exists(self.path("started")))
                proc.send_signal(ignored)
                with open(self.path("go"), "w"):
                    pass
                out, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(json.loads(out)[0]["subtests"],
                                 [{"name": "t", "passed": True, "error": None, "traceback": None}])
                self.assert_nothing_left()

    def test_the_interactive_console_runs_as_the_terminals_foreground_job(self):
        # The first cell turns the terminal's echo off, as a program reading a password does.
        echo_off = ("import termios\n"
                    "mode = termios.tcgetattr(0)\n"
                    "mode[3] &= ~termios.ECHO\n"
                    "termios.tcsetattr(0, termios.TCSANOW, mode)\n")
        self.write_notebook("nb.ipynb", notebook([code_cell(echo_off, "c0"),
                                                  code_cell("x = 6 * 7\n", "c1")]))
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        self.addCleanup(os.close, terminal)
        settings = termios.tcgetattr(terminal)

        def take_terminal():
            # The new session's first terminal becomes its controlling terminal.
            os.close(os.open(os.ttyname(0), os.O_RDWR))

        proc = self.start(["playground", "nb.ipynb", "--python", sys.executable],
                          stdin=terminal, stdout=terminal, stderr=terminal,
                          preexec_fn=take_terminal)
        screen = b""

        def read_until(text, limit=60):
            nonlocal screen
            deadline = time.monotonic() + limit
            while text not in screen and time.monotonic() < deadline:
                if select.select([controller], [], [], 0.1)[0]:
                    try:
                        screen += os.read(controller, 4096)
                    except OSError:
                        break
            return text in screen

        self.assertTrue(read_until(b">>> "), screen)
        # The console leads a process group of its own, and that group has the terminal.
        [console] = [pid for pid, cmdline in self.started()
                     if cmdline.startswith(f"{sys.executable} ")]
        self.assertEqual((os.getpgid(console), os.tcgetpgrp(controller)), (console, console))
        self.assertNotEqual(os.getpgid(self.dorv.pid), console)
        # The interrupt key: the console answers it. An interrupt that comes between the prompt
        # and the console's wait for input is only seen with the next input, so the key is
        # pressed again until the console has answered.
        for _ in range(30):
            os.write(controller, b"\x03")
            if read_until(b"KeyboardInterrupt", limit=2):
                break
        self.assertIn(b"KeyboardInterrupt", screen)
        self.assertTrue(read_until(b"KeyboardInterrupt\r\n>>> "), screen)
        # The suspend key stops the console; nothing could continue dorv's group (it has no
        # shell), so dorv does not stop, and the console goes on.
        os.write(controller, b"\x1a")
        os.write(controller, b"print(x)\n")
        self.assertTrue(read_until(b"42"), screen)
        self.assertIsNone(proc.poll())
        self.assertNotEqual(termios.tcgetattr(terminal), settings)
        proc.send_signal(signal.SIGTERM)  # sent by another process: dorv and the console end
        self.assertEqual(proc.wait(timeout=60), 128 + signal.SIGTERM)
        self.assert_nothing_left()
        with self.assertRaises(ProcessLookupError):
            os.killpg(console, 0)
        # The terminal's settings from before the console started, echo on again.
        self.assertEqual(termios.tcgetattr(terminal), settings)

    def test_the_console_keeps_the_terminal_through_suspend_bg_and_fg(self):
        # Under a job-control shell on a terminal: Ctrl-Z, `bg`, `fg`; then the interrupt key
        # reaches the console alone, which goes on, and the terminal is as it was. Whether the
        # console waits at its prompt or runs a statement, `fg` finds it running in the
        # background (at its prompt it may have been stopped again for reading the terminal
        # there).
        self.write_notebook("nb.ipynb", notebook([code_cell("x = 6 * 7\n", "c1")]))
        cases = [("at its prompt", None),
                 ("running a statement", "print('run' + 'ning'); import time; time.sleep(3021)\n")]
        for name, statement in cases:
            with self.subTest(name):
                self.run_under_job_control(statement)

    def run_under_job_control(self, statement):
        env = dict(os.environ, DORV_STOP_MARK=self.mark, TMPDIR=self.tmp, PS1="bash$ ",
                   PYTHONPATH=os.path.join(REPO, "python"), HISTFILE=os.devnull, TERM="dumb")
        env.pop("PROMPT_COMMAND", None)
        shell, controller = pty.fork()
        if shell == 0:
            os.chdir(self.dir)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.addCleanup(os.close, controller)
        screen = b""
        shell_ended = False

        def read_until(text, limit=60):
            # Everything up to and including `text` is taken from the screen.
            nonlocal screen
            deadline = time.monotonic() + limit
            while text not in screen and time.monotonic() < deadline:
                if select.select([controller], [], [], 0.1)[0]:
                    try:
                        screen += os.read(controller, 4096)
                    except OSError:
                        break
            found = text in screen
            if found:
                screen = screen[screen.index(text) + len(text):]
            return found

        def type_and_wait(keys, text):
            os.write(controller, keys)
            self.assertTrue(read_until(text), (keys, text, screen))

        try:
            self.assertTrue(read_until(b"bash$ "), screen)
            type_and_wait(b"stty -g > before.txt\n", b"bash$ ")
            type_and_wait(f"{DORV} playground nb.ipynb --python {sys.executable}\n".encode(),
                          b">>> ")
            [console] = [pid for pid, cmdline in marked_processes(self.mark)
                         if cmdline.startswith(f"{sys.executable} ")]
            if statement:
                type_and_wait(statement.encode(), b"running")
            type_and_wait(b"\x1a", b"bash$ ")
            type_and_wait(b"bg\n", b"bash$ ")
            os.write(controller, b"fg\n")
            # The console has the terminal once dorv is in the foreground again.
            wait_until(lambda: os.tcgetpgrp(controller) == console)
            self.assertEqual(os.tcgetpgrp(controller), console)
            # An interrupt the console takes while it waits for a byte of input shows with the
            # next input; an empty line brings it out in every case.
            os.write(controller, b"\x03")
            os.write(controller, b"\n")
            self.assertTrue(read_until(b"KeyboardInterrupt\r\n"), screen)
            self.assertTrue(read_until(b">>> "), screen)
            type_and_wait(b"print(x)\n", b"42\r\n")
            type_and_wait(b"exit()\n", b"bash$ ")
            type_and_wait(b"echo code=$?\n", b"code=0\r\nbash$ ")
            type_and_wait(b"stty -g > after.txt\n", b"bash$ ")
            self.assertEqual(self.read(self.path("after.txt")), self.read(self.path("before.txt")))
            wait_until(lambda: not marked_processes(self.mark, but=(shell,)), limit=10)
            self.assertEqual(marked_processes(self.mark, but=(shell,)), [])
            self.assertEqual(os.listdir(self.tmp), [])
            os.write(controller, b"exit\n")
            shell_ended = True
            self.assertEqual(os.waitpid(shell, 0)[1], 0)
        finally:
            if not shell_ended:
                os.kill(shell, signal.SIGKILL)
                os.waitpid(shell, 0)


if __name__ == "__main__":
    import unittest
    unittest.main()
