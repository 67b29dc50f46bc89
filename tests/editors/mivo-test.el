;;; mivo-test.el --- Tests of mivo.el in Emacs  -*- lexical-binding: t; -*-

;;; Commentary:

;; Run by emacs_test.sh: emacs -Q --batch, MIVO_PROGRAM_UNDER_TEST naming the program.

;;; Code:

(require 'ert)
(require 'mivo)

(setq mivo-program (getenv "MIVO_PROGRAM_UNDER_TEST"))

(defconst mivo-test-ledger
  (concat "          =0\n"
          "  11/20/10 *{0}paper at staples                -32.58\n"
          "  11/20/10 *{0}tech mags @ b&n                 -27.94    |   9.99\n"
          "pay day +100.00\n"
          "a note\n"))

(defun mivo-test-last-message ()
  "The last message shown (the echo area is not kept in batch mode)."
  (with-current-buffer (messages-buffer)
    (goto-char (point-max))
    (forward-line -1)
    (buffer-substring-no-properties (point) (line-end-position))))

(defun mivo-test-bytes (file)
  "The bytes of FILE, as a unibyte string."
  (with-temp-buffer
    (set-buffer-multibyte nil)
    (insert-file-contents-literally file)
    (buffer-string)))

(defun mivo-test-write-bytes (file bytes)
  "Write the unibyte string BYTES to FILE as they are."
  (let ((coding-system-for-write 'no-conversion))
    (write-region bytes nil file nil 'silent)))

(defun mivo-test-expected (bytes &rest switches)
  "What mivo writes for BYTES run over a file with SWITCHES, as bytes."
  (let* ((folder (make-temp-file "mivo-expected-" t))
         (file (expand-file-name "expected.txt" folder)))
    (unwind-protect
        (progn
          (mivo-test-write-bytes file bytes)
          (let ((default-directory (file-name-as-directory folder)))
            (should (eql 0 (apply #'call-process mivo-program nil nil nil
                                  (append switches '("expected.txt" "expected.txt"))))))
          (mivo-test-bytes file))
      (delete-directory folder t))))

(defmacro mivo-test-with-ledger (bytes &rest body)
  "Visit a file holding BYTES in `mivo-mode', with `file' bound to its name; run BODY."
  (declare (indent 1))
  `(let* ((folder (make-temp-file "mivo-test-" t))
          (file (expand-file-name "book.txt" folder)))
     (unwind-protect
         (progn
           (mivo-test-write-bytes file ,bytes)
           (with-current-buffer (find-file-noselect file)
             (unwind-protect
                 (progn (mivo-mode) ,@body)
               (set-buffer-modified-p nil)
               (kill-buffer))))
       (delete-directory folder t))))

(ert-deftest mivo-update-is-one-undo-step ()
  (mivo-test-with-ledger mivo-test-ledger
    (buffer-enable-undo)
    (goto-char (point-min))
    (forward-line 2)
    (forward-char 6)
    (let ((expected (decode-coding-string
                     (mivo-test-expected mivo-test-ledger "-v58") 'utf-8-dos)))
      (undo-boundary)
      (should (mivo-update '("-v58")))
      (should (equal (buffer-string) expected))
      (should (string-match-p "-32.58    |   -32.58" (buffer-string)))
      (should (equal (mivo-test-last-message) "Balance is 39.48"))
      (should (equal (list (line-number-at-pos) (current-column)) '(3 6)))
      (should (eq (coding-system-eol-type buffer-file-coding-system) 1))
      ;; The file is not touched until the buffer is saved.
      (should (equal (mivo-test-bytes file) mivo-test-ledger))
      (undo-boundary)
      (undo)
      (should (equal (buffer-string) mivo-test-ledger))
      (should (mivo-update '("-v58")))
      (save-buffer)
      (should (equal (mivo-test-bytes file) (mivo-test-expected mivo-test-ledger "-v58"))))))

(ert-deftest mivo-update-takes-the-switches-option ()
  (mivo-test-with-ledger "* rent -10.00\ncoffee -2.00\n"
    (let ((mivo-switches '("-*" "-v20")))
      (call-interactively #'mivo-update))
    (should (equal (buffer-string) "* rent -10.00      |   -10.00\ncoffee -2.00\n"))))

(ert-deftest mivo-failure-leaves-the-buffer-and-shows-the-line ()
  (mivo-test-with-ledger "=1.00\nok -1.00\ntoo much +99999999999999999999.00\n"
    (let ((before (buffer-string)))
      (should-not (mivo-update))
      (should (equal (buffer-string) before))
      (should-not (buffer-modified-p))
      (should (equal (mivo-test-last-message) "mivo: amount out of range on line 3."))
      (goto-char (point-min))
      (next-error)
      (should (= (line-number-at-pos) 3))
      ;; A switch mivo refuses shows its usage text.
      (should-not (mivo-update '("-x")))
      (should (string-match-p "-b        emit the balance at the end!"
                              (mivo-test-last-message)))
      (should (equal (buffer-string) before)))))

(ert-deftest mivo-update-on-save ()
  (mivo-test-with-ledger mivo-test-ledger
    (setq-local mivo-update-on-save t)
    (set-buffer-modified-p t)
    (save-buffer)
    (should (equal (mivo-test-bytes file) (mivo-test-expected mivo-test-ledger)))
    ;; A failure is shown, and the buffer saved as it is.
    (goto-char (point-max))
    (insert "too much +99999999999999999999.00\n")
    (let ((text (buffer-string)))
      (save-buffer)
      (should-not (buffer-modified-p))
      (should (equal (decode-coding-string (mivo-test-bytes file) 'utf-8-dos) text)))))

(ert-deftest mivo-update-on-save-is-off-by-default ()
  (mivo-test-with-ledger mivo-test-ledger
    (set-buffer-modified-p t)
    (save-buffer)
    (should (equal (mivo-test-bytes file) mivo-test-ledger))))

(ert-deftest mivo-non-ascii-ledgers-are-kept-byte-for-byte ()
  ;; UTF-8, with a byte-order mark, and Latin-1: the columns stand where mivo puts them in
  ;; the file's own bytes.
  (dolist (case '(("caf\303\251 cr\303\250me -3.50\nsal\303\244r +1200.00\n" utf-8)
                  ("\357\273\277=10.00\nb\303\274ro -2.00\n" utf-8-with-signature)
                  ("caf\351 cr\350me -3.50\nsal\344r +1200.00\n" latin-1)))
    (let ((coding-system-for-read (cadr case)))
      (mivo-test-with-ledger (car case)
        (should (mivo-update))
        (save-buffer)
        (should (equal (mivo-test-bytes file) (mivo-test-expected (car case))))))))

(ert-deftest mivo-mode-highlights-what-mivo-reads ()
  (with-temp-buffer
    (insert "=12.00\nrent -5.00 and -6.00\npay -1.00 then +2.00\n"
            "* lunch -3.00      |   -4.00\n")
    (mivo-mode)
    (font-lock-ensure)
    (let ((face-at (lambda (line column)
                     (save-excursion
                       (goto-char (point-min))
                       (forward-line (1- line))
                       (get-text-property (+ (point) column -1) 'face)))))
      (should (eq (funcall face-at 1 2) 'mivo-reset))
      (should (eq (funcall face-at 2 6) 'mivo-subtract))
      (should-not (eq (funcall face-at 2 16) 'mivo-subtract))
      (should-not (eq (funcall face-at 3 5) 'mivo-subtract))
      (should (eq (funcall face-at 3 16) 'mivo-add))
      (should (eq (funcall face-at 4 1) 'mivo-star))
      (should (eq (funcall face-at 4 20) 'mivo-column))
      (should (eq (funcall face-at 4 24) 'mivo-negative)))))

(ert-deftest mivo-file-local-options-are-safe ()
  (should (safe-local-variable-p 'mivo-update-on-save t))
  (should (safe-local-variable-p 'mivo-switches '("-*")))
  (should-not (safe-local-variable-p 'mivo-switches "-*"))
  (should-not (safe-local-variable-p 'mivo-switches '("../../elsewhere.txt")))
  (should-not (safe-local-variable-p 'mivo-program "rm")))

(provide 'mivo-test)

;;; mivo-test.el ends here
