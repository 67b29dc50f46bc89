;;; mivo-lsp-test.el --- ERT tests of mivo-lsp.el with the real eglot and mivo-lsp  -*- lexical-binding: t; -*-

;; MIVO_PROGRAM_UNDER_TEST names the mivo program; the mivo-lsp beside it is the one started.
;; Batch Emacs is never idle, so the idle timers of eglot, Flymake and ElDoc are run by hand
;; where a user would pause.

;;; Code:

(require 'ert)
(require 'cl-lib)
(require 'package)
(package-initialize)
(require 'eglot)
(require 'mivo)
(require 'mivo-lsp)

(setq mivo-program (getenv "MIVO_PROGRAM_UNDER_TEST"))
;; As in an interactive session, so that a region can be active.
(transient-mark-mode 1)

(defun mivo-lsp-test--wait (what predicate)
  "Wait up to 20 seconds for PREDICATE, else fail saying WHAT is missing."
  (let ((end (+ (float-time) 20)))
    (while (and (not (funcall predicate)) (< (float-time) end))
      (accept-process-output nil 0.02))
    (or (funcall predicate) (ert-fail (format "no %s" what)))))

(defun mivo-lsp-test--pause ()
  "End the command and run the idle timers, as a pause in the typing would."
  (run-hooks 'post-command-hook)
  (dolist (timer (copy-sequence timer-idle-list))
    (timer-event-handler timer)))

(defun mivo-lsp-test--command-done ()
  "Run what Emacs runs after a command."
  (run-hooks 'post-command-hook))

(defmacro mivo-lsp-test--with-ledger (text &rest body)
  "Visit a ledger holding TEXT in `mivo-mode' and run BODY there, then let it go."
  (declare (indent 1))
  `(let* ((folder (make-temp-file "mivo-lsp-test-" t))
          (file (expand-file-name "checkbook.txt" folder))
          (buffer nil))
     (unwind-protect
         (progn
           (with-temp-file file (insert ,text))
           (setq buffer (find-file file))
           (with-current-buffer buffer
             (mivo-mode)
             (mivo-lsp-test--command-done)
             ,@body))
       (when (buffer-live-p buffer)
         (with-current-buffer buffer
           (when (eglot-current-server)
             (let ((inhibit-message t)) (eglot-shutdown (eglot-current-server))))
           (set-buffer-modified-p nil))
         (kill-buffer buffer))
       (delete-directory folder t))))

(defun mivo-lsp-test--connected ()
  "Wait until eglot manages the buffer and the first diagnostics came."
  (mivo-lsp-test--wait "server" (lambda () (eglot-current-server)))
  (mivo-lsp-test--wait "first diagnostics"
                       (lambda () (mivo-lsp-test--pause) (flymake-diagnostics))))

(defun mivo-lsp-test--line (n)
  "The text of line N."
  (save-excursion
    (goto-char (point-min))
    (forward-line (1- n))
    (buffer-substring-no-properties (point) (line-end-position))))

(defconst mivo-lsp-test--ledger
  "=10.00\n  11/01 pay +5.00   |  99.00\n  11/02 rent -3.00\n  11/03 *{101} shop -1.00\n"
  "A ledger with a stale balance column, entries cleared and not.")

(ert-deftest mivo-lsp-test-diagnostic-as-one-types ()
  "An amount made out of range by typing is an error at once, and goes when undone."
  (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
    (mivo-lsp-test--connected)
    (should-not (cl-find 'eglot-error (flymake-diagnostics) :key #'flymake-diagnostic-type))
    (goto-char (point-min))
    (forward-line 2)
    (search-forward "-3")
    (insert "99999999999999999999")
    (mivo-lsp-test--wait "error"
                         (lambda ()
                           (mivo-lsp-test--pause)
                           (cl-find 'eglot-error (flymake-diagnostics)
                                    :key #'flymake-diagnostic-type)))
    (let ((error (cl-find 'eglot-error (flymake-diagnostics) :key #'flymake-diagnostic-type)))
      (should (= 3 (line-number-at-pos (flymake-diagnostic-beg error))))
      (should (string-match-p "out of range" (flymake-diagnostic-text error))))
    (delete-region (- (point) 20) (point))
    (mivo-lsp-test--wait "error gone"
                         (lambda ()
                           (mivo-lsp-test--pause)
                           (not (cl-find 'eglot-error (flymake-diagnostics)
                                         :key #'flymake-diagnostic-type))))))

(ert-deftest mivo-lsp-test-balance-at-point ()
  "Moving to a line shows its amount, the balance after it and the cleared balance."
  (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
    (mivo-lsp-test--connected)
    (let* ((shown nil)
           (eldoc-message-function (lambda (format &rest args)
                                     (when format (push (apply #'format format args) shown)))))
      (dolist (case '((2 "amount 5.00; balance after it 15.00; cleared (starred) balance 10.00")
                      (3 "amount -3.00; balance after it 12.00; cleared (starred) balance 10.00")
                      (4 "amount -1.00; balance after it 11.00; cleared (starred) balance 9.00")))
        (goto-char (point-min))
        (forward-line (1- (car case)))
        ;; As after a command that moves point, which ElDoc waits for.
        (setq this-command nil last-command 'next-line)
        (mivo-lsp-test--wait (cadr case)
                             (lambda ()
                               (mivo-lsp-test--pause)
                               (member (cadr case) shown))))
      (setq last-command nil))))

(ert-deftest mivo-lsp-test-mark-cleared ()
  "The star goes after the date of each entry of the line or the region, and comes off."
  (dolist (case '((mivo-mark-cleared (2 2) ((2 "  11/01 *pay +5.00   |  99.00")
                                           (3 "  11/02 rent -3.00")))
                  (mivo-mark-cleared (2 4) ((2 "  11/01 *pay +5.00   |  99.00")
                                           (3 "  11/02 *rent -3.00")
                                           (4 "  11/03 *{101} shop -1.00")))
                  (mivo-mark-not-cleared (4 4) ((4 "  11/03 {101} shop -1.00")))
                  (mivo-mark-not-cleared (1 3) ((4 "  11/03 *{101} shop -1.00")))))
    (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
      (mivo-lsp-test--connected)
      (pcase-let ((`(,command (,first ,last) ,expected) case))
        (goto-char (point-min))
        (forward-line (1- first))
        (when (/= first last)
          (push-mark (point) t t)
          (forward-line (1+ (- last first))))
        (let ((inhibit-message t)) (call-interactively command))
        (dolist (line expected)
          (should (equal (list case (mivo-lsp-test--line (car line)))
                         (list case (cadr line)))))))))

(ert-deftest mivo-lsp-test-reconcile ()
  "A statement's balance, with and without its last line, against the cleared entries."
  (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
    (mivo-lsp-test--connected)
    (dolist (case '(("9.00" "" "0.00" "lines 2, 3")
                    ("12.00" "2" "2.00" "line 2")
                    (" 9.00 " "3" "-1.00" "lines 2, 3")))
      (let* ((answers (list (nth 0 case) (nth 1 case)))
             (shown nil)
             (answer (cl-letf (((symbol-function 'read-string)
                                (lambda (&rest _) (pop answers)))
                               ((symbol-function 'message)
                                (lambda (format &rest args)
                                  (push (apply #'format format args) shown))))
                       (call-interactively #'mivo-reconcile))))
        (should (equal (list case (plist-get answer :difference)) (list case (nth 2 case))))
        (should (cl-find-if (lambda (m) (string-match-p
                                         (concat "difference " (regexp-quote (nth 2 case))
                                                 "; not cleared: " (nth 3 case) "\\'")
                                         m))
                            shown))))
    ;; Typing the star of an entry the statement holds is what closes the difference.
    (goto-char (point-min))
    (forward-line 1)
    (let ((inhibit-message t)) (mivo-reconcile "15.00"))
    (let ((inhibit-message t)) (mivo-mark-cleared (point) (point)))
    (should (equal "0.00" (plist-get (let ((inhibit-message t)) (mivo-reconcile "15.00" 2))
                                     :difference)))))

(ert-deftest mivo-lsp-test-enable-off-starts-nothing ()
  "With `mivo-lsp-enable' nil no server starts; with it on, one does."
  (dolist (enable '(nil t))
    (let ((mivo-lsp-enable enable)
          (before (length (process-list))))
      (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
        (accept-process-output nil 0.2)
        (should (equal (list enable (and (eglot-current-server) t)) (list enable enable)))
        (should (equal (list enable (> (length (process-list)) before))
                       (list enable enable)))))))

(ert-deftest mivo-lsp-test-missing-server ()
  "Without mivo-lsp one message says so, once, and the update works as before."
  (let ((mivo-lsp-program "mivo-lsp-not-here")
        (mivo-lsp--missing-said nil)
        (shown nil))
    (cl-letf (((symbol-function 'message)
               (lambda (format &rest args)
                 (when format (push (apply #'format format args) shown)))))
      (dotimes (_ 2)
        (mivo-lsp-test--with-ledger mivo-lsp-test--ledger
          (should-not (eglot-current-server))
          (should (mivo-update))
          (should (string-match-p "\\`  11/02 rent -3\\.00 +|    12\\.00\\'"
                                  (mivo-lsp-test--line 3))))))
    (should (= 1 (cl-count-if (lambda (m) (string-match-p "mivo-lsp-not-here is not found" m))
                              shown)))))

;;; mivo-lsp-test.el ends here
