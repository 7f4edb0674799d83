"""Shared helpers of the end-to-end tests: run the built binary, make notebooks."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

DORV = os.environ.get("DORV_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "dorv"))
REPO = os.environ.get("DORV_REPO", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures")
CORPUS = os.path.join(FIXTURES, "corpus")


def run(args, stdin=None, cwd=None, env=None, timeout=300):
    """Runs dorv with `args`; returns (exit code, stdout text, stderr text)."""
    if isinstance(stdin, str):
        stdin = stdin.encode()
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)  # None unsets the variable
        else:
            full_env[key] = value
    proc = subprocess.run([DORV] + list(args), input=stdin if stdin is not None else b"",
                          capture_output=True, cwd=cwd, env=full_env, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def code_cell(source, cell_id=None, dorv=None, metadata=None, outputs=None):
    meta = dict(metadata or {})
    if dorv is not None:
        meta["dorv"] = dorv
    return {"cell_type": "code", "execution_count": None, "id": cell_id or uuid.uuid4().hex[:8],
            "metadata": meta, "outputs": outputs or [], "source": source}


def markdown_cell(source, cell_id=None):
    return {"cell_type": "markdown", "id": cell_id or uuid.uuid4().hex[:8], "metadata": {},
            "source": source}


def notebook(cells, minor=5, metadata=None):
    return {"cells": cells, "metadata": metadata or {}, "nbformat": 4, "nbformat_minor": minor}


def notebook_text(nb):
    """The text Jupyter writes for `nb`."""
    return json.dumps(nb, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


class TempDirTest(unittest.TestCase):
    """A test with a fresh temporary directory in self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dorv-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_notebook(self, name, nb):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(notebook_text(nb) if isinstance(nb, dict) else nb)
        return path

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()
