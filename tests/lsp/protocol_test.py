#!/usr/bin/env python3
"""mivo-lsp over pipes, as a client talks to it: every request it answers, and the messages that
must never break it. The formatting is compared with what mivo itself writes.

    protocol_test.py MIVO_LSP MIVO
"""
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import unittest

SERVER, MIVO = sys.argv[1], sys.argv[2]
READ_TIMEOUT = 60  # seconds, generous for a server run under Wine or qemu

LEDGER = ("          =0\n"
          "  11/20/10 *{0}paper at staples                -32.58    |   -32.58\n"
          "  11/20/10 *{0}tech mags @ b&n                 -27.94    |   9.99\n"
          "pay day +100.00\n"
          "a note\n")


def mivo_writes(text, *switches):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "l.txt")
        with open(path, "wb") as f:
            f.write(text.encode())
        subprocess.run([MIVO, *switches, "l.txt", "l.txt"], cwd=folder, check=True)
        with open(path, "rb") as f:
            return f.read().decode()


def apply_edits(text, edits, utf8=False):
    """The text with the edits made, as a client makes them (positions in UTF-16 or UTF-8)."""
    lines = text.split("\n")
    def offset(position):
        line = lines[position["line"]]
        units = line.encode("utf-8" if utf8 else "utf-16-le")
        width = 1 if utf8 else 2
        prefix = units[: position["character"] * width].decode("utf-8" if utf8 else "utf-16-le")
        return sum(len(l) + 1 for l in lines[: position["line"]]) + len(prefix)
    for edit in sorted(edits, key=lambda e: (e["range"]["start"]["line"], e["range"]["start"]["character"]), reverse=True):
        start, end = offset(edit["range"]["start"]), offset(edit["range"]["end"])
        text = text[:start] + edit["newText"] + text[end:]
    return text


def client_lines(text):
    """The text's lines as a client counts them (LF, CR LF or CR ends one): (start, content)."""
    lines, start = [], 0
    for end in re.finditer(r"\r\n|\r|\n", text):
        lines.append((start, text[start:end.start()]))
        start = end.end()
    return lines + [(start, text[start:])]


def units(text):
    return len(text.encode("utf-16-le")) // 2


class Client:
    def __init__(self, *arguments):
        self.server = subprocess.Popen([SERVER, *arguments], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.pending = []

    def send_raw(self, data):
        self.server.stdin.write(data)
        self.server.stdin.flush()

    def send(self, message):
        body = json.dumps(message).encode()
        self.send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)

    def read(self, timeout=READ_TIMEOUT):
        # A server that answers nothing is stopped, so that the test fails rather than waits.
        watchdog = threading.Timer(timeout, self.server.kill)
        watchdog.start()
        try:
            length = None
            while True:
                line = self.server.stdout.readline()
                if not line:
                    raise EOFError("the server closed its output, or answered nothing in %d s" % timeout)
                if line == b"\r\n":
                    break
                name, _, value = line.decode().partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            return json.loads(self.server.stdout.read(length))
        finally:
            watchdog.cancel()

    def request(self, method, params=None):
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params or {}})
        while True:
            message = self.read()
            if message.get("id") == self.next_id and "method" not in message:
                return message
            self.pending.append(message)

    def notify(self, method, params=None):
        self.send({"jsonrpc": "2.0", "method": method, "params": params or {}})

    def notification(self, method):
        """The next notification of `method`, whether it came already or comes now."""
        for i, message in enumerate(self.pending):
            if message.get("method") == method:
                return self.pending.pop(i)
        while True:
            message = self.read()
            if message.get("method") == method:
                return message
            self.pending.append(message)

    def start(self, capabilities=None, options=None):
        params = {"processId": None, "rootUri": None, "capabilities": capabilities or {}}
        if options is not None:
            params["initializationOptions"] = options
        answer = self.request("initialize", params)
        self.notify("initialized")
        return answer

    def open(self, uri, text):
        self.notify("textDocument/didOpen", {"textDocument": {"uri": uri, "languageId": "mivo", "version": 1, "text": text}})
        return self.notification("textDocument/publishDiagnostics")["params"]

    def format(self, uri):
        return self.request("textDocument/formatting", {"textDocument": {"uri": uri}, "options": {"tabSize": 8, "insertSpaces": True}})

    def stop(self):
        self.request("shutdown")
        self.notify("exit")
        return self.server.wait(timeout=10)


class Protocol(unittest.TestCase):
    def setUp(self):
        self.client = Client()

    def tearDown(self):
        server = self.client.server
        if server.poll() is None:
            server.kill()
            server.wait()
        for stream in (server.stdin, server.stdout):
            if not stream.closed:
                stream.close()

    def test_formatting_is_what_mivo_writes_but_for_line_ends(self):
        answer = self.client.start()
        self.assertEqual(answer["result"]["capabilities"]["positionEncoding"], "utf-16")
        for text, switches in [(LEDGER, []), ("caf\u00e9 \U0001F600 cr\u00e8me -3.50\nsal\u00e4r +1200.00\n", []),
                               ("a +1.00\r\nb -2.00  |  x\r\n", []), ("a +1.00\n\x1a\n\x1a", []),
                               ('q "quoted" back\\slash\ttab \x01ctl \x7f del +1.00\nbar|apostrophe -2.00\n', []), (LEDGER + "no end *x -1.00", ["-*", "-v40"])]:
            uri = f"file:///l{len(text)}.txt"
            if switches:
                self.client.notify("workspace/didChangeConfiguration", {"settings": {"mivo": {"switches": switches}}})
            self.client.open(uri, text)
            edits = self.client.format(uri)["result"]
            expected = mivo_writes(text, *switches).replace("\r\n", "\n")
            got = apply_edits(text, edits)
            self.assertEqual(got.replace("\r\n", "\n").rstrip("\n"), expected.rstrip("\n"), text)
            # The line ends are the document's own.
            self.assertEqual(got.count("\r\n"), text.count("\r\n"), text)
            # Only the lines that change are edited, each whole, a run of them in one edit.
            changed = [i for i, (a, b) in enumerate(zip(text.replace("\r\n", "\n").split("\n"), expected.split("\n"))) if a != b]
            covered = [line for e in edits if "\x1a" not in text
                       for line in range(e["range"]["start"]["line"], e["range"]["end"]["line"] + 1)]
            if "\x1a" not in text:
                self.assertEqual(covered, changed)
                self.assertEqual([e["range"]["start"]["character"] for e in edits], [0] * len(edits))
                self.assertEqual(len(edits), len([i for i in changed if i - 1 not in changed]))
        self.assertEqual(self.client.stop(), 0)

    def test_many_changes_keep_the_clients_text(self):
        # Changes that make, join and split lines of every ending, in a ledger of many lines: the
        # server's text is the client's after each, as its formatting shows.
        self.client.start()
        uri = "file:///many.txt"
        text = "".join(f"  12/{i % 28 + 1:02}/26 item {i} {'+' if i % 3 else '-'}{i}.{i % 100:02}"
                       + ("   |  1.00" if i % 4 == 0 else "") + ("\r\n" if i % 5 == 0 else "\n") for i in range(300))
        self.client.open(uri, text)
        pieces = ["", "\n", "\r\n", "\r", "x", " +1.00", " -2.50   |  9.99", "\u00e9", "\U0001F600", "\n=5.00\n"]
        chance = random.Random(43)
        for step in range(1, 241):
            lines = client_lines(text)
            def place():  # (offset in the text, position in UTF-16 units)
                line = chance.randrange(len(lines))
                start, content = lines[line]
                at = chance.randrange(len(content) + 1)
                return start + at, {"line": line, "character": units(content[:at])}
            (first, start), (last, end) = sorted([place(), place()], key=lambda p: p[0])
            if chance.random() < 0.7:
                line_start, content = lines[start["line"]]
                at = min(first - line_start + chance.randrange(3), len(content))
                last, end = line_start + at, {"line": start["line"], "character": units(content[:at])}
            new = chance.choice(pieces)
            self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": step + 1},
                               "contentChanges": [{"range": {"start": start, "end": end}, "text": new}]})
            text = text[:first] + new + text[last:]
            self.client.notification("textDocument/publishDiagnostics")
            if step % 40:
                continue
            answer = self.client.format(uri)
            if re.search(r"\r(?!\n)", text):
                self.assertEqual(answer["result"], [])
                self.assertIn("carriage return alone", self.client.notification("window/showMessage")["params"]["message"])
                continue
            got = apply_edits(text.replace("\r\n", "\n"), answer["result"])
            self.assertEqual(got.rstrip("\n"), mivo_writes(text).replace("\r\n", "\n").rstrip("\n"), step)

    def test_switches_are_taken_as_the_program_takes_them(self):
        # What mivo takes is taken (a blank after -v, text after the digits); what it refuses,
        # and -b, which prints nothing here, is left out with a warning each.
        self.client.start(options={"switches": ["-v 30x", "-*", "-v15", "-v10001", "-b", "-x", 7]})
        warned = [self.client.notification("window/showMessage")["params"] for _ in range(5)]
        self.assertEqual([w["type"] for w in warned], [2] * 5)
        self.assertEqual([w["message"].split()[3] for w in warned], ["-v15", "-v10001", "-b", "-x", "7"])
        text = "a *x +1.00\nb -2.00\n"
        self.client.open("file:///s.txt", text)
        self.assertEqual(apply_edits(text, self.client.format("file:///s.txt")["result"]).rstrip("\n"),
                         mivo_writes(text, "-v30", "-*").replace("\r\n", "\n").rstrip("\n"))

    def test_settings_per_ledger_and_the_hints_turned_off(self):
        client = self.client
        client.start({"workspace": {"configuration": True}}, options={"inlayHints": False})
        text = "a *x +1.00\nb -2.00\n"
        whole = {"start": {"line": 0, "character": 0}, "end": {"line": 2, "character": 0}}
        # Each ledger's settings are asked for with its URI as their scope.
        for uri, section in [("file:///own/l.txt", {"switches": ["-v30", "-*"]}), ("file:///other/l.txt", None)]:
            client.notify("textDocument/didOpen", {"textDocument": {"uri": uri, "languageId": "mivo", "version": 1, "text": text}})
            while True:
                message = client.read()
                if message.get("method") == "workspace/configuration":
                    break
                client.pending.append(message)
            self.assertEqual(message["params"]["items"], [{"scopeUri": uri, "section": "mivo"}])
            client.send({"jsonrpc": "2.0", "id": message["id"], "result": [section]})
            client.pending.clear()
            expected = mivo_writes(text, "-v30", "-*") if section else mivo_writes(text)
            self.assertEqual(apply_edits(text, client.format(uri)["result"]).rstrip("\n"),
                             expected.replace("\r\n", "\n").rstrip("\n"), uri)
            self.assertEqual(client.request("textDocument/inlayHint", {"textDocument": {"uri": uri}, "range": whole})["result"], [])
        client.notify("workspace/didChangeConfiguration", {"settings": {"mivo": {"inlayHints": True}}})
        hints = client.request("textDocument/inlayHint", {"textDocument": {"uri": "file:///other/l.txt"}, "range": whole})["result"]
        self.assertEqual([h["position"]["line"] for h in hints], [0, 1])

    def test_the_lens_of_a_refused_ledger_says_the_refusal(self):
        self.client.start()
        uri = "file:///big.txt"
        self.client.open(uri, "=90000000000000000.00\na +90000000000000000.00\n")
        lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual(lens[0]["command"]["title"], "mivo refuses this ledger: amount out of range on line 2.")

    def test_utf8_positions_when_the_client_offers_them(self):
        answer = self.client.start({"general": {"positionEncodings": ["utf-8", "utf-16"]}})
        self.assertEqual(answer["result"]["capabilities"]["positionEncoding"], "utf-8")
        text = "\U0001F600 caf\u00e9 -1.00\n"
        self.client.open("file:///u.txt", text)
        edits = self.client.format("file:///u.txt")["result"]
        self.assertEqual(edits[0]["range"]["end"]["character"], len(text.rstrip("\n").encode()))
        self.assertEqual(apply_edits(text, edits, utf8=True).rstrip("\n"), mivo_writes(text).rstrip("\r\n"))

    def test_refusals_give_no_edit_and_a_message_naming_the_line(self):
        self.client.start()
        for text, words in [("ok -1.00\ntoo much +99999999999999999999.00\n", "amount out of range on line 2."),
                            ("a -1.00\nb\x1a more\n", "text after a Ctrl-Z on line 2"),
                            ("a -1.00\rb -2.00\n", "carriage return alone")]:
            uri = f"file:///r{len(text)}.txt"
            diagnostics = self.client.open(uri, text)["diagnostics"]
            answer = self.client.format(uri)
            self.assertEqual(answer["result"], [])
            self.assertIn(words, self.client.notification("window/showMessage")["params"]["message"])
            if "line 2" in words:
                self.assertEqual([(d["severity"], d["range"]["start"]["line"]) for d in diagnostics], [(1, 1)])
                self.assertIn(words, diagnostics[0]["message"])
            if "amount" in words:
                # The amount itself, from its sign to its last digit.
                r = diagnostics[0]["range"]
                self.assertEqual((r["start"]["character"], r["end"]["character"]), (9, 33))

    def test_diagnostics_follow_each_change(self):
        self.client.start()
        uri = "file:///d.txt"
        self.assertEqual(self.client.open(uri, "a +1.00\n")["diagnostics"], [])
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2},
                                                     "contentChanges": [{"text": "a +1.00   |   5.00\nb +9999999999999999999.00\n"}]})
        found = self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"]
        self.assertEqual(sorted((d["severity"], d["range"]["start"]["line"]) for d in found), [(1, 1), (4, 0)])
        self.client.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
        self.assertEqual(self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"], [])

    def test_hover_and_inlay_hints_give_each_lines_balances(self):
        self.client.start()
        uri = "file:///h.txt"
        text = "=100.00\n  11/01 *paycheck +2140.55\n  11/02 rent -950.00   |  0.00\nnote\n  11/03 x -0.50   |  1290.05\n"
        self.client.open(uri, text)
        def hover(line):
            return self.client.request("textDocument/hover", {"textDocument": {"uri": uri},
                                                              "position": {"line": line, "character": 0}})["result"]
        self.assertEqual(hover(0)["contents"]["value"], "sets the balance to 100.00; cleared (starred) balance 100.00")
        self.assertEqual(hover(1)["contents"]["value"],
                         "amount 2140.55; balance after it 2240.55; cleared (starred) balance 2240.55")
        self.assertEqual(hover(2)["contents"]["value"],
                         "amount -950.00; balance after it 1290.55; cleared (starred) balance 2240.55")
        self.assertEqual(hover(3)["contents"]["value"], "no entry; balance 1290.55; cleared (starred) balance 2240.55")
        self.assertIsNone(hover(9))
        hints = self.client.request("textDocument/inlayHint", {"textDocument": {"uri": uri},
                                    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 5, "character": 0}}})["result"]
        # The line without a column and the one whose figure is stale; not the one whose figure is
        # right, though it stands elsewhere.
        written = mivo_writes(text).split("\r\n")
        self.assertEqual([(h["position"]["line"], h["label"]) for h in hints],
                         [(1, written[1][written[1].index("|"):]), (2, written[2][written[2].index("|"):])])
        self.assertEqual(hints[0]["position"]["character"], len(text.split("\n")[1]))

    def test_changes_by_range_follow_the_clients_text(self):
        self.client.start()
        uri = "file:///c.txt"
        text = "\U0001F600 pay +1.00\r\nrent -2.00\n"
        self.client.open(uri, text)
        # In UTF-16 units the smiley is two: the "1" of "+1.00" is the ninth unit.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, "contentChanges": [
            {"range": {"start": {"line": 0, "character": 8}, "end": {"line": 0, "character": 9}}, "text": "5"},
            {"range": {"start": {"line": 2, "character": 0}, "end": {"line": 2, "character": 0}}, "text": "x +0.50\n"}]})
        self.client.notification("textDocument/publishDiagnostics")
        edits = self.client.format(uri)["result"]
        changed = "\U0001F600 pay +5.00\r\nrent -2.00\nx +0.50\n"
        self.assertEqual(apply_edits(changed, edits).replace("\r\n", "\n").rstrip("\n"),
                         mivo_writes(changed).replace("\r\n", "\n").rstrip("\n"))
        # A change that cannot be placed is said.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 3}, "contentChanges": [
            {"range": {"start": {"line": 0, "character": -1}, "end": {"line": 0, "character": 0}}, "text": "lost"}]})
        self.assertIn("could not be placed", self.client.notification("window/showMessage")["params"]["message"])

    def test_positions_past_a_line_or_the_text_are_their_ends(self):
        # Neovim ends the deletion of a last line without a line end one line past the text, and
        # a character past a line's end is that end.
        self.client.start()
        uri = "file:///p.txt"
        text = "=10.00\na +1.00\nb -2.00"
        for start, end, new, expected in [({"line": 2, "character": 0}, {"line": 3, "character": 0}, "", "=10.00\na +1.00\n"),
                                          ({"line": 1, "character": 0}, {"line": 7, "character": 3}, "", "=10.00\n"),
                                          ({"line": 1, "character": 99}, {"line": 1, "character": 99}, " x", "=10.00\na +1.00 x\nb -2.00"),
                                          ({"line": 5, "character": 0}, {"line": 5, "character": 0}, "\nc -4.00", text + "\nc -4.00")]:
            self.client.open(uri, text)
            self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2},
                               "contentChanges": [{"range": {"start": start, "end": end}, "text": new}]})
            self.assertEqual(self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"], [])
            edits = self.client.format(uri)["result"]
            self.assertEqual(apply_edits(expected, edits).rstrip("\n"), mivo_writes(expected).replace("\r\n", "\n").rstrip("\n"),
                             (start, end))
            self.client.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
            self.client.notification("textDocument/publishDiagnostics")

    def test_a_document_out_of_step_gets_no_edit_until_its_whole_text_comes(self):
        self.client.start()
        uri = "file:///s.txt"
        text = "  11/01 pay +5.00\n  11/02 rent -2.00\n"
        bad_changes = [{"contentChanges": "no"},
                       {"contentChanges": [{"range": {"start": {"line": 0, "character": -1}, "end": {"line": 0, "character": 0}}, "text": ""}]},
                       {"contentChanges": [{"range": {"start": {"line": 1, "character": 0}, "end": {"line": 0, "character": 0}}, "text": ""}]},
                       {"contentChanges": [{"range": {"start": {"line": "1", "character": 0}, "end": {"line": 1, "character": 0}}, "text": ""}]},
                       {"contentChanges": [7]}]
        for bad in bad_changes:
            for again in ["reopen", "whole text"]:
                self.client.open(uri, text)
                self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, **bad})
                self.assertIn("out of step", self.client.notification("window/showMessage")["params"]["message"])
                found = self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"]
                self.assertEqual([(d["severity"], d["range"]["start"]["line"]) for d in found], [(1, 0)], bad)
                self.assertIn("out of step", found[0]["message"])
                # A later change by range is of text the server does not hold: it stays out of step.
                self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 3}, "contentChanges": [
                    {"range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}}, "text": "x"}]})
                self.assertIn("out of step", self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"][0]["message"])
                self.assertEqual(self.client.format(uri)["result"], [])
                self.assertIn("out of step", self.client.notification("window/showMessage")["params"]["message"])
                whole = {"start": {"line": 0, "character": 0}, "end": {"line": 1, "character": 0}}
                self.assertEqual(self.client.request("textDocument/codeAction", {"textDocument": {"uri": uri}, "range": whole,
                                                                                "context": {"diagnostics": []}})["result"], [])
                self.assertEqual(self.client.request("textDocument/completion", {"textDocument": {"uri": uri},
                                                     "position": {"line": 0, "character": 8}})["result"], [])
                self.assertIsNone(self.client.request("textDocument/hover", {"textDocument": {"uri": uri},
                                                      "position": {"line": 0, "character": 0}})["result"])
                self.assertEqual(self.client.request("textDocument/inlayHint", {"textDocument": {"uri": uri}, "range": whole})["result"], [])
                lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
                self.assertIn("out of step", lens[0]["command"]["title"])
                self.assertIn("out of step", self.client.request("workspace/executeCommand", {
                    "command": "mivo.reconcile", "arguments": [uri, "3.00"]})["error"]["message"])
                # The whole text again, by a reopening or by a change without a range.
                changed = text + "  11/03 food -1.00\n"
                if again == "reopen":
                    self.client.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
                    self.client.notification("textDocument/publishDiagnostics")
                    self.client.open(uri, changed)
                else:
                    self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 4},
                                                                 "contentChanges": [{"text": changed}]})
                    self.assertEqual(self.client.notification("textDocument/publishDiagnostics")["params"]["diagnostics"], [])
                self.assertEqual(apply_edits(changed, self.client.format(uri)["result"]).rstrip("\n"),
                                 mivo_writes(changed).replace("\r\n", "\n").rstrip("\n"))
                self.client.notify("textDocument/didClose", {"textDocument": {"uri": uri}})
                self.client.notification("textDocument/publishDiagnostics")

    def test_mark_cleared_and_not_cleared(self):
        self.client.start()
        uri = "file:///m.txt"
        text = ("          =10.00\n"
                "  11/20/10 {101}paper -1.00\n"
                "  11/21/10 *{102}mags -2.00\n"
                "  11/22/10 rent *5 -3.00\n"
                "lunch \U0001F600 -4.00\n"
                "a note\n")
        self.client.open(uri, text)
        def actions(first, last):
            answer = self.client.request("textDocument/codeAction", {
                "textDocument": {"uri": uri}, "context": {"diagnostics": []},
                "range": {"start": {"line": first, "character": 0}, "end": {"line": last, "character": 0}}})
            return {a["title"]: a["edit"]["changes"][uri] for a in answer["result"]}
        # The star goes after the date, before a {check}; on a line without a date, before its
        # first word. A star elsewhere in the description is not the mark.
        marked = apply_edits(text, actions(0, 5)["Mark cleared"])
        self.assertEqual(marked.split("\n")[1:5], ["  11/20/10 *{101}paper -1.00", "  11/21/10 *{102}mags -2.00",
                                                   "  11/22/10 *rent *5 -3.00", "*lunch \U0001F600 -4.00"])
        self.assertEqual(list(actions(2, 2)), ["Mark not cleared"])
        self.assertEqual(apply_edits(text, actions(2, 2)["Mark not cleared"]).split("\n")[2], "  11/21/10 {102}mags -2.00")
        self.assertEqual(list(actions(3, 3)), ["Mark cleared"])
        self.assertEqual(actions(5, 5), {})
        # The starred balance follows the stars: -* sums only them.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2},
                                                     "contentChanges": [{"text": marked}]})
        self.client.notification("textDocument/publishDiagnostics")
        hover = self.client.request("textDocument/hover", {"textDocument": {"uri": uri}, "position": {"line": 4, "character": 0}})
        self.assertTrue(hover["result"]["contents"]["value"].endswith("cleared (starred) balance 0.00"))

    def test_reconcile_against_a_statement(self):
        self.client.start()
        uri = "file:///rec.txt"
        text = ("          =100.00\n"
                "  11/01/10 *pay +50.00\n"
                "  11/02/10 rent -30.00\n"
                "  11/03/10 food -5.00\n"
                "  12/01/10 later -1.00\n")
        self.client.open(uri, text)
        lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual([(l["range"]["start"]["line"], l["command"]["title"]) for l in lens],
                         [(0, "cleared 150.00 \u00b7 balance 114.00")])
        # The statement shows 120.00 at its last line, the food entry: rent is on it, food not yet.
        answer = self.client.request("workspace/executeCommand", {"command": "mivo.reconcile",
                                                                 "arguments": [uri, "120.00", 3]})["result"]
        self.assertEqual(answer, {"cleared": "150.00", "statement": "120.00", "difference": "-30.00", "uncleared": [2, 3]})
        self.assertIn("difference -30.00", self.client.notification("window/showMessage")["params"]["message"])
        hints = self.client.request("textDocument/inlayHint", {"textDocument": {"uri": uri},
                                    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 4, "character": 0}}})["result"]
        self.assertEqual([h["position"]["line"] for h in hints if h["label"] == "not cleared"], [2, 3])
        lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual(lens[0]["command"]["command"], "mivo.reconcileEnd")
        self.assertIn("difference -30.00", lens[0]["command"]["title"])
        # Rent is marked cleared: the difference is zero, and the reconciliation is done.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, "contentChanges": [
            {"range": {"start": {"line": 2, "character": 11}, "end": {"line": 2, "character": 11}}, "text": "*"}]})
        self.assertIn("reconciled", self.client.notification("window/showMessage")["params"]["message"])
        lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual(lens[0]["command"]["title"], "cleared 120.00 \u00b7 balance 114.00")
        for bad in ([uri, "lots"], [uri], ["file:///not-open.txt", "1.00"]):
            self.assertEqual(self.client.request("workspace/executeCommand", {"command": "mivo.reconcile",
                                                                              "arguments": bad})["error"]["code"], -32602)

    def test_outline_and_folding_by_section_and_month(self):
        self.client.start()
        uri = "file:///o.txt"
        text = ("          =100.00\n"
                "  11/01/10 *pay +50.00\n"
                "  11/02/10 rent -30.00\n"
                "\n"
                "  12/01/10 food -5.00    |  115.00\n"
                "a note\n"
                "=0 new book\n"
                "  01/03/11 x -1.00\n")
        self.client.open(uri, text)
        symbols = self.client.request("textDocument/documentSymbol", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual([(s["name"], s["range"]["start"]["line"], s["range"]["end"]["line"]) for s in symbols],
                         [("=100.00", 0, 5), ("11/10", 1, 2), ("12/10", 4, 5), ("=0 new book", 6, 7), ("01/11", 7, 7)])
        folds = self.client.request("textDocument/foldingRange", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual([(f["startLine"], f["endLine"]) for f in folds], [(0, 5), (1, 2), (4, 5), (6, 7)])

    def test_completion_of_descriptions_check_numbers_and_the_date(self):
        self.client.start()
        uri = "file:///k.txt"
        text = ("          =100.00\n"
                "  11/01/10 *{101}rent -30.00\n"
                "  11/02/10 {102}food -5.00    |  65.00\n"
                "  11/03/10 food -4.00\n"
                "  11/04/10 {99}power bill -9.00\n"
                "  \n")
        self.client.open(uri, text)
        def complete(line, character):
            answer = self.client.request("textDocument/completion", {"textDocument": {"uri": uri},
                                         "position": {"line": line, "character": character}})["result"]
            return [(item["label"], item.get("detail")) for item in answer]
        import datetime
        today = datetime.date.today().strftime("%m/%d/%y")
        self.assertEqual(complete(5, 2)[0], (today, "today"))
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, "contentChanges": [
            {"range": {"start": {"line": 5, "character": 2}, "end": {"line": 5, "character": 2}}, "text": "11/05/10 {"}]})
        self.client.notification("textDocument/publishDiagnostics")
        self.assertEqual(complete(5, 12), [("103", "the next check number")])
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 3}, "contentChanges": [
            {"range": {"start": {"line": 5, "character": 12}, "end": {"line": 5, "character": 12}}, "text": "103} f"}]})
        self.client.notification("textDocument/publishDiagnostics")
        self.assertEqual([label for label, _ in complete(5, 18)], ["food", "power bill", "rent"])

    def test_a_file_not_in_utf8_gets_balances_but_no_formatting(self):
        self.client.start()
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "caf\u00e9 latin.txt")
            with open(path, "wb") as f:
                f.write("caf\u00e9 -3.50\n".encode("latin-1"))
            uri = "file://" + path.replace(" ", "%20").replace("\u00e9", "%C3%A9")
            self.client.open(uri, "caf\u00e9 -3.50\n")
            self.assertEqual(self.client.format(uri)["result"], [])
            self.assertIn("not UTF-8", self.client.notification("window/showMessage")["params"]["message"])
            hover = self.client.request("textDocument/hover", {"textDocument": {"uri": uri}, "position": {"line": 0, "character": 0}})
            self.assertTrue(hover["result"]["contents"]["value"].startswith("amount -3.50"))
            # A device or a pipe behind a URI is not read.
            self.client.open("file:///dev/zero", "a -1.00\n")
            self.assertEqual(len(self.client.format("file:///dev/zero")["result"]), 1)

    def test_semantic_tokens_for_clients_without_the_syntax_files(self):
        answer = self.client.start()
        legend = answer["result"]["capabilities"]["semanticTokensProvider"]["legend"]
        uri = "file:///t.txt"
        self.client.open(uri, "  =100.00\n  11/01 *{3}pay \u00e9 +5.00   |  105.00\nrent -2.50 no *star\nnote\n")
        data = self.client.request("textDocument/semanticTokens/full", {"textDocument": {"uri": uri}})["result"]["data"]
        tokens, line, start = [], 0, 0
        for i in range(0, len(data), 5):
            delta_line, delta_start, length, kind, modifiers = data[i:i + 5]
            line += delta_line
            start = start + delta_start if delta_line == 0 else delta_start
            names = [m for bit, m in enumerate(legend["tokenModifiers"]) if modifiers & (1 << bit)]
            tokens.append((line, start, length, legend["tokenTypes"][kind], names))
        self.assertEqual(tokens, [(0, 2, 7, "keyword", []),
                                  (1, 8, 1, "operator", []), (1, 18, 5, "number", ["adding"]),
                                  (1, 26, 9, "comment", []),
                                  (2, 5, 5, "number", ["subtracting"]), (2, 14, 1, "operator", [])])

    def test_errors_never_break_the_server(self):
        client = self.client
        self.assertEqual(client.request("textDocument/formatting", {})["error"]["code"], -32002)
        client.start()
        client.send_raw(b"Content-Length: 5\r\n\r\n{nope")
        self.assertEqual(client.read()["error"]["code"], -32700)
        client.send_raw(b"Content-Length: x\r\n\r\n")
        self.assertEqual(client.read()["error"]["code"], -32700)
        # A body that is not JSON from its first byte, longer than the server reads at a time, and
        # one with text after its JSON: each passed over whole, the next message read as sent.
        for body in [b"x" + b"\"" * 200000, b'{"jsonrpc": "2.0"} and more']:
            client.send_raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            self.assertEqual(client.read()["error"]["code"], -32700)
            self.assertEqual(client.request("no/such/method")["error"]["code"], -32601)
        self.assertEqual(client.request("no/such/method")["error"]["code"], -32601)
        self.assertEqual(client.format("file:///never-opened.txt")["error"]["code"], -32602)
        self.assertEqual(client.request("initialize", {"capabilities": 7})["error"]["code"], -32600)
        client.send({"jsonrpc": "2.0", "id": 99, "method": "textDocument/formatting", "params": {"textDocument": 5}})
        self.assertEqual(client.read()["error"]["code"], -32602)
        client.notify("textDocument/didOpen", {"textDocument": {"uri": 3}})
        client.notify("textDocument/didChange", {"textDocument": {"uri": "file:///x"}, "contentChanges": "no"})
        self.assertEqual(client.stop(), 0)

    def test_a_carriage_return_alone_puts_no_answer_on_another_line(self):
        # mivo reads "a +1.00\rb +2.00" as one line; the client shows two. Each answer about the
        # pass's line stands on the client's lines it covers.
        self.client.start()
        uri = "file:///cr.txt"
        text = "=0\n  11/01 a +1.00\rb +2.00\n  11/02 c +3.00\n  11/03 d +9999999999999999999.00\n"
        diagnostics = self.client.open(uri, text)["diagnostics"]
        self.assertEqual([(d["severity"], d["range"]["start"]["line"]) for d in diagnostics], [(1, 4)])
        def hover(line):
            answer = self.client.request("textDocument/hover", {"textDocument": {"uri": uri},
                                                                "position": {"line": line, "character": 0}})["result"]
            return answer["contents"]["value"].split(";")[0] if answer else None
        self.assertEqual([hover(line) for line in range(4)], ["sets the balance to 0.00", "amount 1.00", "amount 1.00", "amount 3.00"])
        actions = self.client.request("textDocument/codeAction", {
            "textDocument": {"uri": uri}, "context": {"diagnostics": []},
            "range": {"start": {"line": 2, "character": 0}, "end": {"line": 3, "character": 0}}})["result"]
        self.assertEqual(sorted(e["range"]["start"]["line"] for e in actions[0]["edit"]["changes"][uri]), [1, 3])
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, "contentChanges": [
            {"range": {"start": {"line": 4, "character": 0}, "end": {"line": 5, "character": 0}}, "text": ""}]})
        self.client.notification("textDocument/publishDiagnostics")
        hints = self.client.request("textDocument/inlayHint", {"textDocument": {"uri": uri},
                                    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 4, "character": 0}}})["result"]
        self.assertEqual([(h["position"]["line"], h["label"].split()[-1]) for h in hints], [(2, "1.00"), (3, "4.00")])

    def test_places_and_figures(self):
        self.client.start()
        # Thai, ฿ and CJK: three bytes a character, one UTF-16 unit.
        uri = "file:///thai.txt"
        text = "\u0e04\u0e48\u0e32\u0e44\u0e1f -5.50   |  9.00\n\u0e3f \u4e2d\u6587 +1.00\n"
        self.client.open(uri, text)
        self.assertEqual(apply_edits(text, self.client.format(uri)["result"]).rstrip("\n"),
                         mivo_writes(text).replace("\r\n", "\n").rstrip("\n"))
        actions = self.client.request("textDocument/codeAction", {"textDocument": {"uri": uri}, "context": {"diagnostics": []},
            "range": {"start": {"line": 1, "character": 0}, "end": {"line": 1, "character": 0}}})["result"]
        self.assertEqual(apply_edits(text, actions[0]["edit"]["changes"][uri]).split("\n")[1], "*\u0e3f \u4e2d\u6587 +1.00")
        # CR LF is one line end in the outline, the folding, the tokens and completion.
        uri = "file:///crlf.txt"
        text = "=1.00\r\n  11/01/10 {7}a -1.00\r\n  11/02/10 a -1.00\r\n=-5.00\r\n  12/01/10 c -1.00\r\n"
        self.client.open(uri, text)
        symbols = self.client.request("textDocument/documentSymbol", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual([(s["name"], s["range"]["start"]["line"], s["range"]["end"]) for s in symbols],
                         [("=1.00", 0, {"line": 2, "character": 18}), ("11/10", 1, {"line": 2, "character": 18}),
                          ("=-5.00", 3, {"line": 4, "character": 18}), ("12/10", 4, {"line": 4, "character": 18})])
        folds = self.client.request("textDocument/foldingRange", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual([(f["startLine"], f["endLine"]) for f in folds], [(0, 2), (1, 2), (3, 4)])
        data = self.client.request("textDocument/semanticTokens/full", {"textDocument": {"uri": uri}})["result"]["data"]
        # The reset =-5.00 is one keyword, sign to last digit.
        self.assertEqual(data[:5], [0, 0, 5, 1, 0])
        self.assertIn([1, 0, 6, 1, 0], [data[i:i + 5] for i in range(0, len(data), 5)])
        completion = self.client.request("textDocument/completion", {"textDocument": {"uri": uri},
                                         "position": {"line": 5, "character": 0}})["result"]
        # The date first, by its sortText as by its place; a description used twice, then once.
        self.assertEqual([(i["label"] if i["kind"] == 1 else "date", i["detail"]) for i in sorted(completion, key=lambda i: i["sortText"])],
                         [("date", "today"), ("a", "used 2 times"), ("c", "used once")])
        self.assertEqual(self.client.request("textDocument/completion", {"textDocument": {"uri": uri},
                         "position": {"line": 1, "character": 13}})["result"][0]["label"], "8")
        # The empty last line is the ledger's end; a hint range ends where it says.
        uri = "file:///end.txt"
        text = "=10.00\n*a +1.00\nb -2.00\n"
        self.client.open(uri, text)
        hover = self.client.request("textDocument/hover", {"textDocument": {"uri": uri}, "position": {"line": 3, "character": 0}})
        self.assertEqual(hover["result"]["contents"]["value"], "no entry; balance 9.00; cleared (starred) balance 11.00")
        def hint_lines(end):
            hints = self.client.request("textDocument/inlayHint", {"textDocument": {"uri": uri},
                                        "range": {"start": {"line": 0, "character": 0}, "end": end}})["result"]
            return [h["position"]["line"] for h in hints]
        self.assertEqual(hint_lines({"line": 2, "character": 0}), [1])
        self.assertEqual(hint_lines({"line": 2, "character": 7}), [1, 2])
        # Lines deleted keep no balance.
        self.client.notify("textDocument/didChange", {"textDocument": {"uri": uri, "version": 2}, "contentChanges": [
            {"range": {"start": {"line": 1, "character": 0}, "end": {"line": 3, "character": 0}}, "text": ""}]})
        self.client.notification("textDocument/publishDiagnostics")
        self.assertEqual(hint_lines({"line": 9, "character": 0}), [])
        lens = self.client.request("textDocument/codeLens", {"textDocument": {"uri": uri}})["result"]
        self.assertEqual(lens[0]["command"]["title"], "cleared 10.00 \u00b7 balance 10.00")
        answer = self.client.request("workspace/executeCommand", {"command": "mivo.reconcile", "arguments": [uri, "10.00", 2]})
        self.assertEqual(answer["result"]["uncleared"], [])
        self.assertIn("0 entries not cleared", self.client.notification("window/showMessage")["params"]["message"])
        # The stale columns counted exactly, and one entry not cleared said so.
        uri = "file:///stale.txt"
        text = "=0\na +1.00  |  5.00\nb +1.00  |  1.00\nc +1.00  |  3.00\nd +1.00  |  8.00\n"
        found = self.client.open(uri, text)["diagnostics"]
        self.assertEqual([(d["range"]["start"]["line"], d["message"]) for d in found],
                         [(1, "the balance column is not the running balance (this and 2 more): update the ledger")])
        self.client.request("workspace/executeCommand", {"command": "mivo.reconcile", "arguments": [uri, "5.00", 1]})
        self.assertIn("; 1 entry not cleared", self.client.notification("window/showMessage")["params"]["message"])
        # Requests after shutdown are refused.
        self.client.request("shutdown")
        for method in ["textDocument/hover", "textDocument/formatting", "no/such/method"]:
            self.assertEqual(self.client.request(method, {"textDocument": {"uri": uri}, "position": {"line": 0, "character": 0}})["error"]["code"],
                             -32600, method)

    def test_each_malformed_frame_is_answered_at_once_and_the_next_is_read(self):
        client = self.client
        client.start()
        body = b'{"jsonrpc": "2.0", "id": 500, "method": "shutdown"}'
        frames = [b"Content-Type: application/json\r\n\r\n" + body,  # no length
                  body,  # no header part at all
                  b"Content-Length: 5\r\n\r\n" + body,  # too short
                  b"Content-Length: -5\r\n\r\n" + body,
                  b"Content-Length: 5x\r\n\r\n" + body,
                  b"Content-Length: \r\n\r\n" + body,
                  b"Content-Length: 1000000000000000\r\n\r\n" + body,
                  b"Content-Length: 18446744073709551617\r\n\r\n" + body,
                  b"Content-Length: 12\r\nContent-Length\r\n\r\n" + body]  # a line that is no header
        for number, frame in enumerate(frames):
            client.send_raw(frame)
            # Its error before anything more is sent (so within seconds, not at the next frame).
            error = client.read(timeout=10)
            self.assertEqual((error["id"], error["error"]["code"]), (None, -32700), frame)
            header = b"content-length" if number % 2 else b"Content-Length"
            request = json.dumps({"jsonrpc": "2.0", "id": number, "method": "no/such/method"}).encode()
            client.send_raw(header + b": %d\r\n\r\n" % len(request) + request)
            answer = client.read(timeout=10)
            self.assertEqual((answer["id"], answer["error"]["code"]), (number, -32601), frame)
        # A length past its body is seen when the next frame comes: the body's error, then the
        # next frame answered.
        request = json.dumps({"jsonrpc": "2.0", "id": 900, "method": "no/such/method"}).encode()
        client.send_raw(b"Content-Length: 400\r\n\r\n" + body + b"Content-Length: %d\r\n\r\n" % len(request) + request)
        self.assertEqual(client.read()["error"]["code"], -32700)
        self.assertEqual(client.read()["id"], 900)
        # None of the shutdowns in the frames was taken.
        self.assertEqual(client.request("no/such/method")["error"]["code"], -32601)
        self.assertEqual(client.stop(), 0)

    def test_a_notifications_method_with_an_id_is_refused(self):
        client = self.client
        client.start()
        uri = "file:///n.txt"
        for method, params in [("textDocument/didOpen", {"textDocument": {"uri": uri, "text": "a -1.00\n"}}),
                               ("exit", {}), ("initialized", {}),
                               ("workspace/didChangeConfiguration", {"settings": {"switches": ["-*"]}})]:
            answer = client.request(method, params)
            self.assertEqual(answer["error"]["code"], -32600, method)
        # Not taken: the document is not open, the server not gone.
        self.assertEqual(client.request("textDocument/hover", {"textDocument": {"uri": uri},
                                                               "position": {"line": 0, "character": 0}})["error"]["code"], -32602)
        # Ids JSON-RPC has not: refused with a null id, and the message not taken.
        for bad_id in [{"a": 1}, 1.5, True, [1]]:
            client.send({"jsonrpc": "2.0", "id": bad_id, "method": "shutdown"})
            answer = client.read()
            self.assertEqual((answer["id"], answer["error"]["code"]), (None, -32600), bad_id)
        self.assertEqual(client.request("no/such/method")["error"]["code"], -32601)
        self.assertEqual(client.stop(), 0)

    def test_the_arguments_clients_start_it_with(self):
        self.client.server.kill()
        self.client.server.wait()
        self.client = Client("--stdio")
        self.assertIn("capabilities", self.client.start()["result"])
        self.assertEqual(self.client.stop(), 0)
        version = subprocess.run([SERVER, "--version"], capture_output=True, text=True, check=True)
        self.assertRegex(version.stdout, r"^mivo-lsp \d+\.\d+\.\d+\n$")
        self.assertEqual(subprocess.run([SERVER, "--no-such"], capture_output=True, stdin=subprocess.DEVNULL).returncode, 2)

    def test_a_vanished_client_ends_the_server(self):
        self.client.start()
        self.client.send_raw(b"Content-Length: 100\r\n\r\n{\"jsonrpc\"")
        self.client.server.stdin.close()
        self.assertEqual(self.client.server.wait(timeout=10), 1)

    def test_exit_without_shutdown_is_status_1(self):
        self.client.start()
        self.client.notify("exit")
        self.assertEqual(self.client.server.wait(timeout=10), 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
