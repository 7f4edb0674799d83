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
    """Points file descriptors 1 and 2 at the run's two capture files.

    ``sys.stdout`` and ``sys.stderr`` are text streams over the descriptors
    themselves, so Python output, direct descriptor writes and child
    processes all land in the same file, in the order they were written.
    The files are emptied after each cell and used again by the next one;
    they are anonymous memory files where the system has them.

    A process that a cell starts and leaves running keeps the files open,
    and what it writes later shows up in the output of the cell running
    then. The cell whose output is read back (the results cell) therefore
    gets files of its own, which no earlier cell's process can write to.
    """

    def __init__(self):
        self.stdout = io.open(
            1, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False
        )
        self.stderr = io.open(
            2, "w", encoding="utf-8", errors="backslashreplace", buffering=1, closefd=False
        )
        self.fds = None

    def begin(self, fresh=False):
        """Start capturing a cell; ``fresh`` gives it new files."""
        if self.fds is None or fresh:
            old = self.fds
            self.fds = (_capture_file(), _capture_file())
            if old is not None:
                for fd in old:
                    os.close(fd)
        # Every time: a cell may have closed or replaced the descriptors.
        os.dup2(self.fds[0], 1)
        os.dup2(self.fds[1], 2)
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
        for fd in self.fds:
            data = _read_whole(fd)
            if data:
                os.ftruncate(fd, 0)
                os.lseek(fd, 0, os.SEEK_SET)
            texts.append(data.decode("utf-8", "replace"))
        return texts[0], texts[1]


def _capture_file():
    """A descriptor of a new, empty, unnamed file open for reading and writing."""
    if hasattr(os, "memfd_create"):
        try:
            return os.memfd_create("dorv-capture", os.MFD_CLOEXEC)
        except OSError:
            pass
    import tempfile  # only here: importing it costs more than a short cell

    with tempfile.TemporaryFile() as capture:
        return os.dup(capture.fileno())


def _read_whole(fd):
    size = os.fstat(fd).st_size
    if size == 0:
        return b""
    pieces = []
    offset = 0
    while True:
        piece = os.pread(fd, max(size - offset, 65536), offset)
        if not piece:
            return b"".join(pieces)
        pieces.append(piece)
        offset += len(piece)


# ---------------------------------------------------------------------------
# Running

_LOAD_PREFIX = "dorv._runner.load_cell("
_LOAD_SUFFIX = ")\ndorv.execute_cell()"
# Escapes that mean the same character in a JSON string and a Python string
# literal (JSON's \/ and surrogate pairs do not, so they are left to Python).
_SHARED_ESCAPES = re.compile(r'\\(?:["\\bfnrt]|u00[0-9a-fA-F]{2})')


def replayed_source(text):
    """The source a replay cell hands to ``load_cell``, or None.

    A replay cell is the line "dorv._runner.load_cell(LITERAL)" followed by
    the line "dorv.execute_cell()"; running it runs the source in LITERAL. Reading the literal here and
    compiling only the source spares compiling it twice. Anything else,
    or a literal this reading might take differently from Python, gives
    None and the cell runs as written.
    """
    if not (text.startswith(_LOAD_PREFIX) and text.endswith(_LOAD_SUFFIX)):
        return None
    literal = text[len(_LOAD_PREFIX) : len(text) - len(_LOAD_SUFFIX)]
    if len(literal) < 2 or literal[0] != '"' or "\\" in _SHARED_ESCAPES.sub("", literal):
        return None
    try:
        source = json.loads(literal)
    except ValueError:
        return None
    return source if isinstance(source, str) else None


class Piece(object):
    """What one code cell runs: the text, the file name tracebacks show for
    it, and, for the test cell, the test's name."""

    def __init__(self, text, filename, test_name=None, replay_filename=None, read_back=False):
        self.text = text
        self.filename = filename
        self.test_name = test_name
        # The results cell, whose output dorv reads.
        self.read_back = read_back
        # For a replay cell run as written: the name of the source it loads.
        self.replay_filename = replay_filename


def _runner_record(cell):
    dorv = cell.get("metadata", {}).get("dorv") if isinstance(cell.get("metadata"), dict) else None
    runner = dorv.get("runner") if isinstance(dorv, dict) else None
    if not isinstance(runner, dict):
        return {}
    return {key: value for key, value in runner.items() if isinstance(value, str)}


def plan_piece(cell, text, count):
    """The Piece for a code cell, named after its role in a test notebook."""
    runner = _runner_record(cell)
    role = runner.get("role")
    source_cell_id = runner.get("source_cell_id")
    if role == "cell_source" and source_cell_id is not None:
        filename = _runner.piece_filename("cell", source_cell_id)
        source = replayed_source(text)
        if source is not None:
            return Piece(source, filename)
        return Piece(text, _runner.hidden_filename("replay"), replay_filename=filename)
    if role == "fixture" and runner.get("fixture_name") is not None:
        return Piece(text, _runner.piece_filename("fixture", runner["fixture_name"]))
    if role == "test":
        test_name = runner.get("test_name")
        return Piece(text, _runner.piece_filename("test", test_name), test_name or "<unnamed>")
    if role in ("setup", "results", "teardown"):
        return Piece(text, _runner.hidden_filename(role), read_back=role == "results")
    return Piece(text, _runner.piece_filename("cell", count))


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


def run_cell(piece, namespace, timer, capture):
    """Run one cell's piece and return its outputs."""
    error = None
    capture.begin(fresh=piece.read_back)
    try:
        _runner.remember_source(piece.filename, piece.text)
        if piece.replay_filename is not None:
            _runner.name_next_source(piece.replay_filename)
        code = compile(piece.text, piece.filename, "exec", dont_inherit=True)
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
        output = error_output(error)
        outputs.append(output)
        if piece.test_name is not None:
            _runner.record_test_error(piece.test_name, error, output)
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
        piece = plan_piece(cell, _cell_source(cell, index), count)
        cell["outputs"] = run_cell(piece, namespace, timer, capture)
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
