"""Helpers for the notebook cell tests run by ``dorv test``.

Tests use ``dorv.subtest(name)`` for each check (a test that uses none is
reported as one subtest named after the test, failed when the test cell
raised) and fixtures use ``dorv.register_teardown(fn)`` to undo what they set
up; see ``dorv._runner`` for the details. ``python -m dorv._executor TIMEOUT``
runs a test notebook.
"""

from . import _runner
from ._runner import execute_cell, register_dorv_skip, register_teardown, subtest

__all__ = ["execute_cell", "register_dorv_skip", "register_teardown", "subtest"]
