#!/usr/bin/env python3
"""Writes a notebook of N accepted code cells for the benchmarks.

Usage: gen_notebook.py N OUT.ipynb [--small]

Every code cell has a 20-line source, a fixture, a diff that applies, a test and its full
snapshot, stream output, and every tenth code cell also a 50 KB PNG; a markdown cell follows
every tenth code cell. The snapshots are computed here the way dorv computes them, so
`dorv status` reports the notebook clean. With --small the cells are small (3-line sources, no
diff, no outputs): the form the test benchmark replays.
"""

import base64
import hashlib
import json
import random
import sys

SOURCE_LINES = 20
PNG_BYTES = 50 * 1024 * 3 // 4  # 50 KB once written in base64


def cell_sha(cell):
    record = dict(cell["metadata"].get("dorv", {}))
    record.pop("shas", None)
    text = json.dumps({"dorv": record, "source": "".join(cell["source"])}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha1(text.encode()).hexdigest()


def full_source(i):
    lines = [f"# step {i}\n", f"value_{i} = sum(range({i + 10}))\n"]
    lines += [f"part_{i}_{k} = value_{i} * {k} + {i}\n" for k in range(SOURCE_LINES - 3)]
    lines.append(f"print('value_{i} =', value_{i})\n")
    return lines


def diff_for(i):
    """A diff that changes the second line; the test still holds on the patched source."""
    return (f"--- original\n+++ modified\n@@ -1,3 +1,3 @@\n # step {i}\n"
            f"-value_{i} = sum(range({i + 10}))\n+value_{i} = sum(range({i + 10})) + 0\n"
            f" part_{i}_0 = value_{i} * 0 + {i}\n")


def png_output(rng):
    data = bytes(rng.getrandbits(8) for _ in range(PNG_BYTES))
    return {"data": {"image/png": base64.b64encode(data).decode("ascii"),
                     "text/plain": ["<Figure size 640x480 with 1 Axes>"]},
            "metadata": {}, "output_type": "display_data"}


def make(n, small=True):
    """The notebook of `n` code cells; small ones unless `small` is false."""
    rng = random.Random(7)
    cells = []
    for i in range(n):
        record = {
            "fixtures": {f"data_{i}": {"description": f"inputs for step {i}", "priority": i % 3,
                                       "source": f"base_{i} = {i}\n"}},
            "test": {"name": f"test_step_{i}",
                     "source": f"with dorv.subtest('value'):\n    assert value_{i} == sum(range({i + 10}))\n"},
        }
        if small:
            source = [f"# step {i}\n", f"value_{i} = sum(range({i + 10}))\n",
                      f"print('value_{i} =', value_{i})\n"]
            outputs = []
        else:
            source = full_source(i)
            record["diff"] = diff_for(i)
            outputs = [{"name": "stdout", "output_type": "stream",
                        "text": [f"value_{i} = {sum(range(i + 10))}\n"]}]
            if i % 10 == 0:
                outputs.append(png_output(rng))
        cells.append({
            "cell_type": "code", "execution_count": None if small else i + 1,
            "id": f"cell-{i:05d}", "metadata": {"dorv": record}, "outputs": outputs,
            "source": source,
        })
        if i % 10 == 9:
            cells.append({"cell_type": "markdown", "id": f"note-{i:05d}", "metadata": {},
                          "source": [f"## After step {i}\n"]})
    shas = [{"cell_id": c["id"], "sha": cell_sha(c)} for c in cells]
    for index, cell in enumerate(cells):
        if cell["cell_type"] == "code":
            cell["metadata"]["dorv"]["shas"] = shas[:index + 1]
    return {"cells": cells, "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python",
                                                        "name": "python3"}},
            "nbformat": 4, "nbformat_minor": 5}


def main():
    args = [a for a in sys.argv[1:] if a != "--small"]
    if len(args) != 2:
        sys.exit(__doc__)
    n, out = int(args[0]), args[1]
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(make(n, small="--small" in sys.argv[1:]), indent=1, sort_keys=True,
                           ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
