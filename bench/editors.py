#!/usr/bin/env python3
"""Times the editor packages on big ledgers, beside mivo on the same file.

For each size (lines) it writes a ledger, then in headless Vim, Neovim and Emacs times the
first update of the whole ledger, a save with update on save after one amount was changed
(the columns of every later line change), and the undo of the first update; and mivo run
over the same file; then Emacs in a terminal (under tmux, as tests/editors/terminal_test.py drives
it) times the first update and an amount changed on line 10 saved with update on save. An
editor that is not installed is left out. With --code-server, VS Code
too (bench/vscode.sh: the extension in code-server, driven in headless Chromium), TOOLS being
the folder tests/editors/code_server_setup.sh fills. With --lsp, the language server's
figures follow on the same ledgers' sizes (bench/lsp.py): a keystroke to its diagnostics, the
inlay hints of a screen, the update as formatting, memory.

    bench/editors.py --mivo build/mivo [--sizes 10000 200000] [--code-server TOOLS]
                     [--lsp build/mivo-lsp]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EDITORS = os.path.join(HERE, "..", "editors")

VIM_SCRIPT = r"""
set nocompatible encoding=utf-8
let g:mivo_program = $MIVO
execute 'set runtimepath^=' . fnameescape($PLUGIN)
runtime plugin/mivo.vim
silent edit $LEDGER
setfiletype mivo
let times = []
let start = reltime()
silent Mivo
call add(times, reltimefloat(reltime(start)))
" A script's changes are one undo step until 'undolevels' is set.
let &undolevels = &undolevels
let start = reltime()
silent undo
let undo = reltimefloat(reltime(start))
if getline(2) =~# '|'
  throw 'the undo did not take the update back'
endif
silent Mivo
let &undolevels = &undolevels
let b:mivo_update_on_save = 1
call setline(line('$') / 2, 'changed +1.00')
let start = reltime()
silent write
call add(times, reltimefloat(reltime(start)))
call add(times, undo)
call writefile([join(times)], $RESULT)
qall!
"""

EMACS_SCRIPT = r"""
(progn
  (require 'mivo)
  (setq mivo-program (getenv "MIVO") large-file-warning-threshold nil)
  (find-file (getenv "LEDGER"))
  (mivo-mode)
  (buffer-enable-undo)
  (let (times start undo)
    (setq start (float-time))
    (undo-boundary)
    (mivo-update)
    (push (- (float-time) start) times)
    (undo-boundary)
    (setq start (float-time))
    (undo)
    (setq undo (- (float-time) start))
    (goto-char (point-min))
    (forward-line 1)
    (when (search-forward "|" (line-end-position) t)
      (error "The undo did not take the update back"))
    (mivo-update)
    (undo-boundary)
    (setq-local mivo-update-on-save t)
    (goto-char (point-min))
    (forward-line (/ (count-lines (point-min) (point-max)) 2))
    (delete-region (point) (line-end-position))
    (insert "changed +1.00")
    (setq start (float-time))
    ;; As a command: a save outside any command is not updated.
    (let ((this-command 'save-buffer))
      (save-buffer))
    (unless (save-excursion (goto-char (point-max)) (forward-line -1)
                            (search-forward "|" (line-end-position) t))
      (error "The save was not updated"))
    (push (- (float-time) start) times)
    (push undo times)
    ;; An amount changed near the top, so that every later column changes, then saved.
    (goto-char (point-min))
    (forward-line 9)
    (re-search-forward "[-+][0-9]+\\.[0-9][0-9]")
    (replace-match "-5.55")
    (undo-boundary)
    (setq start (float-time))
    (let ((this-command 'save-buffer))
      (save-buffer))
    (push (- (float-time) start) times)
    (with-temp-file (getenv "RESULT")
      (insert (mapconcat #'number-to-string (nreverse times) " ")))))
"""


def write_ledger(path, lines):
    with open(path, "w", newline="") as out:
        out.write("          =1000.00\n")
        for number in range(1, lines):
            sign = "+" if number % 10 == 0 else "-"
            out.write(f"  12/{number % 28 + 1:02}/26 *{{0}}item {number:<24} {sign}{number % 997}.{number % 100:02}\n")


def time_editor(name, command, env, result):
    started = time.perf_counter()
    proc = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=1800)
    if not os.path.exists(result):
        sys.exit(f"{name} gave no times ({proc.returncode}): {proc.stdout.decode(errors='replace')[-2000:]}")
    times = [float(t) for t in open(result).read().split()]
    os.remove(result)
    return times, time.perf_counter() - started


def emacs_in_terminal(mivo, ledger):
    """The first update and an edit near the top saved with update on save, in Emacs under
    tmux, each from its keys to Emacs taking keys again."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "editors"))
    import terminal_test
    folder = tempfile.mkdtemp(prefix="mivo-terminal-")
    editor = terminal_test.Editor("emacs", mivo, folder)
    try:
        editor.start(ledger)
        started = time.perf_counter()
        editor.update()
        editor.ready()
        first = time.perf_counter() - started
        editor.update_on_save()
        editor.extended('(progn (goto-char (point-min)) (forward-line 9)'
                        ' (re-search-forward "[-+][0-9]+\\\\.[0-9][0-9]") (replace-match "-5.55"))')
        editor.ready()
        started = time.perf_counter()
        terminal_test.keys("C-x", "C-s")
        editor.ready()
        top = time.perf_counter() - started
        if b"-5.55" not in open(ledger, "rb").read(10000):
            sys.exit("emacs: the edit near the top was not saved")
        return first, top
    finally:
        editor.stop()
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mivo", required=True)
    parser.add_argument("--sizes", type=int, nargs="+", default=[10000, 200000])
    parser.add_argument("--code-server", metavar="TOOLS", help="time VS Code too")
    parser.add_argument("--lsp", metavar="SERVER", help="time mivo-lsp too")
    args = parser.parse_args()
    mivo = os.path.abspath(args.mivo)
    work = tempfile.mkdtemp(prefix="mivo-editors-")
    try:
        print(f"{'lines':>8} {'editor':<8} {'first update':>13} {'save':>8} {'undo':>8}   mivo alone"
              "   top edit + save")
        for size in args.sizes:
            source = os.path.join(work, "source.txt")
            write_ledger(source, size)
            ledger = os.path.join(work, "ledger.txt")
            shutil.copy(source, ledger)
            started = time.perf_counter()
            # Relative names: a name that begins with "/" is taken for a switch.
            subprocess.run([mivo, "-b", "ledger.txt", "ledger.txt"], cwd=work, check=True,
                           stdout=subprocess.DEVNULL)
            alone = time.perf_counter() - started
            result = os.path.join(work, "result")
            env = dict(os.environ, MIVO=mivo, LEDGER=ledger, RESULT=result, HOME=work,
                       PLUGIN=os.path.join(EDITORS, "vim"))
            runs = []
            script = os.path.join(work, "bench.vim")
            with open(script, "w") as out:
                out.write(VIM_SCRIPT)
            if shutil.which("vim"):
                runs.append(("vim", ["vim", "-Nu", "NONE", "-i", "NONE", "-n", "-es", "-S", script]))
            if shutil.which("nvim"):
                runs.append(("nvim", ["nvim", "--headless", "-u", "NONE", "-i", "NONE", "-n", "-S", script]))
            if shutil.which("emacs"):
                # Byte-compiled, as installing the package leaves it.
                lisp = os.path.join(work, "lisp")
                if not os.path.exists(lisp):
                    os.mkdir(lisp)
                    shutil.copy(os.path.join(EDITORS, "emacs", "mivo.el"), lisp)
                    subprocess.run(["emacs", "-Q", "--batch", "-f", "batch-byte-compile",
                                    os.path.join(lisp, "mivo.el")], check=True,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                runs.append(("emacs", ["emacs", "-Q", "--batch", "-L", lisp, "--eval", EMACS_SCRIPT]))
            for name, command in runs:
                shutil.copy(source, ledger)
                times, _ = time_editor(name, command, env, result)
                top = f"   {times[3]:>15.3f}s" if len(times) > 3 else ""
                print(f"{size:>8} {name:<8} {times[0]:>12.3f}s {times[1]:>7.3f}s {times[2]:>7.3f}s   {alone:.3f}s"
                      + top, flush=True)
        if shutil.which("emacs") and shutil.which("tmux"):
            print("\nEmacs in a terminal, as a user meets it (font lock, the package not compiled):",
                  flush=True)
            for size in args.sizes:
                write_ledger(os.path.join(work, "terminal.txt"), size)
                first, top = emacs_in_terminal(mivo, os.path.join(work, "terminal.txt"))
                print(f"{size:>8} emacs -nw {first:>10.3f}s first update, {top:.3f}s top edit + save",
                      flush=True)
        if args.code_server:
            lines = subprocess.run(["bash", os.path.join(HERE, "vscode.sh"), mivo, args.code_server]
                                   + [str(size) for size in args.sizes],
                                   check=True, stdout=subprocess.PIPE, text=True).stdout
            print("".join(lines.splitlines(keepends=True)[1:]), end="")
        if args.lsp:
            print("\nmivo-lsp, as an editor talks to it:", flush=True)
            subprocess.run([sys.executable, os.path.join(HERE, "lsp.py"), "--server", args.lsp,
                            "--sizes"] + [str(size) for size in args.sizes], check=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
