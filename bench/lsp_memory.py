#!/usr/bin/env python3
"""`dorv lsp` over many documents: resident memory before and after opening and closing them.

Usage: bench/lsp_memory.py [DORV_BINARY] [--documents N] [--batch B]
       (defaults build/dorv, 20000 documents, batches of 500)

One server gets N distinct document URIs, each opened with a small notebook and closed at once,
B documents at a time; every batch waits for the publications of its documents, so that their
checks have ended. The server's VmRSS is read after a warm-up of one batch and at the end; the
figure is the growth between the two, in all and per document.
"""

import argparse
import json
import os
import subprocess
import threading

from lsp_bench import read_message

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
# Waiting for a message never takes this long from a working server.
DEADLINE = 600

NOTEBOOK = json.dumps({"cells": [{"cell_type": "code", "id": "abc", "metadata": {},
                                  "outputs": [], "source": "x = 1\n"}],
                       "metadata": {}, "nbformat": 4, "nbformat_minor": 5})


def frame(payload):
    body = json.dumps(payload).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def open_and_close(uri):
    return (frame({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                   "params": {"textDocument": {"uri": uri, "languageId": "json", "version": 1,
                                               "text": NOTEBOOK}}})
            + frame({"jsonrpc": "2.0", "method": "textDocument/didClose",
                     "params": {"textDocument": {"uri": uri}}}))


class Server:
    def __init__(self, dorv):
        self.proc = subprocess.Popen([dorv, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.published = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.proc.stdout
        while True:
            body = read_message(out)
            if body is None:
                return
            if body.get("method") == "textDocument/publishDiagnostics":
                with self.changed:
                    self.published += 1
                    self.changed.notify_all()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_for(self, publications):
        with self.changed:
            if not self.changed.wait_for(lambda: self.published >= publications, DEADLINE):
                raise SystemExit("the server stopped publishing")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise SystemExit("no VmRSS for the server")

    def close(self):
        self.send(frame({"jsonrpc": "2.0", "id": 2, "method": "shutdown"})
                  + frame({"jsonrpc": "2.0", "method": "exit"}))
        self.proc.stdin.close()
        self.proc.wait(timeout=DEADLINE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dorv", nargs="?", default=os.path.join(REPO, "build", "dorv"))
    parser.add_argument("--documents", type=int, default=20000)
    parser.add_argument("--batch", type=int, default=500)
    args = parser.parse_args()
    server = Server(os.path.abspath(args.dorv))
    server.send(frame({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"capabilities": {}}}))
    server.send(frame({"jsonrpc": "2.0", "method": "initialized", "params": {}}))
    sent = 0
    before = None
    while sent < args.batch + args.documents:
        count = min(args.batch, args.batch + args.documents - sent)
        server.send(b"".join(open_and_close(f"file:///bench/memory/document-{sent + i:06d}.ipynb")
                             for i in range(count)))
        sent += count
        server.wait_for(sent)
        if before is None:
            before = server.rss_kib()
    after = server.rss_kib()
    server.close()
    growth = after - before
    print(f"lsp memory: {args.documents} distinct URIs opened and closed after a warm-up of "
          f"{args.batch}")
    print(f"  VmRSS after the warm-up  {before / 1024:8.1f} MiB")
    print(f"  VmRSS at the end         {after / 1024:8.1f} MiB")
    print(f"  growth                   {growth / 1024:8.1f} MiB "
          f"({growth * 1024 / args.documents:.0f} bytes per document)")


if __name__ == "__main__":
    main()
