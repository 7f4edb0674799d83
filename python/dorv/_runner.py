"""State and helpers shared by the cells of a test notebook.

The cells that ``dorv test`` generates call into this module:

    import dorv
    dorv._runner.load_cell(source)     # remember the source of a notebook cell ...
    dorv.execute_cell()                # ... and run it in the notebook's namespace
    with dorv.subtest("name"):         # one named check of a test
        assert ...
    dorv._runner.get_test_results()    # the recorded checks as a JSON array text
    dorv._runner.run_teardowns()       # undo what the fixtures set up

Public functions:

``subtest(name)``
    Context manager. The block passes when it completes. When it raises an
    ``Exception`` the subtest fails with the error "ExcType: message" (just
    "ExcType" when the message is empty) and the formatted traceback, and the
    exception is swallowed so that the following subtests still run; the
    failure is also reported on ``sys.stderr``.
    ``KeyboardInterrupt``, ``SystemExit`` and the cell time limit are recorded
    as failures too but keep propagating.

``execute_cell()``
    Runs the source given to ``load_cell`` in the caller's global namespace;
    whatever the source raises propagates to the caller.

``register_teardown(fn)``
    Registers ``fn`` (called with no arguments) to run at the end of the test
    notebook. Fixtures use it to remove files, stop servers and the like.
    Teardowns run newest first. Returns ``fn``, so it also works as a
    decorator.

``register_dorv_skip()``
    Inside IPython/Jupyter, registers the cell magic ``%%dorv_skip``, which
    skips the cell it opens. Does nothing elsewhere.

Used by the generated cells only: ``load_cell(source)``,
``get_test_results()`` (JSON array text of objects with the keys "name",
"passed", "error" and "traceback"; "[]" when nothing was recorded) and
``run_teardowns()`` (runs and forgets every registered teardown; a teardown
that raises is reported on ``sys.stderr`` and the others still run).

The executor runs the teardowns just before the results cell, through
``run_teardowns_into_results``: a teardown that raises is then also a failed
check of its own, named "teardown NAME", so a failing teardown fails the
test as it would under pytest. When the test recorded no subtests, the check
the test stands for ("passed" unless the test cell raised) comes first, so
that the test's own outcome is not lost behind the teardown's.

When the test cell itself raises outside every subtest after some subtests
were recorded, the executor adds one failed check named after the test with
that error (see ``record_test_error``), so the error cannot go unseen behind
passing subtests. Without recorded subtests the results stay "[]", and
``dorv test`` reports the test as one subtest named after it: failed with the
test cell's error when that cell raised, passed otherwise.

Tracebacks name each replayed piece by what it is: ``<cell ID>`` for a
notebook cell's source, ``<fixture NAME>`` for a fixture and ``<test NAME>``
for the test (see ``piece_filename``); the frames of this package and of the
generated cells that call it are left out.
"""

import json
import linecache
import re
import sys
import traceback

__all__ = [
    "CellTimeout",
    "execute_cell",
    "get_test_results",
    "load_cell",
    "register_dorv_skip",
    "register_teardown",
    "run_teardowns",
    "subtest",
]


class CellTimeout(BaseException):
    """Raised inside a running cell when its time limit is over.

    It derives from BaseException so that ``except Exception`` in user code
    does not swallow it. It is reported under the name "TimeoutError".
    """


# Files whose frames are left out of the tracebacks shown to users.
internal_files = {(lambda: None).__code__.co_filename}

_results = []
_teardowns = []
_pending_sources = []
_source_count = 0
# Exceptions a subtest recorded and let propagate (interruptions, exits).
_propagated = []
# File names given to compiled pieces so far, each used once.
_used_filenames = set()
# The name under which the next execute_cell() compiles its source.
_next_source_filename = []
# (test name, error output or None) of the test cell that ran, if any.
_test_outcome = []


# ---------------------------------------------------------------------------
# Exception formatting


def exception_name(exc):
    if isinstance(exc, CellTimeout):
        return "TimeoutError"
    return type(exc).__name__


def exception_message(exc):
    try:
        return str(exc)
    except BaseException:
        return "<unprintable %s object>" % type(exc).__name__


def error_text(exc):
    message = exception_message(exc)
    name = exception_name(exc)
    return "%s: %s" % (name, message) if message else name


def _drop_internal_frames(te):
    seen = set()
    todo = [te]
    while todo:
        current = todo.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        current.stack[:] = [
            frame for frame in current.stack if frame.filename not in internal_files
        ]
        todo.append(current.__cause__)
        todo.append(current.__context__)


def traceback_lines(exc, tb=None):
    """The traceback of ``exc`` as a list of lines without line ends."""
    if tb is None:
        tb = exc.__traceback__
    te = traceback.TracebackException(type(exc), exc, tb)
    _drop_internal_frames(te)
    if isinstance(exc, CellTimeout):
        parts = []
        if te.stack:
            parts.append("Traceback (most recent call last):\n")
            parts.extend(te.stack.format())
        parts.append("%s\n" % error_text(exc))
    else:
        parts = list(te.format())
    return "".join(parts).rstrip("\n").split("\n")


def _readable(name):
    # A name is shown inside a traceback line: control characters would break it.
    if name.isprintable():
        return name
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: repr(m.group())[1:-1], name)


def piece_filename(kind, name=None):
    """A file name, used once per run, for a piece of code: "<KIND NAME>".

    A second piece with the same name gets "<KIND NAME #2>", so the source
    lines shown in a traceback are always the piece's own.
    """
    base = kind if name is None else "%s %s" % (kind, _readable(str(name)))
    filename = "<%s>" % base
    number = 1
    while filename in _used_filenames:
        number += 1
        filename = "<%s #%d>" % (base, number)
    _used_filenames.add(filename)
    return filename


def hidden_filename(kind):
    """The file name of generated code (the cells that call this package)
    whose frames tracebacks leave out."""
    filename = "<dorv %s>" % kind
    internal_files.add(filename)
    return filename


def remember_source(filename, source):
    """Make ``source`` available to tracebacks under ``filename``."""
    linecache.cache[filename] = (
        len(source),
        None,
        source.splitlines(True),
        filename,
    )


def _json_safe(text):
    # Lone surrogates (from undecodable file names, for instance) have no
    # UTF-8 form; replace them so the text can always be written out.
    return text.encode("utf-8", "replace").decode("utf-8")


# ---------------------------------------------------------------------------
# Subtests


class subtest(object):
    """Record one named check; see the module documentation."""

    def __init__(self, name):
        self.name = str(name)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            _results.append(
                {"name": self.name, "passed": True, "error": None, "traceback": None}
            )
            return False
        if exc is None:
            exc = exc_type()
        record = {
            "name": self.name,
            "passed": False,
            "error": error_text(exc),
            "traceback": "\n".join(traceback_lines(exc, tb)),
        }
        _results.append(record)
        if not isinstance(exc, Exception):
            _propagated.append(exc)
        # The failure is swallowed below; say so where a person running the
        # test by hand will see it.
        try:
            sys.stderr.write(
                "Subtest %r failed: %s\n%s\n" % (self.name, record["error"], record["traceback"])
            )
        except Exception:
            pass
        return isinstance(exc, Exception)


def record_test_error(test_name, exc, output):
    """Record that the test cell raised ``exc`` outside every subtest.

    ``output`` is the cell's error output; the failed check carries its
    "ename: evalue" and its traceback lines, the form a test without
    subtests is reported in. Nothing is added when no subtest was recorded
    (the error output then stands for the test) or when ``exc`` is a failure
    that a subtest recorded and let propagate.
    """
    if not _results or any(exc is seen for seen in _propagated):
        return
    _results.append(_failed_check(test_name, output))


def _failed_check(name, output):
    """The failed check ``name`` that the error output ``output`` stands for."""
    return {
        "name": name,
        "passed": False,
        "error": "%s: %s" % (output["ename"], output["evalue"]),
        "traceback": "\n".join(output["traceback"]),
    }


def note_test_outcome(test_name, output):
    """Remember how the test cell ended: ``output`` is its error output or None."""
    _test_outcome[:] = [(test_name, output)]


def get_test_results():
    """Return the recorded subtests as a JSON array text."""
    records = []
    for record in _results:
        records.append(
            {
                "name": _json_safe(record["name"]),
                "passed": record["passed"],
                "error": None if record["error"] is None else _json_safe(record["error"]),
                "traceback": None
                if record["traceback"] is None
                else _json_safe(record["traceback"]),
            }
        )
    return json.dumps(records)


# ---------------------------------------------------------------------------
# Replayed cells


def load_cell(source):
    """Remember ``source`` for the next ``execute_cell`` call."""
    if not isinstance(source, str):
        raise TypeError("load_cell() takes the cell source as a str")
    _pending_sources[:] = [source]


def name_next_source(filename):
    """Compile the source of the next ``execute_cell`` call under ``filename``."""
    _next_source_filename[:] = [filename]


def execute_cell():
    """Run the source given to ``load_cell`` in the caller's global namespace."""
    global _source_count
    if not _pending_sources:
        raise RuntimeError("execute_cell() needs a source given to load_cell() first")
    source = _pending_sources.pop()
    namespace = sys._getframe(1).f_globals
    if _next_source_filename:
        filename = _next_source_filename.pop()
    else:
        _source_count += 1
        filename = piece_filename("cell source", _source_count)
    remember_source(filename, source)
    code = compile(source, filename, "exec", dont_inherit=True)
    exec(code, namespace)


# ---------------------------------------------------------------------------
# Teardowns


def register_teardown(fn):
    """Run ``fn()`` at the end of the test notebook; returns ``fn``."""
    if not callable(fn):
        raise TypeError("register_teardown() takes a callable, not %s" % type(fn).__name__)
    _teardowns.append(fn)
    return fn


def _run_registered(catching):
    """Run and forget the registered teardowns, newest first. Each one that
    raises one of ``catching`` is reported on ``sys.stderr``; gives the
    (name, exception, traceback lines) of those."""
    failures = []
    while _teardowns:
        fn = _teardowns.pop()
        try:
            fn()
        except catching as exc:
            name = getattr(fn, "__qualname__", None) or repr(fn)
            lines = traceback_lines(exc)
            sys.stderr.write("Teardown %s failed:\n%s\n" % (name, "\n".join(lines)))
            sys.stderr.flush()
            failures.append((name, exc, lines))
    return failures


def run_teardowns():
    """Run the registered teardowns, newest first, reporting their errors."""
    _run_registered(Exception)


def run_teardowns_into_results():
    """Run the registered teardowns, newest first; each one that raises is
    reported on ``sys.stderr`` and becomes a failed check of the results."""
    # An interruption or exit in one teardown must not skip the others.
    failures = [
        {
            "name": "teardown %s" % name,
            "passed": False,
            "error": error_text(exc),
            "traceback": "\n".join(lines),
        }
        for name, exc, lines in _run_registered(BaseException)
    ]
    if failures and not _results and _test_outcome:
        test_name, output = _test_outcome[0]
        if output is None:
            _results.append({"name": test_name, "passed": True, "error": None, "traceback": None})
        else:
            _results.append(_failed_check(test_name, output))
    _results.extend(failures)


# ---------------------------------------------------------------------------
# %%dorv_skip


def _dorv_skip(line, cell):
    """Skip this cell: its body is not run."""
    return None


def register_dorv_skip():
    """Register the ``%%dorv_skip`` cell magic when running inside IPython."""
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return
    get_ipython = getattr(ipython, "get_ipython", None)
    shell = get_ipython() if get_ipython is not None else None
    if shell is None:
        return
    shell.register_magic_function(_dorv_skip, magic_kind="cell", magic_name="dorv_skip")
