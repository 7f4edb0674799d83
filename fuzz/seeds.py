#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into OUT/<target>/, made from the notebooks in
tests/fixtures/corpus and examples/ (only the smaller ones, so runs stay fast).

Usage: seeds.py REPO OUT
"""

import difflib
import json
import os
import sys

MAX_NOTEBOOK = 64 * 1024  # bytes; larger notebooks slow every execution down
SEP = b"\xff"  # the byte that separates the parts of an input (never in UTF-8 text)


def notebooks(repo):
    folders = [os.path.join(repo, "tests", "fixtures", "corpus"), os.path.join(repo, "examples")]
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name.endswith(".ipynb") and os.path.getsize(path) <= MAX_NOTEBOOK:
                with open(path, "rb") as f:
                    yield name, f.read()


def parsed(notebooks_):
    for name, data in notebooks_:
        try:
            yield name, data, json.loads(data)
        except ValueError:
            continue


def sources(nb):
    for cell in nb.get("cells", []) if isinstance(nb, dict) else []:
        if isinstance(cell, dict) and cell.get("cell_type") == "code":
            source = cell.get("source", "")
            yield "".join(source) if isinstance(source, list) else str(source)


def unified(old, new):
    lines = difflib.unified_diff(old.splitlines(True), new.splitlines(True), "original", "modified")
    out = ""
    for line in lines:
        out += line if line.endswith("\n") else line + "\n\\ No newline at end of file\n"
    return out


def frame(body):
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def main():
    repo, out = sys.argv[1], sys.argv[2]
    seeds = {}

    def add(target, data):
        seeds.setdefault(target, []).append(data if isinstance(data, bytes) else data.encode())

    books = list(parsed(notebooks(repo)))
    pairs = []
    for _, data, nb in books:
        add("fuzz_notebook_roundtrip", data)
        add("fuzz_lenient_json", data)
        add("fuzz_editor_roundtrip", data)
        code = list(sources(nb))
        pairs += [(a, b) for a, b in zip(code, code[1:]) if len(a) + len(b) < 4096][:3]
        ids = [c.get("id", "x") for c in nb.get("cells", []) if isinstance(c, dict)]
        if ids:
            fragment = {"cell_id": ids[-1], "diff": None,
                        "fixtures": {"db": {"description": "a database", "priority": 1,
                                            "source": ["db = {}\n"]}},
                        "test": {"name": "test_it", "source": "assert True\n"}}
            add("fuzz_update_fragments", data + SEP + json.dumps(fragment).encode())
            add("fuzz_filter", b"cell:%s,index:1..3\nindex:..2,0\ntest:not null\n" %
                ids[0].encode() + SEP + data)
        for cell in nb.get("cells", [])[:4]:
            if isinstance(cell, dict):
                for target in ("fuzz_canonical_text", "fuzz_lenient_json"):
                    add(target, json.dumps(cell.get("metadata", {})))
                    for output in cell.get("outputs", [])[:2]:
                        add(target, json.dumps(output))
    for old, new in pairs:
        add("fuzz_diff_compute", old.encode() + SEP + new.encode())
        diff = unified(old, new)
        if diff:
            add("fuzz_diff_parse", diff.encode() + SEP + old.encode())
    # Fixtures whose cells read back as something else: a description holding a line break and
    # header-like lines, a source that begins with a header line.
    fixtures = {"db": {"description": "two\nlines", "priority": 1,
                       "source": "# priority: 9\ndb = {}\n"},
                "a": {"description": "b\n# fixture: c\n# priority: 3", "priority": -1,
                      "source": ""}}
    add("fuzz_editor_roundtrip", json.dumps({
        "cells": [{"cell_type": "code", "id": "c", "execution_count": None, "outputs": [],
                   "source": ["x = 1\n"], "metadata": {"dorv": {"fixtures": fixtures}}}],
        "metadata": {}, "nbformat": 4, "nbformat_minor": 5}))
    # Names in quotation marks, which the system itself never writes.
    add("fuzz_diff_parse", '--- "a\\tb"\n+++ "c\\"d"\n@@ -1 +1 @@\n-x\n+y\n'.encode() + SEP + b"x\n")
    add("fuzz_lenient_json", "{// a comment\n  name: 'single', list: [0x1F, +2,],}\n")
    add("fuzz_canonical_text", '[1, -0.0, 1.5e300, 18446744073709551616, "caf\\u00e9 \\ud83d\\ude00"]')
    # Integers beyond 64 bits, which are written back digit for digit, some beyond the range of
    # floats too, beside a float of as many digits.
    wide = "1" + "0" * 400
    big = ('[123456789012345678901234567890, -9223372036854775809, 1e29, %s, -%s7, 1.%s]'
           % (wide, wide, wide[2:]))
    add("fuzz_canonical_text", big)
    add("fuzz_notebook_roundtrip", '{"cells": [{"cell_type": "code", "execution_count": '
        '18446744073709551616, "id": "a", "metadata": {"dorv": {"n": %s}}, "outputs": [], '
        '"source": ""}], "metadata": {"n": %s}, "nbformat": 4, "nbformat_minor": 5}' % (big, big))

    messages = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}},
        {"jsonrpc": "2.0", "method": "textDocument/didOpen",
         "params": {"textDocument": {"uri": "file:///tmp/a%20b.ipynb", "text": "{}"}}},
        {"jsonrpc": "2.0", "id": "x", "result": {"tools": []}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
         "params": {"name": "generate_diff", "arguments": {"cell_id": "c"}}},
    ]
    bodies = [json.dumps(m).encode() for m in messages]
    add("fuzz_content_length", b"\x01" + b"".join(frame(b) for b in bodies))
    add("fuzz_content_length", b"\x00Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n"
        + frame(bodies[0]))
    # A header line of the longest length read (4096 bytes), in pieces that cut it after its "\r".
    longest = b"Content-Length: " + b"0" * (4096 - 17) + b"2"
    add("fuzz_content_length", b"\x0f" + longest + b"\r\n\r\n{}")
    add("fuzz_line_framing", b"\x01" + b"\n".join(bodies) + b"\r\n\r")
    add("fuzz_line_framing", b"\x00" + b"\r\n".join(bodies))
    for body, uri in zip(bodies, ["file:///tmp/a%20b.ipynb", "file://localhost/x/%C3%A9.ipynb",
                                  "untitled:Untitled-1", "file:///x?y#z"]):
        add("fuzz_jsonrpc", body + SEP + uri.encode())

    for target, items in seeds.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for i, data in enumerate(items):
            with open(os.path.join(folder, "seed-%03d" % i), "wb") as f:
                f.write(data)
    print("seeds written to %s: %s" % (out, ", ".join("%s %d" % (t, len(i)) for t, i in sorted(seeds.items()))))


if __name__ == "__main__":
    main()
