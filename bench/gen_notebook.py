#!/usr/bin/env python3
"""Writes a notebook of N accepted code cells for the benchmarks.

Usage: gen_notebook.py N OUT.ipynb

Every code cell has a fixture, a diff-free test and its full snapshot, with a markdown cell after
every tenth code cell; the snapshots are computed here the way dorv computes them, so
`dorv status` reports the notebook clean.
"""

import hashlib
import json
import sys


def cell_sha(cell):
    record = dict(cell["metadata"].get("dorv", {}))
    record.pop("shas", None)
    text = json.dumps({"dorv": record, "source": "".join(cell["source"])}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha1(text.encode()).hexdigest()


def make(n):
    cells = []
    for i in range(n):
        source = [f"# step {i}\n", f"value_{i} = sum(range({i + 10}))\n",
                  f"print('value_{i} =', value_{i})\n"]
        cells.append({
            "cell_type": "code", "execution_count": None, "id": f"cell-{i:05d}",
            "metadata": {"dorv": {
                "fixtures": {f"data_{i}": {"description": f"inputs for step {i}", "priority": i % 3,
                                           "source": f"base_{i} = {i}\n"}},
                "test": {"name": f"test_step_{i}",
                         "source": f"with dorv.subtest('value'):\n    assert value_{i} == sum(range({i + 10}))\n"},
            }},
            "outputs": [], "source": source,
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
    n, out = int(sys.argv[1]), sys.argv[2]
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(make(n), indent=1, sort_keys=True, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
