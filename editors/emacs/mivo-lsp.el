;;; mivo-lsp.el --- Balances and checks as one types, through mivo-lsp  -*- lexical-binding: t; -*-

;; Copyright (c) 2026 the mivo developers

;; Author: the mivo developers
;; Version: 1.1.0
;; Package-Requires: ((emacs "28.1"))
;; Keywords: tools, convenience
;; SPDX-License-Identifier: MIT

;; This file is not part of GNU Emacs.

;;; Commentary:

;; mivo-lsp, the language server that comes beside mivo, reads a ledger
;; as it is typed.  When eglot is installed (it comes with Emacs 29; for
;; Emacs 28 install it from GNU ELPA, or Debian's elpa-eglot) and
;; mivo-lsp is found (`mivo-lsp-program', by default beside
;; `mivo-program', then on `exec-path'), `mivo-mode' starts it for every
;; ledger visiting a file, with nothing else to set up.  One then gets:
;;
;; - checks as one types, through Flymake: an amount out of range at the
;;   amount, and a note at the first balance column an update would
;;   change;
;; - the balance at point in the echo area (through ElDoc): the line's
;;   amount, the balance after it and the cleared (starred) balance;
;; - C-c C-s (`mivo-mark-cleared') and C-c C-d
;;   (`mivo-mark-not-cleared'), which put the
;;   star after the date of the entry on the line, or of each entry of
;;   the region, or take it away from there;
;; - C-c C-r (`mivo-reconcile'), which asks for a
;;   statement's ending balance and, optionally, its last line, and
;;   says the cleared balance there, the difference and the entries not
;;   cleared; once the difference is zero after a change, the server
;;   says the ledger is reconciled.  `mivo-reconcile-end' ends it.
;;
;; The update stays mivo's own (C-c C-c, `mivo-update-on-save'):
;; nothing here goes through the server's formatting.
;;
;; To turn it off, set `mivo-lsp-enable' to nil: `mivo-mode' then
;; starts no server (eglot can still be started by hand with M-x eglot,
;; as `mivo-mode' stays in `eglot-server-programs').  When mivo-lsp is
;; not found, everything else works as before and a message says so once.

;;; Code:

(require 'subr-x)

(defvar mivo-program)
(defvar mivo-switches)
(defvar mivo-mode-map)
(defvar eglot-server-programs)
(declare-function eglot-ensure "eglot" ())
(declare-function eglot-current-server "eglot" ())
(declare-function eglot-managed-p "eglot" ())
(declare-function eglot-code-actions "eglot" (beg &optional end action-kind interactive))
(declare-function eglot-execute-command "eglot" (server command arguments))
(declare-function eglot--apply-workspace-edit "eglot" (wedit &optional confirm))
(declare-function eglot--signal-textDocument/didChange "eglot" ())
(declare-function eglot--TextDocumentIdentifier "eglot" ())

(defgroup mivo-lsp nil
  "The language server mivo-lsp in `mivo-mode', through eglot."
  :group 'mivo
  :prefix "mivo-lsp-")

(defcustom mivo-lsp-enable t
  "When non-nil, `mivo-mode' starts mivo-lsp through eglot for a ledger.
This needs eglot and the mivo-lsp program (`mivo-lsp-program').  When
nil, no server is started, and nothing is said of one missing."
  :type 'boolean
  :safe #'booleanp)

(defcustom mivo-lsp-program nil
  "The mivo-lsp program: a name looked up in variable `exec-path', or a file.
When nil, the mivo-lsp in the folder of `mivo-program' is taken, else
the one found in variable `exec-path'."
  :type '(choice (const :tag "Beside mivo, then in exec-path" nil) string)
  :risky t)

(defcustom mivo-lsp-delay 0.1
  "Seconds of idle time after a change before the ledger is checked again.
It stands for `eglot-send-changes-idle-time' and
`flymake-no-changes-timeout' in ledgers, whose defaults of half a
second would make each check lag behind the typing."
  :type 'number)

(defun mivo-lsp--program ()
  "The full file name of the mivo-lsp program, or nil when there is none."
  (if mivo-lsp-program
      (executable-find mivo-lsp-program)
    (let* ((mivo (and (boundp 'mivo-program) mivo-program
                      (executable-find mivo-program)))
           (beside (and mivo (expand-file-name
                              (concat "mivo-lsp" (file-name-extension mivo t))
                              (file-name-directory mivo)))))
      (if (and beside (file-executable-p beside) (not (file-directory-p beside)))
          beside
        (executable-find "mivo-lsp")))))

(defun mivo-lsp--contact (&optional _interactive)
  "Return how eglot is to start mivo-lsp, given `mivo-switches'."
  (let ((program (mivo-lsp--program)))
    (unless program
      (user-error "%s" (mivo-lsp--missing-text)))
    (list program :initializationOptions
          (list :switches (vconcat (and (boundp 'mivo-switches) mivo-switches))))))

(defun mivo-lsp--missing-text ()
  "What is said when mivo-lsp is not found."
  (format (concat "mivo: %s is not found, so the ledger gets no balances or checks as one "
                  "types; it comes beside mivo in mivo's releases and packages "
                  "(or set `mivo-lsp-program'; `mivo-lsp-enable' nil stops this message)")
          (or mivo-lsp-program "mivo-lsp")))

(defvar mivo-lsp--missing-said nil
  "Non-nil once the message of a missing mivo-lsp has been shown.")

(defun mivo-lsp--eglot-available-p ()
  "Return non-nil when eglot is loaded or can be."
  (or (featurep 'eglot) (fboundp 'eglot-ensure) (locate-library "eglot")))

(defun mivo-lsp--register ()
  "Put `mivo-mode' in `eglot-server-programs', with mivo-lsp."
  (unless (assq 'mivo-mode eglot-server-programs)
    (push (cons 'mivo-mode #'mivo-lsp--contact) eglot-server-programs)))

(with-eval-after-load 'eglot (mivo-lsp--register))

;;;###autoload
(defun mivo-lsp-setup ()
  "Start mivo-lsp through eglot for the ledger, when `mivo-lsp-enable' is on.
`mivo-mode' calls this.  Without eglot nothing is done; without
mivo-lsp a message tells so, once an Emacs session."
  (when (and mivo-lsp-enable buffer-file-name (mivo-lsp--eglot-available-p))
    (if (not (mivo-lsp--program))
        (unless mivo-lsp--missing-said
          (setq mivo-lsp--missing-said t)
          (message "%s" (mivo-lsp--missing-text)))
      (require 'eglot)
      (setq-local eglot-send-changes-idle-time mivo-lsp-delay)
      (setq-local flymake-no-changes-timeout mivo-lsp-delay)
      (eglot-ensure))))

(defun mivo-lsp--server ()
  "Return the buffer's mivo-lsp connection, or signal why there is none."
  (or (and (fboundp 'eglot-current-server) (eglot-managed-p) (eglot-current-server))
      (user-error (if mivo-lsp-enable
                      "mivo: no mivo-lsp runs for this buffer (M-x eglot starts it)"
                    "mivo: no mivo-lsp runs for this buffer (`mivo-lsp-enable' is nil)"))))

(defun mivo-lsp--lines ()
  "Return the region's first and last line, or point's line twice, as positions.
A region that ends at the beginning of a line does not take that line."
  (if (use-region-p)
      (let ((beg (region-beginning)) (end (region-end)))
        (save-excursion
          (goto-char end)
          (when (and (bolp) (> end beg)) (setq end (1- end))))
        (list beg end))
    (list (line-beginning-position) (line-beginning-position))))

(defun mivo-lsp--mark (title beg end)
  "Apply the server's code action TITLE to the lines from BEG to END."
  (mivo-lsp--server)
  (eglot--signal-textDocument/didChange)
  (let* ((actions (eglot-code-actions (save-excursion (goto-char beg) (line-beginning-position))
                                      (save-excursion (goto-char end) (line-beginning-position))))
         (action (seq-find (lambda (a) (equal (plist-get a :title) title)) actions)))
    (if (not action)
        (message "mivo: no entry here is to %s" (downcase title))
      (eglot--apply-workspace-edit (plist-get action :edit))
      (message "mivo: %s" title))))

;;;###autoload
(defun mivo-mark-cleared (beg end)
  "Mark the entry on the line, or each entry from BEG to END, cleared.
The star goes after the line's date.  Interactively BEG and END are
the region's, when it is active, else point's line."
  (interactive (mivo-lsp--lines))
  (mivo-lsp--mark "Mark cleared" beg end))

;;;###autoload
(defun mivo-mark-not-cleared (beg end)
  "Unmark the entry on the line, or each entry from BEG to END, as cleared.
The star after the date is taken away.
A star elsewhere in a description stays.  Interactively BEG and END
are the region's, when it is active, else point's line."
  (interactive (mivo-lsp--lines))
  (mivo-lsp--mark "Mark not cleared" beg end))

(defun mivo-lsp--read-line ()
  "Read the statement's last line, a line number, or nil for the whole ledger."
  (let ((text (string-trim (read-string "Statement's last line (RET: the whole ledger): "))))
    (cond ((string-empty-p text) nil)
          ((string-match-p "\\`[0-9]+\\'" text) (string-to-number text))
          (t (user-error "mivo: %s is no line number" text)))))

;;;###autoload
(defun mivo-reconcile (balance &optional line)
  "Reconcile the ledger against a statement whose ending balance is BALANCE.
BALANCE is text such as \"1234.56\".  LINE, when given, is the line
number (from 1) of the statement's last entry; else the whole ledger
is taken.  Show the cleared balance there, the difference and the
entries not cleared; return the server's answer, a plist."
  (interactive (list (read-string "Statement's ending balance: ") (mivo-lsp--read-line)))
  (let ((server (mivo-lsp--server)))
    (eglot--signal-textDocument/didChange)
    (let* ((uri (plist-get (eglot--TextDocumentIdentifier) :uri))
           (answer (eglot-execute-command
                    server 'mivo.reconcile
                    (vconcat (list uri (string-trim balance)) (and line (list (1- line))))))
           (uncleared (append (plist-get answer :uncleared) nil)))
      (message "mivo: cleared %s; statement %s; difference %s; %s"
               (plist-get answer :cleared) (plist-get answer :statement)
               (plist-get answer :difference)
               (if uncleared
                   (format "not cleared: line%s %s%s" (if (cdr uncleared) "s" "")
                           (mapconcat (lambda (n) (number-to-string (1+ n)))
                                      (seq-take uncleared 10) ", ")
                           (if (nthcdr 10 uncleared) ", ..." ""))
                 "every entry cleared"))
      answer)))

(defun mivo-reconcile-end ()
  "End the reconciliation under way."
  (interactive)
  (let ((server (mivo-lsp--server)))
    (eglot-execute-command server 'mivo.reconcileEnd
                           (vector (plist-get (eglot--TextDocumentIdentifier) :uri)))
    (message "mivo: the reconciliation is ended")))

(with-eval-after-load 'mivo
  (define-key mivo-mode-map (kbd "C-c C-r") #'mivo-reconcile)
  (define-key mivo-mode-map (kbd "C-c C-s") #'mivo-mark-cleared)
  (define-key mivo-mode-map (kbd "C-c C-d") #'mivo-mark-not-cleared))

(provide 'mivo-lsp)

;;; mivo-lsp.el ends here
