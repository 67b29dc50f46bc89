#!/usr/bin/env python3
"""Times mivo-lsp as an editor uses it, on ledgers of 10,000 and 200,000 lines:

  keystroke    one digit of an amount near the top typed over (a change of one range) until
               its diagnostics arrive: every later balance changes
  at the end   a character typed on the last line, where a ledger grows
  hints        the inlay hints of a screen (60 lines) in the middle of the ledger
  formatting   the update of a ledger without balance columns, as edits
  memory       the server's peak resident size, and what it holds at the end, beside the
               text's size
  as a client  what a client sends beside: after the formatting, a change of the whole text
               (as VS Code sends an edit that covers the ledger) until its diagnostics arrive,
               and the peak then; and, in a server of its own, an open of a ledger of about
               19 MB, and its peak

    bench/lsp.py --server build/mivo-lsp [--sizes 10000 200000] [--runs 5]

The figures are the median of the runs; each message goes over the server's pipes.
"""
import argparse
import json
import statistics
import subprocess
import time


def ledger(lines, with_columns):
    out = ["          =1000.00"]
    for number in range(1, lines):
        sign = "+" if number % 10 == 0 else "-"
        line = f"  12/{number % 28 + 1:02}/26 *{{0}}item {number:<24} {sign}{number % 997}.{number % 100:02}"
        if with_columns:
            line += " " * max(1, 79 - len(line)) + "|  0.00"
        out.append(line)
    return "\n".join(out) + "\n"


class Server:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.id = 0

    def send(self, message):
        body = json.dumps(message).encode()
        self.process.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.process.stdin.flush()

    def read(self):
        length = 0
        while True:
            line = self.process.stdout.readline()
            if line == b"\r\n":
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return json.loads(self.process.stdout.read(length))

    def request(self, method, params):
        self.id += 1
        self.send({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params})
        while True:
            message = self.read()
            if message.get("id") == self.id:
                return message

    def until(self, method):
        while True:
            message = self.read()
            if message.get("method") == method:
                return message

    def resident_kib(self, field):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.request("shutdown", None)
        self.send({"jsonrpc": "2.0", "method": "exit"})
        self.process.wait()


def timed(work, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 200000])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    print("   lines   keystroke  at the end      hints  formatting   peak memory    held (text)")
    clients = []
    for lines in args.sizes:
        server = Server(args.server)
        server.request("initialize", {"processId": None, "rootUri": None, "capabilities": {}})
        server.send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
        uri = "file:///bench.txt"
        text = ledger(lines, with_columns=True)
        server.send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                     "params": {"textDocument": {"uri": uri, "languageId": "mivo", "version": 1, "text": text}}})
        server.until("textDocument/publishDiagnostics")
        version = [1]

        # One digit of the first entry's amount typed over, as the editor sends it: a range.
        first = text.split("\n")[1]
        digit = first.rindex(".") - 1

        def keystroke():
            version[0] += 1
            server.send({"jsonrpc": "2.0", "method": "textDocument/didChange",
                         "params": {"textDocument": {"uri": uri, "version": version[0]},
                                    "contentChanges": [{"range": {"start": {"line": 1, "character": digit},
                                                                  "end": {"line": 1, "character": digit + 1}},
                                                        "text": str(version[0] % 10)}]}})
            server.until("textDocument/publishDiagnostics")

        keystroke_time = timed(keystroke, args.runs)

        # A new entry's amount typed at the end, where a ledger grows.
        last_line = lines

        def keystroke_at_end():
            version[0] += 1
            server.send({"jsonrpc": "2.0", "method": "textDocument/didChange",
                         "params": {"textDocument": {"uri": uri, "version": version[0]},
                                    "contentChanges": [{"range": {"start": {"line": last_line, "character": 0},
                                                                  "end": {"line": last_line, "character": 0}},
                                                        "text": str(version[0] % 10)}]}})
            server.until("textDocument/publishDiagnostics")

        end_time = timed(keystroke_at_end, args.runs)
        middle = lines // 2
        hints_time = timed(lambda: server.request("textDocument/inlayHint", {
            "textDocument": {"uri": uri},
            "range": {"start": {"line": middle, "character": 0}, "end": {"line": middle + 60, "character": 0}}}), args.runs)
        plain = ledger(lines, with_columns=False)
        server.send({"jsonrpc": "2.0", "method": "textDocument/didChange",
                     "params": {"textDocument": {"uri": uri, "version": 1000},
                                "contentChanges": [{"text": plain}]}})
        server.until("textDocument/publishDiagnostics")
        formatting_time = timed(lambda: server.request("textDocument/formatting", {
            "textDocument": {"uri": uri}, "options": {"tabSize": 8, "insertSpaces": True}}), args.runs)
        peak, held = server.resident_kib("VmHWM"), server.resident_kib("VmRSS")
        # The client then sends the formatted text whole.
        formatted = text

        def whole_change():
            version[0] += 1
            server.send({"jsonrpc": "2.0", "method": "textDocument/didChange",
                         "params": {"textDocument": {"uri": uri, "version": version[0]},
                                    "contentChanges": [{"text": formatted}]}})
            server.until("textDocument/publishDiagnostics")

        whole_time = timed(whole_change, args.runs)
        client_peak = server.resident_kib("VmHWM")
        server.close()
        print(f"{lines:8} {keystroke_time * 1000:9.1f}ms {end_time * 1000:9.1f}ms {hints_time * 1000:8.1f}ms"
              f" {formatting_time * 1000:9.1f}ms"
              f" {peak / 1024:10.1f} MB {held / 1024:7.1f} MB ({len(text) / 2**20:.1f} MB)")
        clients.append((lines, whole_time, client_peak, len(text)))
    print()
    print("   lines  whole text  peak then   (text)")
    for lines, whole_time, client_peak, size in clients:
        print(f"{lines:8} {whole_time * 1000:9.1f}ms {client_peak / 1024:7.1f} MB ({size / 2**20:.1f} MB)")
    # An open of a ledger of about 19 MB, in a server of its own.
    server = Server(args.server)
    server.request("initialize", {"processId": None, "rootUri": None, "capabilities": {}})
    server.send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
    big = ledger(230000, with_columns=True)
    start = time.perf_counter()
    server.send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                 "params": {"textDocument": {"uri": "file:///big.txt", "languageId": "mivo", "version": 1, "text": big}}})
    server.until("textDocument/publishDiagnostics")
    open_time = time.perf_counter() - start
    open_peak = server.resident_kib("VmHWM")
    server.close()
    print(f"open of {len(big) / 2**20:.1f} MB: {open_time * 1000:.0f} ms, peak {open_peak / 1024:.1f} MB")


if __name__ == "__main__":
    main()
