#!/usr/bin/env python3
"""Writes an accepted notebook of N code cells shaped like real work, for the reading benchmarks.

Usage: gen_accepted.py N OUT.ipynb

Every code cell has a 20-line source, a fixture, a diff, a test, a stream output and its full
snapshot; every tenth code cell also shows a 50 KB PNG, and a markdown cell follows it. The
snapshots are computed the way dorv computes them, so `dorv status` reports them up to date.
"""

import base64
import hashlib
import json
import random
import sys


def cell_sha(cell):
    record = dict(cell["metadata"].get("dorv", {}))
    record.pop("shas", None)
    text = json.dumps({"dorv": record, "source": "".join(cell["source"])}, sort_keys=True,
                      separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha1(text.encode()).hexdigest()


def source_lines(i):
    lines = [f"# step {i}: running totals\n"]
    for k in range(18):
        lines.append(f"total_{i}_{k} = sum(x * {k + 1} for x in range({i + k + 10}))\n")
    lines.append(f"print('step {i}', total_{i}_0)")
    return lines


def make(n):
    rng = random.Random(7)
    png = base64.b64encode(bytes(rng.getrandbits(8) for _ in range(50 * 1024 * 3 // 4))).decode()
    cells = []
    for i in range(n):
        source = source_lines(i)
        diff = (f"--- a\n+++ b\n@@ -1,1 +1,1 @@\n-# step {i}: running totals\n"
                f"+# step {i}: running totals (patched)\n")
        outputs = [{"name": "stdout", "output_type": "stream", "text": [f"step {i} {i * 45}\n"]}]
        if i % 10 == 0:
            outputs.append({"data": {"image/png": png, "text/plain": ["<Figure size 640x480>"]},
                            "metadata": {}, "output_type": "display_data"})
        cells.append({
            "cell_type": "code", "execution_count": i + 1, "id": f"{rng.getrandbits(128):032x}"[:8]
            + f"-{i:04d}-4abc-8def-" + f"{rng.getrandbits(48):012x}",
            "metadata": {"dorv": {
                "diff": diff,
                "fixtures": {f"data_{i}": {"description": f"inputs for step {i}", "priority": i % 3,
                                           "source": f"base_{i} = {i}\n"}},
                "test": {"name": f"test_step_{i}",
                         "source": f"with dorv.subtest('value'):\n    assert total_{i}_0 > 0\n"},
            }},
            "outputs": outputs, "source": source,
        })
        if i % 10 == 9:
            cells.append({"cell_type": "markdown", "id": f"note-{i:05d}", "metadata": {},
                          "source": [f"## After step {i}\n", "\n", "Some words about it."]})
    shas = [{"cell_id": c["id"], "sha": cell_sha(c)} for c in cells]
    for index, cell in enumerate(cells):
        if cell["cell_type"] == "code":
            cell["metadata"]["dorv"]["shas"] = shas[:index + 1]
    return {"cells": cells, "metadata": {"kernelspec": {"display_name": "Python 3", "language": "python",
                                                        "name": "python3"},
                                         "language_info": {"name": "python", "version": "3.11.2"}},
            "nbformat": 4, "nbformat_minor": 5}


def main():
    n, out = int(sys.argv[1]), sys.argv[2]
    with open(out, "w", encoding="utf-8") as f:
        f.write(json.dumps(make(n), indent=1, sort_keys=True, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
