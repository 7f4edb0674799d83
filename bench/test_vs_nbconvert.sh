#!/bin/sh
# `dorv test` on a notebook of 20 code cells, each with a small test, against one
# `jupyter nbconvert --to notebook --execute` run of the same notebook.
#
# Usage: bench/test_vs_nbconvert.sh [DORV_BINARY]   (default build/dorv)
#
# Prints both wall times and their ratio (target: at most 0.5). Both sides use the system's
# /usr/bin/python3: nbconvert through its python3 kernel, `dorv test` as --python. Installs the
# Debian packages jupyter-nbconvert and python3-ipykernel with apt-get when they are missing.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
dorv=$(cd "$(dirname "${1:-$repo/build/dorv}")" && pwd)/$(basename "${1:-$repo/build/dorv}")
python=/usr/bin/python3

if ! command -v jupyter-nbconvert >/dev/null 2>&1 || ! "$python" -c 'import ipykernel' 2>/dev/null; then
  echo "installing jupyter-nbconvert and python3-ipykernel" >&2
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends jupyter-nbconvert python3-ipykernel >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$python" - "$work/bench.ipynb" <<'EOF'
import json, sys, uuid

cells = []
for i in range(20):
    cells.append({
        "cell_type": "code", "execution_count": None, "id": uuid.uuid4().hex[:12],
        "metadata": {"dorv": {"test": {"name": "value %d" % i,
                                       "source": "assert v%d == %d * %d\n" % (i, i, i)}}},
        "outputs": [], "source": ["v%d = %d * %d\n" % (i, i, i), "total = v%d\n" % i],
    })
notebook = {"cells": cells, "nbformat": 4, "nbformat_minor": 5,
            "metadata": {"kernelspec": {"name": "python3", "display_name": "Python 3",
                                        "language": "python"}}}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(notebook, f, indent=1, sort_keys=True)
    f.write("\n")
EOF

now() { "$python" -c 'import time; print(time.monotonic())'; }

start=$(now)
PYTHONPATH="$repo/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$dorv" test "$work/bench.ipynb" --python "$python" >"$work/results.json"
end=$(now)
dorv_seconds=$("$python" -c "print('%.3f' % ($end - $start))")

start=$(now)
jupyter-nbconvert --to notebook --execute --ExecutePreprocessor.kernel_name=python3 \
  --output-dir "$work" --output executed "$work/bench.ipynb" >/dev/null 2>&1
end=$(now)
nbconvert_seconds=$("$python" -c "print('%.3f' % ($end - $start))")

"$python" - "$work/results.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))
ok = sum(1 for r in results if r["status"] == "completed" and all(s["passed"] for s in r["subtests"]))
print("dorv test: %d of %d cells passed" % (ok, len(results)))
EOF
echo "dorv test (20 cells, 20 processes): ${dorv_seconds} s"
echo "jupyter nbconvert --execute (one kernel): ${nbconvert_seconds} s"
"$python" -c "print('ratio: %.2f (target <= 0.5)' % ($dorv_seconds / $nbconvert_seconds))"
