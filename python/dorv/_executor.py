"""Run a test notebook: ``python -m dorv._executor TIMEOUT``.

Reads a notebook (nbformat 4 JSON) from standard input to its end, runs its
code cells in order in one shared namespace and writes the executed notebook
as JSON on standard output, then exits with 0.

- TIMEOUT is the time limit of each cell in whole seconds; 0 means no limit.
  A cell that runs past it is interrupted and gets the error output
  TimeoutError "Cell execution timed out after N seconds".
- Each code cell gets fresh outputs: what it wrote to standard output and to
  standard error (from Python, from ``os.write`` or from child processes
  alike) as one "stdout" and one "stderr" stream output, then its uncaught
  exception, if any, as an error output. Its execution_count is set to 1, 2,
  ... in order. Everything else of the notebook, cell metadata included, is
  written back unchanged. Other cells are not run.
- An error in one cell does not stop the run: every following cell still
  runs, so the results and teardowns at the end of a test notebook happen.
- Standard output carries only the notebook: file descriptors 1 and 2 point
  at capture files while cells run.

When the executor itself fails (bad arguments, input that is not a notebook)
it writes "__DORV_EXEC_ERROR__" and a message on standard error and exits
with a non-zero code.
"""

import atexit
import io
import json
import os
import re
import signal
import sys
import tempfile
import types

from dorv import _runner

ERROR_MARKER = "__DORV_EXEC_ERROR__"
USAGE = "usage: python -m dorv._executor TIMEOUT (whole seconds, 0 for no limit)"

# Longest time limit handed to the interval timer; anything longer is the
# same in practice and would overflow it.
_MAX_TIMER_SECONDS = 2 ** 31 - 1


class ExecutorError(Exception):
    def __init__(self, message, exit_code=1):
        Exception.__init__(self, message)
        self.exit_code = exit_code


def _fail(message, exit_code, fd=2):
    data = ("%s %s\n" % (ERROR_MARKER, message)).encode("utf-8", "replace")
    try:
        _write_all(fd, data)
    except OSError:
        pass
    os._exit(exit_code)


def _write_all(fd, data):
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


# ---------------------------------------------------------------------------
# Input


def parse_timeout(args):
    if len(args) != 1:
        raise ExecutorError(USAGE, 2)
    text = args[0]
    if not re.fullmatch(r"[0-9]+", text):
        raise ExecutorError("invalid TIMEOUT %r; %s" % (text, USAGE), 2)
    seconds = int(text)
    if seconds > 0 and not hasattr(signal, "setitimer"):
        raise ExecutorError("cell time limits need signal.setitimer, which this platform lacks", 2)
    return seconds


def _cell_source(cell, index):
    source = cell.get("source", "")
    if isinstance(source, str):
        return source
    if isinstance(source, list) and all(isinstance(piece, str) for piece in source):
        return "".join(source)
    raise ExecutorError("cell %d: source is neither a text nor a list of texts" % index)


def parse_notebook(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ExecutorError("input is not UTF-8: %s" % exc)
    try:
        notebook = json.loads(text)
    except ValueError as exc:
        raise ExecutorError("input is not JSON: %s" % exc)
    if not isinstance(notebook, dict):
        raise ExecutorError("input is not a notebook: the JSON value is not an object")
    cells = notebook.get("cells")
    if not isinstance(cells, list):
        raise ExecutorError("input is not a notebook: it has no list of cells")
    for index, cell in enumerate(cells):
        if not isinstance(cell, dict):
            raise ExecutorError("cell %d is not an object" % index)
        if cell.get("cell_type") == "code":
            _cell_source(cell, index)
    return notebook


# ---------------------------------------------------------------------------
# Time limit


class CellTimer(object):
    """Raises CellTimeout in the main thread once a cell runs too long."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.active = False
        self.fired = False
        if seconds > 0:
            signal.signal(signal.SIGALRM, self._expire)

    def message(self):
        unit = "second" if self.seconds == 1 else "seconds"
        return "Cell execution timed out after %d %s" % (self.seconds, unit)

    def _expire(self, signum, frame):
        if self.active:
            self.fired = True
            raise _runner.CellTimeout(self.message())

    def start(self):
        self.fired = False
        if self.seconds > 0:
            self.active = True
            signal.setitimer(signal.ITIMER_REAL, min(self.seconds, _MAX_TIMER_SECONDS))

    def stop(self):
        self.active = False
        if self.seconds > 0:
            signal.setitimer(signal.ITIMER_REAL, 0)


# ---------------------------------------------------------------------------
# Output capture


class OutputCapture(object):
    """Points file descriptors 1 and 2 at fresh capture files for each cell.

    ``sys.stdout`` and ``sys.stderr`` are text streams over the descriptors
    themselves, so Python output, direct descriptor writes and child
    processes all land in the same file, in the order they were written.
    """

    def __init__(self):
        self.stdout = io.open(
            1, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False
        )
        self.stderr = io.open(
            2, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False
        )
        self.files = None

    def begin(self):
        self.files = (tempfile.TemporaryFile(), tempfile.TemporaryFile())
        os.dup2(self.files[0].fileno(), 1)
        os.dup2(self.files[1].fileno(), 2)
        sys.stdout = self.stdout
        sys.stderr = self.stderr

    def end(self):
        """Flush what the cell wrote and return (stdout text, stderr text)."""
        for stream in (sys.stdout, sys.stderr, self.stdout, self.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        texts = []
        for capture in self.files:
            capture.seek(0)
            texts.append(capture.read().decode("utf-8", "replace"))
            capture.close()
        self.files = None
        return texts[0], texts[1]


# ---------------------------------------------------------------------------
# Running


def error_output(exc):
    if isinstance(exc, _runner.CellTimeout):
        ename = "TimeoutError"
    else:
        ename = type(exc).__name__
    return {
        "output_type": "error",
        "ename": ename,
        "evalue": _runner.exception_message(exc),
        "traceback": _runner.traceback_lines(exc),
    }


def run_cell(source, filename, namespace, timer, capture):
    """Run one cell's source and return its outputs."""
    error = None
    capture.begin()
    try:
        _runner.remember_source(filename, source)
        code = compile(source, filename, "exec", dont_inherit=True)
        timer.start()
        try:
            exec(code, namespace)
        finally:
            timer.stop()
    except BaseException as exc:
        error = exc
    if timer.fired and not isinstance(error, _runner.CellTimeout):
        # The cell caught the interruption itself; it still ran too long.
        error = _runner.CellTimeout(timer.message())
    stdout_text, stderr_text = capture.end()

    outputs = []
    if stdout_text:
        outputs.append({"output_type": "stream", "name": "stdout", "text": stdout_text})
    if stderr_text:
        outputs.append({"output_type": "stream", "name": "stderr", "text": stderr_text})
    if error is not None:
        outputs.append(error_output(error))
    return outputs


def run_notebook(notebook, timeout):
    """Execute the code cells of ``notebook`` in place."""
    main_module = types.ModuleType("__main__")
    sys.modules["__main__"] = main_module
    namespace = main_module.__dict__

    timer = CellTimer(timeout)
    capture = OutputCapture()
    count = 0
    for index, cell in enumerate(notebook["cells"]):
        if cell.get("cell_type") != "code":
            continue
        count += 1
        source = _cell_source(cell, index)
        cell["outputs"] = run_cell(source, "<cell %d>" % count, namespace, timer, capture)
        cell["execution_count"] = count


def main(args):
    try:
        timeout = parse_timeout(args)
        try:
            data = sys.stdin.buffer.read()
        except OSError as exc:
            raise ExecutorError("cannot read the notebook from stdin: %s" % exc)
        notebook = parse_notebook(data)
    except ExecutorError as exc:
        _fail(str(exc), exc.exit_code)

    # Keep the real standard output and error for the protocol; the cells
    # only ever see the capture files behind descriptors 1 and 2.
    sys.stdout.flush()
    sys.stderr.flush()
    real_stdout = os.dup(1)
    real_stderr = os.dup(2)
    try:
        run_notebook(notebook, timeout)
        result = json.dumps(notebook, ensure_ascii=False).encode("utf-8", "replace")
    except BaseException as exc:
        _fail(
            "internal error: %s" % _runner.error_text(exc),
            1,
            real_stderr,
        )
    try:
        _write_all(real_stdout, result + b"\n")
        os.close(real_stdout)
    except OSError as exc:
        _fail("cannot write the executed notebook: %s" % exc, 1, real_stderr)

    # Run the exit handlers that cells registered, but do not wait for
    # threads that cells left running.
    atexit._run_exitfuncs()
    os._exit(0)


_runner.internal_files.add(main.__code__.co_filename)

if __name__ == "__main__":
    main(sys.argv[1:])
