#!/usr/bin/env python3
"""`dorv lsp` under an editor's load: check cost, stale publications and backlog.

Usage: bench/lsp_bench.py [DORV_BINARY] [--cells N] [--pairs P] [--changes C] [--rounds R]
                          [--interval S] [--only ratio|stale|backlog]
       (defaults build/dorv, 500 cells, 100 pairs, 300 changes, 7 rounds, 0.05 s)

check/status: one server holds a generated notebook of N accepted code cells (bench/gen_notebook.py);
a round sends it again as a didChange and waits for its publication, then runs `dorv status` on the
same file, so both sides see the same machine load. Prints the median of each and their ratio
(target <= 1.0).

stale pairs: P times, two different texts of one document are sent back to back as didChanges
(the first with one diagnostic, the second with none); once no more publications arrive, the
editor shows the second text's diagnostics or it is stale. Prints how many were stale (target 0).

backlog: C didChanges of a 200-cell notebook are sent one every --interval seconds (0: all at
once), alternating two texts; prints the time from the last change to the last publication,
against the time of one check, and whether the last publication belongs to the last text.
"""

import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
URI = "file:///bench/doc.ipynb"
# Waiting for a message never takes this long from a working server.
DEADLINE = 600
# Small enough that the two checks of a pair overlap.
PAIR_CELLS = 5


def frame(payload):
    body = json.dumps(payload, ensure_ascii=False).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def read_message(out):
    """The next framed message the server wrote on `out`, parsed; None at the end of output."""
    header = b""
    while not header.endswith(b"\r\n\r\n"):
        byte = out.read(1)
        if not byte:
            return None
        header += byte
    return json.loads(out.read(int(header[len(b"Content-Length: "):-4])))


def did_change(uri, version, text):
    return frame({"jsonrpc": "2.0", "method": "textDocument/didChange",
                  "params": {"textDocument": {"uri": uri, "version": version},
                             "contentChanges": [{"text": text}]}})


class Client:
    """A spawned `dorv lsp`; a thread timestamps every publication it writes."""

    def __init__(self, dorv):
        self.proc = subprocess.Popen([dorv, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.published = queue.Queue()
        self.others = queue.Queue()
        # Like an editor, the client hands messages over without waiting for the server to read.
        self.outgoing = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._write, daemon=True).start()
        self.send(frame({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"capabilities": {}}}))
        self.others.get(timeout=DEADLINE)
        self.send(frame({"jsonrpc": "2.0", "method": "initialized", "params": {}}))

    def _read(self):
        out = self.proc.stdout
        while True:
            message = read_message(out)
            if message is None:
                return
            now = time.perf_counter()
            if message.get("method") == "textDocument/publishDiagnostics":
                self.published.put((now, message["params"]))
            elif message.get("method") == "client/registerCapability":
                self.send(frame({"jsonrpc": "2.0", "id": message["id"], "result": None}))
            else:
                self.others.put(message)

    def _write(self):
        while True:
            data = self.outgoing.get()
            if data is None:
                self.proc.stdin.close()
                return
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
            self.written = time.perf_counter()

    def send(self, data):
        self.outgoing.put(data)

    def next_publication(self, timeout=DEADLINE):
        return self.published.get(timeout=timeout)

    def publications_until_quiet(self, quiet):
        """Every publication until none has come for `quiet` seconds."""
        got = []
        while True:
            try:
                got.append(self.published.get(timeout=quiet))
            except queue.Empty:
                return got

    def close(self):
        self.send(frame({"jsonrpc": "2.0", "id": 2, "method": "shutdown"}))
        self.send(frame({"jsonrpc": "2.0", "method": "exit"}))
        self.outgoing.put(None)
        self.proc.wait(timeout=DEADLINE)


def generated(cells, directory):
    path = os.path.join(directory, f"nb{cells}.ipynb")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_notebook.py"), str(cells), path],
                   check=True)
    with open(path, encoding="utf-8") as f:
        return path, f.read()


def with_last_cell_changed(text, mark):
    """The notebook with one more source line in its last code cell: one diagnostic."""
    nb = json.loads(text)
    last = [cell for cell in nb["cells"] if cell["cell_type"] == "code"][-1]
    last["source"].append(f"# changed {mark}\n")
    return json.dumps(nb, indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def check_versus_status(dorv, cells, rounds, directory):
    path, text = generated(cells, directory)
    client = Client(dorv)
    version = 1
    client.send(did_change(URI, version, text))
    client.next_publication()
    change = did_change(URI, version, text)
    checks, statuses = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        client.send(change)
        arrived, params = client.next_publication()
        checks.append(arrived - start)
        if params["diagnostics"]:
            sys.exit("the generated notebook should publish no diagnostics")
        start = time.perf_counter()
        subprocess.run([dorv, "status", path], check=True, stdout=subprocess.DEVNULL)
        statuses.append(time.perf_counter() - start)
    client.close()
    check, status = statistics.median(checks), statistics.median(statuses)
    size = len(text.encode()) / (1024 * 1024)
    print(f"check/status: {cells} accepted code cells ({size:.1f} MiB), median of {rounds}")
    print(f"  didChange to publication {check * 1000:8.1f} ms")
    print(f"  dorv status              {status * 1000:8.1f} ms")
    print(f"  ratio                    {check / status:8.2f}   (target <= 1.0)")


def one_check_time(client, text):
    start = time.perf_counter()
    client.send(did_change(URI, 0, text))
    arrived, _ = client.next_publication()
    return arrived - start


def stale_pairs(dorv, pairs, directory):
    _, clean = generated(PAIR_CELLS, directory)
    changed = with_last_cell_changed(clean, "pair")
    client = Client(dorv)
    check = max(one_check_time(client, changed), one_check_time(client, clean))
    quiet = 0.2 + 4 * check
    stale = 0
    for trial in range(pairs):
        client.send(did_change(URI, 2 * trial + 1, changed) + did_change(URI, 2 * trial + 2, clean))
        got = client.publications_until_quiet(quiet)
        if not got or got[-1][1]["diagnostics"]:
            stale += 1
    client.close()
    print(f"stale pairs: {PAIR_CELLS} code cells, {pairs} pairs of quick changes")
    print(f"  stale at the end          {stale:5d} of {pairs}   (target 0)")


def backlog(dorv, changes, interval, directory):
    _, clean = generated(200, directory)
    changed = with_last_cell_changed(clean, "b")
    texts = [did_change(URI, i + 1, changed if i % 2 == 0 else clean) for i in range(changes)]
    client = Client(dorv)
    check = statistics.median(one_check_time(client, clean) for _ in range(3))
    client.publications_until_quiet(0.5)
    for i, data in enumerate(texts):
        if i and interval:
            time.sleep(interval)
        client.send(data)
    last_sent = time.perf_counter()
    # Nothing may be published while changes keep coming; after the first publication, wait
    # until the server has been quiet for a while.
    got = [client.next_publication()]
    got += client.publications_until_quiet(max(2.0, 10 * check))
    read_by_server = client.written - last_sent
    client.close()
    last_is_clean = (changes - 1) % 2 == 1
    final_ok = bool(got) and (not got[-1][1]["diagnostics"]) == last_is_clean
    lag = got[-1][0] - last_sent if got else float("nan")
    size = len(clean.encode()) / (1024 * 1024)
    pace = f"one every {interval * 1000:.0f} ms" if interval else "all at once"
    print(f"backlog: 200 code cells ({size:.1f} MiB), {changes} quick changes, {pace}")
    print(f"  one check                {check * 1000:8.1f} ms")
    print(f"  last change to the server having read it {read_by_server * 1000:8.1f} ms")
    print(f"  last change to last publication {lag * 1000:8.1f} ms "
          f"({len(got)} publications, last one {'of the last text' if final_ok else 'STALE'})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dorv", nargs="?", default=os.path.join(REPO, "build", "dorv"))
    parser.add_argument("--cells", type=int, default=500)
    parser.add_argument("--pairs", type=int, default=100)
    parser.add_argument("--changes", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--interval", type=float, default=0.05,
                        help="seconds between the backlog's changes (0: all at once)")
    parser.add_argument("--only", choices=["ratio", "stale", "backlog"])
    args = parser.parse_args()
    dorv = os.path.abspath(args.dorv)
    with tempfile.TemporaryDirectory() as directory:
        if args.only in (None, "ratio"):
            check_versus_status(dorv, args.cells, args.rounds, directory)
        if args.only in (None, "stale"):
            stale_pairs(dorv, args.pairs, directory)
        if args.only in (None, "backlog"):
            backlog(dorv, args.changes, args.interval, directory)


if __name__ == "__main__":
    main()
