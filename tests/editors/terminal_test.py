#!/usr/bin/env python3
"""The editor packages where only a real terminal shows what the user gets.

    terminal_test.py EDITOR MIVO      (EDITOR: vim, nvim or emacs)

First an update is stopped with the editor's own interrupt key at many moments.
A 200,000-line ledger is opened in the editor under tmux; the update is started and the
interrupt key (Ctrl-C in Vim, C-g in Emacs) is typed after a delay, from early in mivo's run
to late in the replacement of the lines. Each time, the buffer must hold either the whole
update or the text as it was, and a stopped update must say so. Then the same with update on
save: the file holds the text as it was or the whole update, and a save without it says so.
Then the ways out after a failed update on save (":wq", ":wqa"; C-x C-c) must leave the
user knowing, and a save the editor makes by itself ('autowriteall', auto-save-visited-mode)
must save the text as it is. Exits 77 (skipped) when the editor or tmux is missing, unless MIVO_REQUIRE_EDITORS is set.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EDITORS = os.path.join(HERE, "..", "..", "editors")
SESSION = "mivo-terminal-%d" % os.getpid()
# A tmux server of this test's own: one started by another program keeps that program's
# environment for every session, and one left by this test would give its own to others.
SOCKET = SESSION


def tmux(*args):
    done = subprocess.run(["tmux", "-L", SOCKET, *args], capture_output=True, text=True)
    if done.returncode != 0:
        if args[0] != "new-session" and not alive():
            raise SystemExit("the editor exited")
        raise RuntimeError("tmux %s: status %d: %s" % (args[0], done.returncode, done.stderr.strip()))
    return done.stdout


def screen():
    return tmux("capture-pane", "-t", SESSION, "-p")


def keys(*what):
    tmux("send-keys", "-t", SESSION, *what)


def wait_for(path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("the editor did not answer:\n" + screen())
        time.sleep(0.05)


def cpu_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settled():
    """The screen once the editor has used no processor time for half a second, untouched by
    keys of ours."""
    pid = int(tmux("display-message", "-p", "-t", SESSION, "#{pane_pid}"))
    deadline = time.monotonic() + 60
    last = cpu_time(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_time(pid)
        if now == last:
            break
        last = now
    return screen()


def program_started(seconds=3):
    """Waits until the editor runs a program (mivo, through a shell): an interrupt key read
    before the editor has taken the command's keys would only cancel the command line."""
    pid = int(tmux("display-message", "-p", "-t", SESSION, "#{pane_pid}"))
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                    if f.read().strip():
                        return
        except OSError:
            return
        time.sleep(0.002)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Editor:
    """How each editor is started and driven: the keys of an update, a dump of the buffer, a
    save with update on save and the interrupt key."""

    def __init__(self, name, program, folder):
        self.name, self.program, self.folder = name, program, folder

    def start(self, ledger):
        if self.name == "emacs":
            init = os.path.join(self.folder, "init.el")
            with open(init, "w") as f:
                f.write('(add-to-list \'load-path "%s")(require \'mivo)' % os.path.join(EDITORS, "emacs"))
                f.write('(setq mivo-program "%s" large-file-warning-threshold nil)' % self.program)
                f.write("(setq-default mivo-update-on-save nil)")
                # Emacs asks the terminal what it can do and reads tmux's answer from the
                # keyboard: keys typed meanwhile are taken into the answer or let through
                # as text, into the ledger.
                f.write("(setq xterm-extra-capabilities nil)")
                f.write('(add-hook \'find-file-hook #\'mivo-mode)')
            command = ["emacs", "-nw", "-Q", "-l", init, ledger]
        else:
            vimrc = os.path.join(self.folder, "vimrc")
            with open(vimrc, "w") as f:
                f.write("set nocompatible\nlet g:mivo_program = '%s'\n" % self.program)
                f.write("set runtimepath^=%s\nfiletype plugin on\n" % os.path.join(EDITORS, "vim"))
                f.write("autocmd BufRead * set filetype=mivo\n")
            command = [self.name, "-u", vimrc, "-i", "NONE", "-n", ledger]
        # The server of the case before may still be going down: its socket then takes no
        # session for a moment.
        for attempt in range(1, 4):
            try:
                tmux("new-session", "-d", "-s", SESSION, "-x", "160", "-y", "30", "-c", self.folder,
                     "env", "TERM=screen-256color", "HOME=" + self.folder, *command)
                break
            except RuntimeError:
                if attempt == 3:
                    raise
                time.sleep(0.5)
        if self.name == "emacs":
            # Keys typed before Emacs has taken the terminal would be lost: its first
            # screen, with the ledger's name on the mode line, says it has.
            deadline = time.monotonic() + 60
            while os.path.basename(ledger) not in screen() and time.monotonic() < deadline:
                time.sleep(0.05)
        self.ready()

    def ready(self):
        """Waits until the editor takes commands again. Keys typed while it is busy may be
        thrown away with the interrupt, so they are typed again until they are answered."""
        mark = os.path.join(self.folder, "ready")
        if os.path.exists(mark):
            os.remove(mark)
        deadline = time.monotonic() + 60
        while not os.path.exists(mark):
            if time.monotonic() > deadline:
                raise SystemExit("the editor did not answer:\n" + screen())
            if self.name == "emacs":
                self.extended('(write-region "" nil "%s")' % mark)
            else:
                keys("Escape", ":call writefile([], '%s')" % mark, "Enter")
            for _ in range(40):
                if os.path.exists(mark):
                    break
                time.sleep(0.05)

    def extended(self, form):
        keys("M-:", form, "Enter")

    def update(self):
        if self.name == "emacs":
            keys("C-c", "C-c")
        else:
            keys(":Mivo", "Enter")

    def interrupt(self):
        keys("C-g" if self.name == "emacs" else "C-c")

    def dump(self, path):
        if self.name == "emacs":
            # Written beside and renamed in one command: under load the file would be read
            # while Emacs is still writing it.
            self.extended('(let ((coding-system-for-write (quote utf-8-dos))) '
                          '(save-restriction (widen) (write-region nil nil "%s.part")) '
                          '(rename-file "%s.part" "%s" t))' % (path, path, path))
        else:
            keys(":silent write! ++ff=dos %s" % path, "Enter")
        wait_for(path)
        time.sleep(0.3)

    def update_on_save(self):
        if self.name == "emacs":
            self.extended("(setq mivo-update-on-save t)")
        else:
            keys(":let b:mivo_update_on_save = 1", "Enter")

    def change_and_save(self):
        if self.name == "emacs":
            self.extended('(progn (goto-char (point-min)) (forward-line 1) (end-of-line) (insert "0"))')
            self.ready()
            keys("C-x", "C-s")
        else:
            keys("2GA0", "Escape", ":w", "Enter")

    def stop(self):
        subprocess.run(["tmux", "-L", SOCKET, "kill-server"], capture_output=True)


def main():
    name, program = sys.argv[1], os.path.abspath(sys.argv[2])
    missing = [tool for tool in (name, "tmux") if not shutil.which(tool)]
    if missing:
        print(" and ".join(missing) + " not installed")
        sys.exit(1 if os.environ.get("MIVO_REQUIRE_EDITORS") else 77)
    folder = tempfile.mkdtemp()
    editor = Editor(name, program, folder)
    try:
        if name == "emacs":
            emacs_save_stopped(editor, folder)
        run(editor, program, folder)
        leave(editor, folder)
        save_by_itself(editor, folder)
        if name != "emacs":
            keys_after_a_failed_save_all(editor, folder)
            interrupted_save_and_quit(editor, folder)
            undo_after_a_stopped_update(editor, program, folder)
            stopped_save(editor, folder)
    finally:
        editor.stop()
        if not os.environ.get("MIVO_DEBUG"):
            shutil.rmtree(folder)
        else:
            print(folder)


def alive():
    return subprocess.run(["tmux", "-L", SOCKET, "has-session", "-t", SESSION],
                          capture_output=True).returncode == 0


def wait_gone(seconds=10):
    deadline = time.monotonic() + seconds
    while alive() and time.monotonic() < deadline:
        time.sleep(0.1)
    return not alive()


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)


def leave(editor, folder):
    """After a failed update on save, the way out leaves the user knowing."""
    ledger = os.path.join(folder, "leaving.txt")
    failing = "a +99999999999999999999.00\r\n"
    failures = []
    ways = [":wq", ":wqa"] if editor.name != "emacs" else ["C-x C-c"]
    for way in ways:
        write(ledger, failing)
        editor.start(ledger)
        editor.update_on_save()
        if editor.name == "emacs":
            editor.extended('(insert " ")')
            editor.ready()
            keys("C-x", "C-c")
            time.sleep(1)
            keys("y")  # save the ledger
        else:
            keys("A ", "Escape", way, "Enter")
        shown = settled()
        if not alive() or "without its update" not in shown:
            failures.append("%s after a failed update: %s" % (
                way, "the editor exited" if not alive() else "nothing said:\n" + shown))
        elif editor.name == "emacs":
            keys("yes", "Enter")
            if not wait_gone():
                failures.append("C-x C-c: Emacs stayed after the user said yes")
        elif way == ":wq":
            # Vim stays with the ledger in a window; a second quit leaves.
            keys("Enter", ":q", "Enter")
            if not wait_gone():
                failures.append(":wq then :q: Vim stayed")
        else:
            keys("Enter")
            if not wait_gone():
                failures.append(":wqa: Vim stayed after Enter")
        editor.stop()
    if failures:
        raise SystemExit("\n".join(failures))
    print("%s: %s after a failed update on save left the user knowing" % (editor.name, ", ".join(ways)))


def save_by_itself(editor, folder):
    """A save the editor makes by itself saves the text as it is, not its update."""
    ledger = os.path.join(folder, "auto.txt")
    write(ledger, "a +1.00\r\n")
    editor.start(ledger)
    editor.update_on_save()
    if editor.name == "emacs":
        editor.extended("(progn (setq auto-save-visited-interval 1) (auto-save-visited-mode 1)"
                        ' (goto-char (point-max)) (insert "b +2.00\n"))')
        deadline = time.monotonic() + 20
        while b"b +2.00" not in open(ledger, "rb").read() and time.monotonic() < deadline:
            time.sleep(0.2)
    else:
        keys(":set autowriteall nohidden", "Enter", "Go", "b +2.00", "Escape")
        editor.ready()
        keys(":edit %s" % os.path.join(folder, "elsewhere.txt"), "Enter")
        editor.ready()
    found = open(ledger, "rb").read()
    if found != b"a +1.00\r\nb +2.00\r\n":
        editor.stop()
        raise SystemExit("%s: a save by itself wrote %r" % (editor.name, found))
    # A save asked for is still updated.
    if editor.name == "emacs":
        editor.extended('(progn (auto-save-visited-mode -1) (goto-char (point-max)) (insert "c -1.00\n"))')
        editor.ready()
        keys("C-x", "C-s")
    else:
        keys(":edit %s" % ledger, "Enter", "GA ", "Escape", ":w", "Enter")
    deadline = time.monotonic() + 20
    while b"|" not in open(ledger, "rb").read() and time.monotonic() < deadline:
        time.sleep(0.2)
    editor.stop()
    if b"|" not in open(ledger, "rb").read():
        raise SystemExit("%s: a save asked for was not updated" % editor.name)
    print("%s: a save the editor made by itself saved the text as it is, one asked for was "
          "updated" % editor.name)


def emacs_save_stopped(editor, folder):
    """Emacs's save of a big ledger, stopped by C-g or by kill -9 of Emacs at many moments,
    leaves the ledger's file old or new, whole. A ledger of two names is written through the
    file itself once its new text is safe beside it: a kill during that write leaves the new
    text whole in the kept file beside it."""
    ledger = os.path.join(folder, "big.txt")
    second = os.path.join(folder, "second.txt")
    lines = ["          =1000.00"] + ["  11/%02d/10 *{0}item number %d            -1.00" % (i % 28 + 1, i)
                                     for i in range(1000000)]
    old = ("\r\n".join(lines) + "\r\n").encode()
    new = b"x" + old
    kept, saved = hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest()

    typed, begun = os.path.join(folder, "typed"), os.path.join(folder, "begun")

    def beside():
        return [name for name in os.listdir(folder) if ".mivo-" in name and not name.startswith(".#")]

    def fresh(names):
        # Emacs killed leaves its locks (.#big.txt), which the next would ask about should
        # another process have taken its number.
        locks = [name for name in os.listdir(folder) if name.startswith(".#")]
        for name in beside() + [os.path.basename(second)] + locks:
            if os.path.lexists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
        with open(ledger, "wb") as f:
            f.write(old)
        if names == 2:
            os.link(ledger, second)

    def save():
        """Starts the save; returns when it has begun. The change and the save are one
        command, so that no key of ours comes between them, and a C-g typed while Emacs
        still reads the command would throw away the rest of its keys."""
        editor.start(ledger)
        if os.path.exists(begun):
            os.remove(begun)
        editor.extended('(if (buffer-modified-p) (write-region "" nil "%s")'
                        ' (goto-char (point-min)) (insert "x")'
                        ' (let ((create-lockfiles nil)) (write-region "" nil "%s"))'
                        " (setq this-command 'save-buffer) (save-buffer))" % (typed, begun))
        wait_for(begun)
        return time.monotonic()

    # How long a save takes here, from its start to a prompt again.
    fresh(1)
    started = save()
    editor.ready()
    took = time.monotonic() - started
    editor.stop()
    print("emacs: a save of 1,000,000 lines takes %.2f s here" % took)
    failures = []
    for names in (1, 2):
        outcomes = {"old": 0, "new": 0, "new text kept beside": 0}
        for stop in ("C-g", "kill -9"):
            for step in range(int(os.environ.get("MIVO_STEPS", 10))):
                fresh(names)
                started = save()
                time.sleep(max(0.0, took * 0.12 * step - (time.monotonic() - started)))
                if stop == "C-g":
                    editor.interrupt()
                    settled()
                    editor.ready()
                else:
                    pid = int(tmux("display-message", "-p", "-t", SESSION, "#{pane_pid}"))
                    os.kill(pid, 9)
                    wait_gone()
                editor.stop()
                where = "%s of a ledger of %d name%s after %.2f s" % (
                    stop, names, "s" if names > 1 else "", took * 0.12 * step)
                if os.path.exists(typed):
                    raise SystemExit("%s: keys were typed into the ledger before its save" % where)
                found = digest(ledger)
                left = beside()
                if names == 2 and digest(second) != found:
                    failures.append("%s: its two names part" % where)
                if found == kept:
                    outcomes["old"] += 1
                elif found == saved:
                    outcomes["new"] += 1
                elif (stop == "kill -9" and names == 2 and len(left) == 1
                      and digest(os.path.join(folder, left[0])) == saved):
                    outcomes["new text kept beside"] += 1
                else:
                    failures.append("%s: the ledger is torn (%d of %d bytes), beside it %s" % (
                        where, os.path.getsize(ledger), len(new), left))
                if stop == "C-g" and left:
                    failures.append("%s: %s left beside it" % (where, left))
        print("emacs: saves of a ledger of %d name%s stopped at %d moments: %s" % (
            names, "s" if names > 1 else "", sum(outcomes.values()), outcomes))
    for name in beside() + ["second.txt", "big.txt", "begun"]:
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))


def keys_after_a_failed_save_all(editor, folder):
    """After ":wa" with one failing ledger, Enter answers the prompt and the next ":" opens
    the command line: no key typed lands in a ledger."""
    bad, good = os.path.join(folder, "bad.txt"), os.path.join(folder, "good.txt")
    write(bad, "a -3.00\r\nb +99999999999999999999.00\r\n")
    write(good, "a -3.00\r\n")
    editor.start(bad)
    keys(":let g:mivo_update_on_save = 1 | set hidden", "Enter")
    keys("A ", "Escape", ":edit %s" % good, "Enter", "A ", "Escape")
    editor.ready()
    keys(":wa", "Enter")
    settled()
    keys("Enter")
    answered = settled()
    keys(":ls", "Enter")
    listed = settled()
    keys("Enter")
    texts = os.path.join(folder, "texts")
    keys(":call writefile(getbufline('bad.txt', 1, '$') + getbufline('good.txt', 1, '$'), '%s')"
         % texts, "Enter")
    wait_for(texts)
    time.sleep(0.2)
    found = open(texts).read().split("\n")
    editor.stop()
    failures = []
    if "Press ENTER" in answered:
        failures.append("Enter after :wa showed a prompt again:\n" + answered)
    if '"bad.txt"' not in listed:
        failures.append(":ls after :wa opened no command line:\n" + listed)
    if found[:2] != ["a -3.00 ", "b +99999999999999999999.00"] or not found[2].startswith("a -3.00 "):
        failures.append("keys typed after :wa changed a ledger: %r" % found)
    if failures:
        raise SystemExit("\n".join(failures))
    print("%s: after :wa with a failing ledger, Enter and :ls did what they do" % editor.name)


def interrupted_save_and_quit(editor, folder):
    """":wq" whose update is interrupted keeps the editor, and says so once."""
    ledger = os.path.join(folder, "quitting.txt")
    lines = ["          =1000.00"] + ["  11/%02d/10 *{0}item number %d            -1.00" % (i % 28 + 1, i)
                                     for i in range(200000)]
    failures, said = [], 0
    for delay in (0.0, 0.1, 0.2, 0.3):
        write(ledger, "\r\n".join(lines) + "\r\n")
        editor.start(ledger)
        editor.update_on_save()
        keys("2GA0", "Escape", ":wq", "Enter")
        time.sleep(delay)
        editor.interrupt()
        shown = settled() if alive() else ""
        if alive() and "written" in shown:
            said += 1
            if shown.count("without its update") != 1:
                failures.append(":wq interrupted after %.1f s said:\n%s" % (delay, shown))
        editor.stop()
    if failures:
        raise SystemExit("\n".join(failures))
    print("%s: :wq with its update interrupted (%d of 4 times) said so once" % (editor.name, said))


def undo_after_a_stopped_update(editor, program, folder):
    """After an update stopped at many moments, neither undo nor redo reaches a half update:
    each state the buffer is brought to is the ledger as read, with its one change, or that
    change updated whole."""
    ledger = os.path.join(folder, "undone.txt")
    lines = ["          =1000.00"] + ["  11/%02d/10 *{0}item number %d            -1.00" % (i % 28 + 1, i)
                                     for i in range(200000)]
    write(ledger, "\r\n".join(lines) + "\r\n")
    read = digest(ledger)
    lines[1] += "0"
    changed = os.path.join(folder, "undone-changed.txt")
    write(changed, "\r\n".join(lines) + "\r\n")
    states = {digest(changed): "changed"}
    subprocess.run([program, "undone-changed.txt", "undone-changed.txt"], cwd=folder, check=True)
    states[digest(changed)] = "updated"
    states[read] = "as read"
    editor.start(ledger)
    keys("2GA0", "Escape")
    editor.ready()
    started = time.monotonic()
    editor.update()
    editor.ready()
    took = time.monotonic() - started
    editor.stop()
    failures = []
    seen = {}
    steps = int(os.environ.get("MIVO_STEPS", 6))
    for step in range(steps):
        delay = took * (0.2 + 0.8 * step / steps)
        editor.start(ledger)
        keys("2GA0", "Escape")
        editor.ready()
        editor.update()
        time.sleep(delay)
        editor.interrupt()
        settled()
        editor.ready()
        found = []
        for index, key in enumerate([None, "u", "C-r", "C-r"]):
            if key:
                keys(key)
                editor.ready()
            dump = os.path.join(folder, "undone-%d-%d.txt" % (step, index))
            editor.dump(dump)
            found.append(states.get(digest(dump), "half updated"))
            os.remove(dump)
        editor.stop()
        seen[" -> ".join(found)] = seen.get(" -> ".join(found), 0) + 1
        if "half updated" in found:
            failures.append("update stopped after %.2f s, then u, Ctrl-R, Ctrl-R: %s" % (
                delay, ", ".join(found)))
    print("%s: after an update stopped at %d moments, undo and redo reached %s" % (
        editor.name, steps, seen))
    if failures:
        raise SystemExit("\n".join(failures))


def stopped_save(editor, folder):
    """A save of a big ledger stopped by the interrupt key, or by a kill of the editor, at
    many moments leaves the ledger old or new, each whole, and a save stopped by the key that
    left it old says so."""
    count = int(os.environ.get("MIVO_SAVE_LINES", 1500000))
    lines = ["  11/%02d/10 *{0}item number %d            -1.00" % (i % 28 + 1, i) for i in range(count)]
    old = ("\r\n".join(lines) + "\r\n").encode()
    lines[1] += "0"
    new = ("\r\n".join(lines) + "\r\n").encode()
    del lines
    kept, saved = hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest()

    def start(step):
        ledger = os.path.join(folder, "big-%s.txt" % step)
        with open(ledger, "wb") as f:
            f.write(old)
        editor.start(ledger)
        return ledger

    def judge(ledger):
        found = digest(ledger)
        return "new" if found == saved else "old" if found == kept else "torn"

    def begun(ledger, before):
        """Whether the editor has begun to write: a new file beside the ledger, or the
        ledger's own file changed."""
        name = os.path.basename(ledger)
        try:
            now = os.stat(ledger)
        except FileNotFoundError:
            return True
        return (now.st_ino, now.st_size, now.st_mtime_ns) != before or any(
            other.startswith("." + name + ".") for other in os.listdir(folder))

    def wait_begun(ledger, before, seconds):
        deadline = time.monotonic() + seconds
        while not begun(ledger, before) and time.monotonic() < deadline:
            time.sleep(0.002)

    def identity(ledger):
        now = os.stat(ledger)
        return now.st_ino, now.st_size, now.st_mtime_ns

    # How long a write takes here: from its start until the new text is in place, the
    # ledger's name leading to a file of the new size and nothing left beside it.
    ledger = start("timed")
    before = identity(ledger)
    editor.change_and_save()
    wait_begun(ledger, before, 20)
    started = time.monotonic()
    while time.monotonic() < started + 60:
        try:
            if os.stat(ledger).st_size == len(new) and not begun(ledger, identity(ledger)):
                break
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    took = time.monotonic() - started
    editor.ready()
    shown = screen()
    editor.stop()
    if "W11" in shown or "changed" in shown:
        raise SystemExit("%s: the editor took its own save for another program's:\n%s" % (
            editor.name, shown))
    if judge(ledger) != "new":
        raise SystemExit("%s: a save of %d lines did not write the new text" % (editor.name, count))
    os.remove(ledger)
    print("%s: a save of %d lines takes %.2f s here from the start of its write" % (
        editor.name, count, took))

    failures = []
    steps = int(os.environ.get("MIVO_STEPS", 8))
    for how in ("interrupt", "kill"):
        outcomes = {"old": 0, "new": 0, "torn": 0}
        for step in range(steps):
            delay = took * (0.05 + 1.1 * step / steps)
            ledger = start(step)
            before = identity(ledger)
            pid = int(tmux("display-message", "-p", "-t", SESSION, "#{pane_pid}"))
            editor.change_and_save()
            # The moments are counted from the start of the write, once the editor has read
            # the keys: an interrupt key read before them takes them away.
            wait_begun(ledger, before, 3)
            time.sleep(delay)
            if how == "kill":
                os.kill(pid, 9)
                shown = ""
            else:
                editor.interrupt()
                shown = settled()
            first = judge(ledger)
            # What the editor began may still be put in place by what it started.
            time.sleep(1)
            found = judge(ledger)
            outcomes[found] += 1
            if "torn" in (first, found):
                failures.append("%s after %.2f s of a save: the ledger is torn" % (how, delay))
            elif how == "interrupt" and found == "old" and "nterrupted" not in shown:
                failures.append("interrupt after %.2f s of a save: the ledger is as it was, but "
                                "the screen does not say so:\n%s" % (delay, shown))
            editor.stop()
            for leftover in os.listdir(folder):
                if leftover.startswith((".big-%d.txt." % step, "big-%d.txt" % step)):
                    os.remove(os.path.join(folder, leftover))
        print("%s: a save stopped by %s at %d moments left the ledger %s" % (
            editor.name, "the interrupt key" if how == "interrupt" else "kill -9", steps, outcomes))
    if failures:
        raise SystemExit("\n".join(failures))


def run(editor, program, folder):
    ledger = os.path.join(folder, "book.txt")
    lines = ["          =1000.00"] + ["  11/%02d/10 *{0}item number %d            -1.00" % (i % 28 + 1, i)
                                     for i in range(200000)]
    original = "\r\n".join(lines) + "\r\n"
    with open(ledger, "w", newline="") as f:
        f.write(original)
    whole = os.path.join(folder, "whole.txt")
    shutil.copy(ledger, whole)
    subprocess.run([program, "whole.txt", "whole.txt"], cwd=folder, check=True)
    kept, updated = digest(ledger), digest(whole)

    # How long an update takes here, keys to a prompt again.
    editor.start(ledger)
    started = time.monotonic()
    editor.update()
    editor.ready()
    took = time.monotonic() - started
    editor.stop()
    print("%s: an update of 200,000 lines takes %.2f s here" % (editor.name, took))

    failures = []
    outcomes = {"whole": 0, "as it was": 0}
    for step in range(int(os.environ.get("MIVO_STEPS", 12))):
        delay = took * (0.1 + 0.08 * step)
        editor.start(ledger)
        editor.update()
        program_started()
        time.sleep(delay)
        editor.interrupt()
        shown = settled()
        editor.ready()
        dump = os.path.join(folder, "dump-%d.txt" % step)
        editor.dump(dump)
        found = digest(dump)
        editor.stop()
        if found == updated:
            outcomes["whole"] += 1
        elif found == kept:
            outcomes["as it was"] += 1
            if "interrupted" not in shown and "Quit" not in shown:
                failures.append("update stopped after %.2f s: the buffer is as it was, but the "
                                "screen does not say so:\n%s" % (delay, shown))
        else:
            failures.append("update stopped after %.2f s: the buffer is half updated" % delay)
    print("%s: the update stopped at %d moments: %s" % (editor.name, sum(outcomes.values()), outcomes))

    # Update on save, stopped: what is saved is the text as it was (one amount changed) or its
    # whole update, and a save without the update says so.
    saved = {"whole": 0, "as it was": 0}
    changed_lines = lines[:]
    changed_lines[1] += "0"
    changed = os.path.join(folder, "changed.txt")
    with open(changed, "w", newline="") as f:
        f.write("\r\n".join(changed_lines) + "\r\n")
    changed_kept = digest(changed)
    subprocess.run([program, "changed.txt", "changed.txt"], cwd=folder, check=True)
    changed_updated = digest(changed)
    for step in range(int(os.environ.get("MIVO_STEPS", 8))):
        delay = took * (0.1 + 0.11 * step)
        with open(ledger, "w", newline="") as f:
            f.write(original)
        editor.start(ledger)
        editor.update_on_save()
        editor.change_and_save()
        time.sleep(delay)
        editor.interrupt()
        shown = settled()
        editor.ready()
        found = digest(ledger)
        editor.stop()
        if found == changed_updated:
            saved["whole"] += 1
        elif found == changed_kept:
            saved["as it was"] += 1
            if "without its update" not in shown:
                failures.append("save stopped after %.2f s: saved without the update, and the "
                                "screen does not say so:\n%s" % (delay, shown))
        elif found == kept:
            saved["as it was"] += 1  # the interrupt stopped the save itself: nothing was written
        else:
            failures.append("save stopped after %.2f s: the file is half updated" % delay)
    print("%s: the update on save stopped at %d moments: %s" % (editor.name, sum(saved.values()), saved))
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("%s: every stopped update left the ledger whole" % editor.name)


if __name__ == "__main__":
    main()
