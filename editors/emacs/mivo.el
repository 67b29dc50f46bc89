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
;; before a save you ask for (not one `auto-save-visited-mode' makes); a
;; failure never stops the save.  An update is made whole or not at all:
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
  ;; Filling or wrapping turned on for text by the user would break entries in two; the
  ;; text modes' own hook runs after this body, so they are turned off from this mode's.
  (add-hook 'mivo-mode-hook #'mivo--no-wrapping -90 t)
  (add-hook 'before-save-hook #'mivo--before-save nil t)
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
        (when position
          (save-excursion
            (goto-char position)
            (format "%s: line %d, column %d holds \"%c\", which %s cannot hold; nothing was changed"
                    name (line-number-at-pos) (1+ (current-column)) (char-after)
                    (coding-system-base coding))))))))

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
error while the lines are replaced takes back what was done.  The undo
list must keep the way back meanwhile: garbage collection would cut the
steps before a change as big as a ledger's."
  (let ((new (generate-new-buffer " *mivo*" t))
        (group (prepare-change-group))
        (coding buffer-file-coding-system)
        (undo-limit most-positive-fixnum)
        (undo-strong-limit most-positive-fixnum)
        (undo-outer-limit nil)
        (done nil))
    (unwind-protect
        (progn
          (with-current-buffer new (insert text))
          (undo-boundary)
          (activate-change-group group)
          (mivo--replace-lines new)
          (setq buffer-file-coding-system
                (coding-system-change-eol-conversion (mivo--coding-system) 'dos))
          (setq done t))
      (let ((inhibit-quit t))
        (if done
            (accept-change-group group)
          (cancel-change-group group)
          (setq buffer-file-coding-system coding))
        (kill-buffer new)))))

(defun mivo--replace-lines (new)
  "Make the buffer's text that of buffer NEW, line by line.
Only what differs within each line is changed, in one pass over the
lines, so the time grows with them.  Point and markers stay with the text
around them, and a point at the end of an entry that gains a column stays
before it."
  (let ((text (with-current-buffer new (buffer-string)))
        (new-start 1)
        (done nil))
    (save-excursion
      (goto-char (point-min))
      (while (not done)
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
\(`mivo--after-save'), as the save's own message would cover it.
A ledger of one name is saved through a new file put in its place
\(`file-precious-flag'): a quit while the file is written would leave it
cut short.  A ledger of several names is written in place, to keep them."
  (setq-local file-precious-flag
              (or (default-value 'file-precious-flag)
                  (eql 1 (file-attribute-link-number (file-attributes buffer-file-name)))))
  (setq mivo--after-save
        (when (and mivo-update-on-save (mivo--asked-save-p))
          (let ((result (condition-case failure
                            (mivo--update nil)
                          (error (cons 'error (error-message-string failure)))
                          (quit (cons 'error mivo--interrupted)))))
            (if (equal result (cons 'error mivo--interrupted))
                (cons 'error (format "the update was interrupted; %s is written without its update"
                                     (buffer-name)))
              result)))))

(defun mivo--after-save ()
  "Show what the update before the save had to say.
A failure is kept until the command is done (`mivo--report-unseen') or
Emacs is left (`mivo--confirm-leaving')."
  (let ((result mivo--after-save))
    (setq mivo--after-save nil)
    (cond ((null result))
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
