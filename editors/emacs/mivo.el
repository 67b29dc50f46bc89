;;; mivo.el --- Balance columns for ledgers kept by hand  -*- lexical-binding: t; -*-

;; Copyright (c) 2026 the mivo developers

;; Author: the mivo developers
;; Version: 1.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: tools, convenience
;; SPDX-License-Identifier: MIT

;; This file is not part of GNU Emacs.

;;; Commentary:

;; mivo keeps a running balance in a ledger written by hand, such as a
;; checkbook register, and appends it to every line that holds an entry.
;; This package runs the `mivo' program on the buffer's text and puts
;; what it writes back into the buffer: the balances are up to date
;; before the ledger is saved, and one undo takes the update back.
;;
;; `mivo-mode' highlights a ledger; \\[mivo-update] (`mivo-update')
;; updates it.  With `mivo-update-on-save' on, a ledger is updated just
;; before a save you ask for; a save no command asked for (one
;; `auto-save-visited-mode' or emacsclient --eval makes) writes the text as
;; it is, says so, and leaves the mode line reading "mivo:not updated"
;; until \[mivo-save-buffer] saves it again, updated.  A failure never stops
;; the save.  A ledger is saved as mivo writes one (`mivo--write'): a
;; save stopped or cut short leaves the old file or the new one, and
;; links, owner and attributes are kept.  An update is made whole or not at all:
;; stopped by C-g it leaves the buffer as it was and says so.  Ledgers
;; saved without their update are listed once `save-some-buffers' is
;; done, and Emacs asks before it exits after such a save.  A ledger is told
;; by its name (add it to `auto-mode-alist') or by a first line such as
;; "-*- mode: mivo -*-".
;;
;; The whole buffer is updated, however it is narrowed.  mivo reads the
;; bytes of the file, so a ledger may be in UTF-8, Latin-1 or another
;; encoding in which every byte of a character beyond ASCII is beyond
;; ASCII too.  A ledger in UTF-16, Shift JIS, Big5, GBK and the like, a
;; character the file's coding system cannot hold, and text after a
;; Ctrl-Z are refused with a message, and the buffer is left as it was.

;;; Code:

(require 'subr-x)

(defgroup mivo nil
  "Balance columns for ledgers kept by hand."
  :group 'tools
  :prefix "mivo-")

(defcustom mivo-program "mivo"
  "The mivo program, a name looked up in variable `exec-path' or a full file name."
  :type 'string
  :risky t)

(defun mivo--switches-p (value)
  "Return non-nil when VALUE is a list of texts that begin with \"-\" or \"/\"."
  (and (listp value)
       (not (memq nil (mapcar (lambda (switch)
                                (and (stringp switch) (string-match-p "\\`[-/]" switch)))
                              value)))))

(defcustom mivo-switches nil
  "Switches given to mivo, such as (\"-*\") or (\"-v60\")."
  :type '(repeat string)
  :safe #'mivo--switches-p)

(defcustom mivo-update-on-save nil
  "When non-nil, a `mivo-mode' buffer is updated just before it is saved.
A failure shows mivo's message and never stops the save.  Only a save a
command asks for is updated: one made from a timer, as by
`auto-save-visited-mode', saves the text as it is."
  :type 'boolean
  :safe #'booleanp)

(defface mivo-add '((t :inherit font-lock-constant-face))
  "Face for the amount of an adding entry.")

(defface mivo-subtract '((t :inherit font-lock-variable-name-face))
  "Face for the amount of a subtracting entry.")

(defface mivo-star '((t :inherit font-lock-builtin-face))
  "Face for a star, which marks a line that is summed with -*.")

(defface mivo-reset '((t :inherit font-lock-preprocessor-face))
  "Face for a line that resets the balance.")

(defface mivo-column '((t :inherit font-lock-comment-face))
  "Face for the balance column.")

(defface mivo-negative '((t :inherit font-lock-warning-face))
  "Face for a negative balance in the balance column.")

(defconst mivo--before-column "\\(?:[^=\n \t]\\|[ \t]+[^|=\n \t]\\)*?[ \t]*"
  "Text before the balance column of a line that holds no \"=\".
Spaces and tabs are named, not matched as white space, which in a text
mode takes in the line end too.")

(defconst mivo-font-lock-keywords
  `(("^.*=.*$" (0 'mivo-reset))
    ("[ \t]\\(|.*\\)$" (1 'mivo-column)
     ("-[0-9]+\\.[0-9][0-9]" (progn (goto-char (match-beginning 1)) (match-end 0)) nil
      (0 'mivo-negative t)))
    (,(concat "^" mivo--before-column " \\(\\+[0-9]+\\(?:\\.[0-9][0-9]\\)?\\)")
     (1 'mivo-add))
    (mivo--find-subtract (1 'mivo-subtract))
    ("\\*" (0 'mivo-star)))
  "What `mivo-mode' highlights: the entry mivo takes, resets, stars and the column.")

(defun mivo--find-subtract (limit)
  "Find the next subtracting entry before LIMIT: the first \" -\" amount of a line.
Only a line without \"=\" and without an adding entry has one."
  (let (found)
    (while (and (not found) (< (point) limit)
                (re-search-forward
                 (concat "^" mivo--before-column " \\(-[0-9]+\\(?:\\.[0-9][0-9]\\)?\\)")
                 limit t))
      (let ((start (match-beginning 0)))
        (save-match-data
          (goto-char start)
          (setq found (not (re-search-forward
                            (concat "^" mivo--before-column " \\+[0-9]")
                            (line-end-position) t))))
        (goto-char (match-end 0))))
    found))

;;;###autoload
(define-derived-mode mivo-mode text-mode "mivo"
  "Major mode for ledgers kept by hand, whose balances mivo keeps.
\\[mivo-update] updates the balance columns.

\\{mivo-mode-map}"
  (setq-local font-lock-defaults '(mivo-font-lock-keywords t))
  (setq mode-name '("mivo" (mivo--unupdated ":not updated")))
  ;; Filling or wrapping turned on for text by the user would break entries in two; the
  ;; text modes' own hook runs after this body, so they are turned off from this mode's.
  (add-hook 'mivo-mode-hook #'mivo--no-wrapping -90 t)
  (add-hook 'before-save-hook #'mivo--before-save nil t)
  (add-hook 'write-contents-functions #'mivo--write nil t)
  (add-hook 'after-save-hook #'mivo--after-save nil t)
  ;; Every save is counted, as the messages of other files saved with a ledger cover its
  ;; failure; and a failure is asked about before Emacs exits.
  (add-hook 'after-save-hook #'mivo--count-save)
  (add-hook 'kill-emacs-query-functions #'mivo--confirm-leaving)
  (when (require 'mivo-lsp nil t) (mivo-lsp-setup)))
(declare-function mivo-lsp-setup "mivo-lsp" ())

(defun mivo--no-wrapping ()
  "Turn off what would break a ledger's lines."
  (auto-fill-mode -1)
  (visual-line-mode -1)
  (setq-local truncate-lines t))

(define-key mivo-mode-map (kbd "C-c C-c") #'mivo-update)
(define-key mivo-mode-map [remap save-buffer] #'mivo-save-buffer)

(defvar-local mivo--unupdated nil
  "Non-nil when the ledger's file was last saved without its update.
So saves a save no command asked for (`auto-save-visited-mode',
emacsclient --eval) with `mivo-update-on-save' on, and a failed update:
the file may hold stale balances.  The mode line says so, and
`mivo-save-buffer' saves the ledger again, updated.")

(defun mivo-save-buffer (&optional arg)
  "Save the ledger as `save-buffer' does, passing it ARG.
A ledger whose file was saved without its update (as by
`auto-save-visited-mode') is saved again, updated, though the buffer is
unchanged since."
  (interactive "p")
  (when (and mivo--unupdated mivo-update-on-save (not (buffer-modified-p)))
    (set-buffer-modified-p t))
  (save-buffer arg))

(defvar-local mivo--error-line nil
  "The line of the last amount mivo found out of range, for `next-error'.")

(defun mivo--next-error (&optional _count reset)
  "Go to the line of the amount mivo last found out of range.
This is the buffer's `next-error-function'; with one line to show, RESET
and the count change nothing."
  (ignore reset)
  (when mivo--error-line
    ;; mivo counts the lines of the whole file; a narrowing that hides the line goes.
    (let ((target (save-restriction
                    (widen)
                    (goto-char (point-min))
                    (forward-line (1- mivo--error-line))
                    (point))))
      (unless (<= (point-min) target (point-max))
        (widen))
      (goto-char target))))

(defun mivo--coding-system ()
  "The coding system the buffer's file is written in, with LF line ends.
mivo reads LF and CR LF alike, so only the bytes of the text matter."
  (let ((coding (or buffer-file-coding-system 'utf-8)))
    (when (eq (coding-system-base coding) 'undecided)
      (setq coding 'utf-8))
    (coding-system-change-eol-conversion coding 'unix)))

(defconst mivo--double-byte-codings
  "\\(?:shift-jis\\|cp932\\|big5\\|gbk\\|gb18030\\|cp949\\|johab\\)"
  "Base coding systems whose second byte of a character can be below 128.
Emacs names the bases of sjis, cp950 and cp936 japanese-shift-jis,
chinese-big5 and chinese-gbk; johab is for an Emacs that has it.")

(defun mivo--unreadable-p (coding)
  "Non-nil when a byte below 128 in CODING can belong to another character.
mivo would read such a byte as a bar, a digit or a sign.  Besides the
double-byte codings, any that does not keep ASCII as it is (UTF-16, the
7-bit ISO 2022 ones, HZ, UTF-7) but UTF-8 with a byte-order mark."
  (or (string-match-p mivo--double-byte-codings (symbol-name (coding-system-base coding)))
      (and (not (coding-system-get coding :ascii-compatible-p))
           ;; A byte-order mark is all that is not ASCII in UTF-8 with one; HZ and UTF-7
           ;; are UTF-8 only after a conversion of their own.
           (not (and (eq (coding-system-type coding) 'utf-8)
                     (not (coding-system-get coding :pre-write-conversion)))))))

(defun mivo--file-name ()
  "The name mivo is given for the buffer's text.
It is the file's own where mivo cannot take it for a switch, so that
mivo's messages name the file."
  (let ((name (and buffer-file-name (file-name-nondirectory buffer-file-name))))
    (if (and name (string-match-p "\\`[[:alnum:]_][^/\\?]*\\'" name))
        name
      "ledger.txt")))

(defun mivo--refusal (coding)
  "Why the buffer's text cannot go to mivo in CODING, or nil when it can."
  (let ((name (mivo--file-name)))
    (if (mivo--unreadable-p coding)
        (format (concat "%s is written in %s, which mivo cannot read: a byte of a character "
                        "there can look like ASCII.  mivo reads UTF-8, Latin-1 and the other "
                        "encodings that keep ASCII apart")
                name (coding-system-base coding))
      (let ((position (unencodable-char-position (point-min) (point-max) coding)))
        (if position
            (save-excursion
              (goto-char position)
              (format "%s: line %d, column %d holds \"%c\", which %s cannot hold; nothing was changed"
                      name (line-number-at-pos) (1+ (current-column)) (char-after)
                      (coding-system-base coding)))
          (mivo--lookalike coding name))))))

(defvar-local mivo--one-byte-confirmed nil
  "Non-nil once the user said the ledger is in its one-byte coding after all.")

(defun mivo--lookalike (coding name)
  "Why the buffer in CODING may be a ledger in a refused coding, or nil.
A file in Big5 or Shift JIS read in a one-byte coding (as Emacs reads
one in a UTF-8 locale) shows no fault, but a byte from 0x81 to 0xFE
followed by a bar or a brace is one character there, which mivo would
read as a column or a mark.  (Signs, digits, stars and equals signs lie
below the second bytes of those codings, 0x40 on, so they stay apart.)
Asked in a command, the user may say the coding is right; NAME is the
file's."
  (when (and (eq (coding-system-type coding) 'charset)
             (not mivo--one-byte-confirmed))
    (let* ((bytes (encode-coding-string
                   (save-restriction
                     (widen)
                     (buffer-substring-no-properties (point-min) (point-max)))
                   coding t))
           (at (string-match "[\201-\376][|{]" bytes)))
      (when at
        (let ((line 1) (from 0))
          (while (and (setq from (string-search "\n" bytes from)) (< from at))
            (setq line (1+ line) from (1+ from)))
          (let ((why (format (concat "%s: line %d holds the bytes %02X %02X, one character in "
                                     "Big5 or Shift JIS, which mivo cannot read; Emacs read "
                                     "the file as %s")
                             name line (aref bytes at) (aref bytes (1+ at))
                             (coding-system-base coding))))
            (if (and (not noninteractive) (mivo--asked-save-p)
                     (y-or-n-p (format "%s.  Is it in %s? " why (coding-system-base coding))))
                (progn (setq mivo--one-byte-confirmed t) nil)
              (concat why "; C-x RET r reads it again in its coding"))))))))

(defun mivo--run (flags)
  "Give the buffer's text to mivo, started with FLAGS.
The result is (TEXT . REPORT), or (error . MESSAGE) when mivo fails."
  (let* ((coding (mivo--coding-system))
         (refusal (mivo--refusal coding))
         (folder (make-temp-file "mivo-" t))
         (source (current-buffer))
         (name (mivo--file-name))
         (program (executable-find mivo-program)))
    (unwind-protect
        (cond
         (refusal (cons 'error refusal))
         ((not program)
          (cons 'error (format "%s cannot be run (mivo-program)" mivo-program)))
         (t
          (let ((coding-system-for-write coding)
                (write-region-inhibit-fsync t))
            (with-temp-buffer
              (insert-buffer-substring source)
              (write-region nil nil (expand-file-name name folder) nil 'silent)))
          (with-temp-buffer
            (let* ((default-directory (file-name-as-directory folder))
                   (error-file (expand-file-name "err.txt" folder))
                   ;; The file is updated in place, as mivo refuses to drop what follows
                   ;; a Ctrl-Z there.  A relative name, as a name that begins with "/"
                   ;; would be a switch; the report first, so that a "/" switch does not
                   ;; make "-b" a name.
                   (status (apply #'call-process program nil (list t error-file) nil
                                  (append '("-b") flags (list name name))))
                   (report (string-trim-right (buffer-string))))
              (if (not (eql status 0))
                  (let ((message (with-temp-buffer
                                   (insert-file-contents error-file)
                                   (buffer-string))))
                    (cons 'error (cond ((not (string-empty-p message)) message)
                                       ((not (string-empty-p report))
                                        (replace-regexp-in-string "\r" "" report))
                                       ;; A program ended by a signal is given its name.
                                       ((stringp status) (format "mivo was stopped (%s)" status))
                                       (t (format "mivo ended with status %s" status)))))
                (erase-buffer)
                (let ((coding-system-for-read
                       (coding-system-change-eol-conversion coding 'dos)))
                  (insert-file-contents (expand-file-name name folder)))
                (cons (buffer-string) report))))))
      (delete-directory folder t))))

;;;###autoload
(defun mivo-update (&optional switches)
  "Update the balance columns of the buffer with mivo, as one undo step.
mivo reads the text as the buffer's file would hold it, and the text is
replaced by what mivo writes; point and marks stay.  SWITCHES, a list of
mivo's switches, default to `mivo-switches'; with a prefix argument they
are read.  On failure the buffer is left as it was and mivo's message is
shown; an amount out of range is shown at its line by `next-error'.
Return non-nil when the buffer was updated."
  (interactive
   (list (if current-prefix-arg
             (split-string (read-string "mivo switches: "
                                        (string-join mivo-switches " ")))
           mivo-switches)))
  (let ((result (mivo--update switches)))
    (if (eq (car result) 'error)
        (progn (mivo--show-failure (cdr result)) nil)
      (message "%s" (cdr result))
      t)))

(defconst mivo--interrupted "the update was interrupted; nothing was changed"
  "What is said of an update stopped by \\[keyboard-quit].")

(defun mivo--update (switches)
  "Update the whole buffer, however it is narrowed.
mivo is started with SWITCHES, or else `mivo-switches'.  Return
\(t . REPORT) or (error . MESSAGE).  An update is made whole or not at
all: stopped by a quit, in mivo's run or in the replacement of the
lines, the buffer is left as it was."
  (save-restriction
    (widen)
    (condition-case nil
        (let ((result (if buffer-read-only
                          (cons 'error (format "%s is read-only" (buffer-name)))
                        (mivo--run (or switches mivo-switches)))))
          (if (eq (car result) 'error)
              result
            (mivo--replace-whole (car result))
            (setq mivo--error-line nil)
            (cons t (replace-regexp-in-string "\r" "" (cdr result)))))
      (quit (cons 'error mivo--interrupted)))))

(defun mivo--replace-whole (text)
  "Make the buffer's text TEXT as one change, or leave it as it was.
Half an update holds balances that no longer add up, so a quit or an
error while the lines are replaced puts back what was there.  The lines
are replaced with the change hooks and the undo list held back: run for
each of a ledger's lines they would take most of the time, and the undo
list could be cut by garbage collection meanwhile.  One undo entry, the
old text from the first change on, is recorded instead, and the change
hooks (font lock among them) are told of the whole change once."
  (let* ((new (generate-new-buffer " *mivo*" t))
         (case-fold-search nil)
         (coding buffer-file-coding-system)
         (modified (buffer-modified-p))
         (start (progn (with-current-buffer new (insert text))
                       (let ((same (compare-buffer-substrings nil nil nil new nil nil)))
                         (if (= same 0) nil (+ (point-min) (1- (abs same)))))))
         (old-end (point-max))
         (old (and start (buffer-substring-no-properties start old-end)))
         (windows (mapcar (lambda (window)
                            (list window (window-start window) (window-point window)))
                          (get-buffer-window-list nil nil t)))
         (place (point))
         (done nil))
    (unwind-protect
        (progn
          (when start
            (undo-boundary)
            ;; As Emacs runs them: a change a hook makes runs no hooks again.
            (let ((inhibit-modification-hooks t))
              (run-hook-with-args 'before-change-functions start old-end))
            (let ((inhibit-modification-hooks t)
                  (buffer-undo-list t)
                  ;; A quit taken inside a primitive that is changing the buffer has
                  ;; the text put back while that primitive is still on the stack,
                  ;; which can leave Emacs looping; a C-g is taken between lines.
                  (inhibit-quit t))
              (mivo--replace-lines new start)))
          (setq buffer-file-coding-system
                (coding-system-change-eol-conversion (mivo--coding-system) 'dos))
          (setq done t))
      (let ((inhibit-quit t))
        (when start
          (unless done
            (let ((inhibit-modification-hooks t)
                  (buffer-undo-list t))
              (delete-region start (point-max))
              (goto-char start)
              (insert old))
            (goto-char place)
            (dolist (shown windows)
              (set-window-start (nth 0 shown) (nth 1 shown) t)
              (set-window-point (nth 0 shown) (nth 2 shown)))
            (set-buffer-modified-p modified)
            (setq buffer-file-coding-system coding))
          (when (and done (listp buffer-undo-list))
            (unless modified
              (push (cons t (visited-file-modtime)) buffer-undo-list))
            (push (cons old start) buffer-undo-list)
            (push (cons start (point-max)) buffer-undo-list)
            (mivo--keep-undo (length old)))
          (let ((inhibit-modification-hooks t))
            (run-hook-with-args 'after-change-functions start (point-max) (- old-end start))))
        (kill-buffer new)
        ;; A C-g typed meanwhile would quit whatever comes next, as the minibuffer the
        ;; user types in: the update is whole, or already taken back.
        (setq quit-flag nil)))))

(defun mivo--keep-undo (size)
  "Keep an update's undo entry of SIZE characters from garbage collection.
Undo data of one command beyond `undo-outer-limit' is thrown away whole,
with the steps before it; a ledger's update stays one step that undo
reaches, so the limit of the ledger's buffer is raised to hold it."
  (when (and undo-outer-limit (> (* 2 size) undo-outer-limit))
    (setq-local undo-outer-limit (* 4 size))))

(defun mivo--replace-lines (new from)
  "Make the buffer's text that of buffer NEW, line by line, from FROM on.
The text before FROM is the same in both.
Only what differs within each line is changed, in one pass over the
lines, so the time grows with them.  Point and markers stay with the text
around them, and a point at the end of an entry that gains a column stays
before it."
  (let ((text (with-current-buffer new (buffer-string)))
        (new-start nil)
        (done nil))
    (save-excursion
      (goto-char from)
      (forward-line 0)
      (setq new-start (point))
      (while (not done)
        (when quit-flag
          (setq quit-flag nil)
          (signal 'quit nil))
        ;; Positions in NEW are one more than offsets in TEXT.
        (let* ((new-end (1+ (or (string-search "\n" text (1- new-start)) (length text))))
               (end (mivo--replace-line (point) (line-end-position) new text new-start new-end))
               (new-last (> new-end (length text)))
               (last (= end (point-max))))
          (cond
           ((and new-last last) (setq done t))
           (new-last (delete-region end (point-max)) (setq done t))
           (last (goto-char end)
                 (insert-buffer-substring new new-end (1+ (length text)))
                 (setq done t))
           (t (goto-char (1+ end))
              (setq new-start (1+ new-end)))))))))

(defun mivo--replace-line (start end new text new-start new-end)
  "Make the text from START to END that of NEW from NEW-START to NEW-END.
NEW is a buffer and TEXT its text.  Only the part between what the two
have in common at each end changes.  Return where the line ends now."
  (let ((same (compare-buffer-substrings nil start end new new-start new-end)))
    (if (= same 0)
        end
      (let* ((prefix (1- (abs same)))
             (room (- (min (- end start) (- new-end new-start)) prefix))
             (suffix 0))
        (while (and (< suffix room)
                    (eq (char-before (- end suffix)) (aref text (- new-end 2 suffix))))
          (setq suffix (1+ suffix)))
        (goto-char (+ start prefix))
        (delete-region (point) (- end suffix))
        (insert-buffer-substring new (+ new-start prefix) (- new-end suffix))
        (+ (point) suffix)))))

(defun mivo--show-failure (text)
  "Show mivo's message TEXT, and the line it names through `next-error'."
  (message "mivo: %s" text)
  (when (string-match "amount out of range on line \\([0-9]+\\)\\." text)
    (setq mivo--error-line (string-to-number (match-string 1 text)))
    (setq-local next-error-function #'mivo--next-error)
    (setq next-error-last-buffer (current-buffer))))

(defvar-local mivo--after-save nil
  "What the update before the save has to say.
It is (t . REPORT) or (error . MESSAGE).")

(defvar mivo--unseen nil
  "The failures on save of the command under way, as (NAME . MESSAGE).")

(defvar mivo--saves 0
  "How many files the command under way has saved.")

(defun mivo--asked-save-p ()
  "Non-nil when the save under way is one a command asked for.
A save made from a timer (`auto-save-visited-mode' and the like) or by a
program running outside any command is not: it comes unasked, while the
user may be typing, so the text is saved as it is."
  (and this-command t))

(defun mivo--before-save ()
  "Update the buffer before it is saved when `mivo-update-on-save' is on.
Only a save a command asked for is updated (`mivo--asked-save-p').
Nothing here stops the save.  What there is to say is said after the save
\(`mivo--after-save'), as the save's own message would cover it."
  (setq mivo--after-save
        (when mivo-update-on-save
          (let ((result (condition-case failure
                            (if (mivo--asked-save-p)
                                (mivo--update nil)
                              '(unasked))
                          (error (cons 'error (error-message-string failure)))
                          (quit (cons 'error mivo--interrupted)))))
            (if (equal result (cons 'error mivo--interrupted))
                (cons 'error (format "the update was interrupted; %s is written without its update"
                                     (buffer-name)))
              result)))))

(defun mivo--write ()
  "Save the ledger through a new file beside it, as mivo's own update does.
This is the buffer's `write-contents-functions': it returns non-nil when
it has saved the buffer, nil to leave a file it does not handle (a remote
one, one in a folder it cannot write, one it may not write) to Emacs's
own save.  The new text is written to a new file beside the file a link
leads to, flushed to the disk, given the file's owner, group, extended
attributes, ACL and mode, and renamed over it: the link stays a link and
a quit, a kill or a power cut leaves the old file or the new one.  A file
of several names, or one whose owner or attributes a new file cannot get,
is written through itself once its whole new text is safe beside it; a
quit cannot stop that write, and a kill during it leaves the new text in
the file beside it, named \".FILE.mivo-...\"."
  (let* ((target (and buffer-file-name (file-truename buffer-file-name)))
         (folder (and target (file-name-directory target)))
         (attributes (and target (file-attributes target 'integer))))
    (when (and target
               (not (file-remote-p target))
               (file-writable-p folder)
               (or (null attributes)
                   (and (null (file-attribute-type attributes)) (file-writable-p target))))
      (vc-before-save)
      (or buffer-backed-up
          ;; A backup made by renaming would leave no file under the ledger's name for a
          ;; moment, and break its links.
          (let ((backup-by-copying t))
            (backup-buffer)))
      (let ((coding-system-for-write (or save-buffer-coding-system coding-system-for-write)))
        (mivo--write-beside target attributes))
      (when buffer-file-coding-system-explicit
        (setcar buffer-file-coding-system-explicit last-coding-system-used))
      t)))

(defun mivo--write-beside (target attributes)
  "Write the buffer to TARGET through a new file beside it.
ATTRIBUTES are TARGET's, nil for a new file.  See `mivo--write'."
  (let ((old-modtime (visited-file-modtime))
        (modified (buffer-modified-p))
        (write-region-inhibit-fsync nil)
        (temporary nil)
        (through nil)
        (done nil))
    (unwind-protect
        (progn
          ;; Made and named at once, so that a quit cannot come between them and leave it.
          (let ((inhibit-quit t))
            (setq temporary (make-temp-file
                             (expand-file-name (concat "." (file-name-nondirectory target) ".mivo-")
                                               (file-name-directory target)))))
          (setq through (and attributes
                             (if (and (> (file-attribute-link-number attributes) 1)
                                      (not break-hardlink-on-save))
                                 t
                               (not (mivo--give-owner temporary attributes)))))
          (clear-visited-file-modtime)
          (if through
              ;; Written twice, so the first write neither visits nor says anything.
              (write-region nil nil temporary nil 'quietly buffer-file-truename)
            (write-region nil nil temporary nil buffer-file-name buffer-file-truename))
          (let ((inhibit-quit t))
            (when (and attributes (not through))
              (setq through (not (mivo--give-modes temporary target attributes))))
            (cond
             (through
              (write-region nil nil target nil buffer-file-name buffer-file-truename)
              (delete-file temporary))
             (t
              (unless attributes
                (set-file-modes temporary (logand #o666 (default-file-modes))))
              (rename-file temporary target t)))
            (setq done t)
            ;; The save is made: a C-g typed during its last step is not left to quit
            ;; the save's own ending.
            (setq quit-flag nil)))
      (unless done
        (let ((inhibit-quit t))
          (set-visited-file-modtime old-modtime)
          (set-buffer-modified-p modified)
          (when (and temporary (file-exists-p temporary))
            (delete-file temporary)))))))

(defun mivo--give-owner (file attributes)
  "Give FILE, new and empty, the owner and group in ATTRIBUTES, the ledger's.
Return non-nil when FILE has them.  The ledger's extended attributes
\(user ones, security labels) are copied too, by GNU cp where it runs."
  (let ((uid (file-attribute-user-id attributes))
        (gid (file-attribute-group-id attributes))
        (source (file-truename buffer-file-name)))
    (let ((own (file-attributes file 'integer)))
      (unless (and (eql uid (file-attribute-user-id own))
                   (eql gid (file-attribute-group-id own)))
        (ignore-errors
          (call-process "chown" nil nil nil
                        (if (eql uid (file-attribute-user-id own))
                            (format ":%d" gid)
                          (format "%d:%d" uid gid))
                        "--" (file-local-name file)))))
    (ignore-errors
      (call-process "cp" nil nil nil "--attributes-only" "--preserve=xattr" "--"
                    (file-local-name source) (file-local-name file)))
    (let ((own (file-attributes file 'integer)))
      (and (eql uid (file-attribute-user-id own))
           (eql gid (file-attribute-group-id own))))))

(defun mivo--give-modes (file target attributes)
  "Give FILE the ACL, security label and mode of TARGET.
Return non-nil when FILE has them and the owner and group in ATTRIBUTES,
TARGET's."
  (let ((extended (file-extended-attributes target))
        (modes (file-modes target)))
    (ignore-errors (set-file-extended-attributes file extended))
    (ignore-errors (set-file-modes file modes))
    (let ((own (file-attributes file 'integer)))
      (and (eql (file-modes file) modes)
           (equal (file-acl file) (file-acl target))
           (eql (file-attribute-user-id attributes) (file-attribute-user-id own))
           (eql (file-attribute-group-id attributes) (file-attribute-group-id own))))))

(defun mivo--after-save ()
  "Show what the update before the save had to say.
A failure is kept until the command is done (`mivo--report-unseen') or
Emacs is left (`mivo--confirm-leaving')."
  (let ((result mivo--after-save))
    (setq mivo--after-save nil)
    (when result
      (unless (eq (null mivo--unupdated) (eq (car result) t))
        (force-mode-line-update))
      (when (and (eq (car result) 'unasked) (not mivo--unupdated))
        (message "mivo: %s was saved without its update (no command asked for the save); %s updates it"
                 (buffer-name) (substitute-command-keys "\\[mivo-save-buffer]")))
      (setq mivo--unupdated (not (eq (car result) t))))
    (cond ((memq (car result) '(nil unasked)))
          ((eq (car result) 'error)
           (mivo--show-failure (cdr result))
           (push (cons (buffer-name) (car (split-string (cdr result) "\n")))
                 mivo--unseen)
           (add-hook 'post-command-hook #'mivo--report-unseen))
          (t (message "%s" (cdr result))))))

(defun mivo--count-save ()
  "Count a save, of any file, for `mivo--report-unseen'."
  (setq mivo--saves (1+ mivo--saves))
  (add-hook 'post-command-hook #'mivo--report-unseen))

(defun mivo--unseen-text ()
  "The failures on save not yet seen, as one text."
  (let ((failures (reverse mivo--unseen)))
    (if (cdr failures)
        (format "%d ledgers were saved without their update:\n%s" (length failures)
                (mapconcat (lambda (failure) (format "  %s: %s" (car failure) (cdr failure)))
                           failures "\n"))
      (format "%s was saved without its update: %s" (caar failures) (cdar failures)))))

(defun mivo--report-unseen ()
  "List the failures on save again once a command that saved several files is done.
The messages of the other saves have covered them."
  (remove-hook 'post-command-hook #'mivo--report-unseen)
  (when (and mivo--unseen (> mivo--saves 1))
    (message "mivo: %s" (mivo--unseen-text)))
  (setq mivo--unseen nil mivo--saves 0))

(defun mivo--confirm-leaving ()
  "Before Emacs exits, ask whether to leave when a failure on save was not seen.
Return non-nil to go on exiting."
  (or (null mivo--unseen)
      (prog1 (yes-or-no-p
              (format "mivo: %s\nExit anyway? " (mivo--unseen-text)))
        (setq mivo--unseen nil mivo--saves 0))))

(provide 'mivo)

;;; mivo.el ends here
