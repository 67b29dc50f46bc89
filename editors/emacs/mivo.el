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
;; before it is saved; a failure never stops the save.  A ledger is told
;; by its name (add it to `auto-mode-alist') or by a first line such as
;; "-*- mode: mivo -*-".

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
A failure shows mivo's message and never stops the save."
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

(defconst mivo--before-column "\\(?:[^=\n[:space:]]\\|[[:space:]][^|=\n]\\)*?"
  "Text before the balance column of a line that holds no \"=\".")

(defconst mivo-font-lock-keywords
  `(("^.*=.*$" (0 'mivo-reset))
    ("[[:space:]]\\(|.*\\)$" (1 'mivo-column)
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
  (setq-local truncate-lines t)
  (add-hook 'before-save-hook #'mivo--before-save nil t))

(define-key mivo-mode-map (kbd "C-c C-c") #'mivo-update)

(defvar-local mivo--error-line nil
  "The line of the last amount mivo found out of range, for `next-error'.")

(defun mivo--next-error (&optional _count reset)
  "Go to the line of the amount mivo last found out of range.
This is the buffer's `next-error-function'; with one line to show, RESET
and the count change nothing."
  (ignore reset)
  (when mivo--error-line
    (goto-char (point-min))
    (forward-line (1- mivo--error-line))))

(defun mivo--coding-system ()
  "The coding system the buffer's file is written in, with LF line ends.
mivo reads LF and CR LF alike, so only the bytes of the text matter."
  (coding-system-change-eol-conversion
   (or buffer-file-coding-system 'utf-8) 'unix))

(defun mivo--run (flags)
  "Give the buffer's text to mivo, started with FLAGS.
The result is (TEXT . REPORT), or (error . MESSAGE) when mivo fails."
  (let* ((coding (mivo--coding-system))
         (folder (make-temp-file "mivo-" t))
         (source (current-buffer))
         (program (executable-find mivo-program)))
    (unwind-protect
        (if (not program)
            (cons 'error (format "%s cannot be run (mivo-program)" mivo-program))
          (let ((coding-system-for-write coding)
                (write-region-inhibit-fsync t))
            (with-temp-buffer
              (insert-buffer-substring source)
              (write-region nil nil (expand-file-name "in.txt" folder) nil 'silent)))
          (with-temp-buffer
            (let* ((default-directory (file-name-as-directory folder))
                   (error-file (expand-file-name "err.txt" folder))
                   ;; Relative names, as a name that begins with "/" would be a switch;
                   ;; the report first, so that a "/" switch does not make "-b" a name.
                   (status (apply #'call-process program nil (list t error-file) nil
                                  (append '("-b") flags '("in.txt" "out.txt"))))
                   (report (string-trim-right (buffer-string))))
              (if (not (eql status 0))
                  (let ((message (with-temp-buffer
                                   (insert-file-contents error-file)
                                   (buffer-string))))
                    (cons 'error (cond ((not (string-empty-p message)) message)
                                       ((not (string-empty-p report))
                                        (replace-regexp-in-string "\r" "" report))
                                       (t (format "mivo ended with %s" status)))))
                (erase-buffer)
                (let ((coding-system-for-read
                       (coding-system-change-eol-conversion coding 'dos)))
                  (insert-file-contents (expand-file-name "out.txt" folder)))
                (cons (buffer-string) report)))))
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
  (let ((result (mivo--run (or switches mivo-switches))))
    (if (eq (car result) 'error)
        (progn (mivo--show-failure (cdr result)) nil)
      (let ((text (car result)))
        (unless (string= text (buffer-substring-no-properties (point-min) (point-max)))
          (let ((new (generate-new-buffer " *mivo*" t)))
            (unwind-protect
                (progn
                  (with-current-buffer new (insert text))
                  (undo-boundary)
                  (replace-buffer-contents new))
              (kill-buffer new)))))
      (setq buffer-file-coding-system
            (coding-system-change-eol-conversion (mivo--coding-system) 'dos))
      (setq mivo--error-line nil)
      (message "%s" (replace-regexp-in-string "\r" "" (cdr result)))
      t)))

(defun mivo--show-failure (text)
  "Show mivo's message TEXT, and the line it names through `next-error'."
  (message "mivo: %s" text)
  (when (string-match "amount out of range on line \\([0-9]+\\)\\." text)
    (setq mivo--error-line (string-to-number (match-string 1 text)))
    (setq-local next-error-function #'mivo--next-error)
    (setq next-error-last-buffer (current-buffer))))

(defun mivo--before-save ()
  "Update the buffer before it is saved when `mivo-update-on-save' is on.
Nothing here stops the save."
  (when mivo-update-on-save
    (condition-case failure
        (mivo-update)
      (error (mivo--show-failure (error-message-string failure))))))

(provide 'mivo)

;;; mivo.el ends here
