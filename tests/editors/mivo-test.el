;;; mivo-test.el --- Tests of mivo.el in Emacs  -*- lexical-binding: t; -*-

;;; Commentary:

;; Run by emacs_test.sh: emacs -Q --batch, MIVO_PROGRAM_UNDER_TEST naming the program.

;;; Code:

(require 'cl-lib)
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

(defun mivo-test-same (expected found)
  "Non-nil when FOUND is EXPECTED; else fail with their sizes and where they part.
A failure that printed a whole ledger would be slow to read."
  (or (equal expected found)
      (ert-fail (list 'sizes (length expected) (length found) 'first-difference
                      (let ((at (compare-strings expected nil nil found nil nil)))
                        (if (eq at t) nil (1- (abs at))))))))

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

(defmacro mivo-test-saying-wrote (&rest body)
  "Run BODY with the message a save gives, which batch Emacs leaves out."
  `(let ((wrote (lambda (_start _end _file &optional _append visit &rest _)
                  (when (or (eq visit t) (stringp visit)) (message "Wrote")))))
     (advice-add 'write-region :after wrote)
     (unwind-protect (progn ,@body)
       (advice-remove 'write-region wrote))))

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
                 ;; As in a command the user gave, which a save by itself is not.
                 (let ((this-command 'mivo-test-command))
                   (mivo-mode)
                   ,@body)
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
  (mivo-test-with-ledger (concat "=1.00\n" (apply #'concat (make-list 10 "ok -1.00\n"))
                                 "too much +99999999999999999999.00\n")
    (let ((before (buffer-string)))
      (should-not (mivo-update))
      (should (equal (buffer-string) before))
      (should-not (buffer-modified-p))
      (should (equal (mivo-test-last-message) "mivo: amount out of range on line 12."))
      (goto-char (point-min))
      (next-error)
      (should (= (line-number-at-pos) 12))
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
      (mivo-test-saying-wrote (save-buffer))
      (should-not (buffer-modified-p))
      (should (equal (decode-coding-string (mivo-test-bytes file) 'utf-8-dos) text))
      ;; Said after the save's own message, which would cover it; the balance too.
      (should (equal (mivo-test-last-message) "mivo: amount out of range on line 6.")))
    (goto-char (point-max))
    (forward-line -1)
    (delete-region (point) (point-max))
    (mivo-test-saying-wrote (save-buffer))
    (should (equal (mivo-test-last-message) "Balance is 39.48"))))

(ert-deftest mivo-refusals-lose-nothing ()
  ;; Each leaves the buffer as it was, says why with the file's name, and never stops a
  ;; save, which writes the buffer as it is.
  (dolist (case `(("caf\351 -1.00\n" latin-1 "5\u20ac tip -5.00\n"
                   "book.txt: line 2, column 2 holds \"\u20ac\", which iso-latin-1 cannot hold")
                  ("\203|\203C -1.00\n" japanese-shift-jis nil
                   "book.txt is written in japanese-shift-jis, which mivo cannot read")
                  ("\377\376a\0\n\0" utf-16le-with-signature nil
                   "book.txt is written in utf-16le-with-signature, which mivo cannot read")
                  ("a -1.00\n\032\nb -2.00\n" no-conversion "typed -3.00\n"
                   "book.txt has text after a Ctrl-Z on line 2; mivo reads no further")))
    (let ((coding-system-for-read (nth 1 case)))
      (mivo-test-with-ledger (nth 0 case)
        (goto-char (point-max))
        (when (nth 2 case) (insert (nth 2 case)))
        (let ((before (buffer-string)))
          (should-not (mivo-update))
          (should (equal (buffer-string) before))
          (should (string-prefix-p (concat "mivo: " (nth 3 case)) (mivo-test-last-message)))
          (unless (eq (nth 1 case) 'latin-1)
            (setq-local mivo-update-on-save t)
            (set-buffer-modified-p t)
            (save-buffer)
            (should (equal (buffer-string) before))
            (should (string-prefix-p (concat "mivo: " (nth 3 case))
                                     (mivo-test-last-message)))
            (should (equal (decode-coding-string (mivo-test-bytes file) (nth 1 case))
                           before))))))))

(ert-deftest mivo-update-takes-the-whole-buffer-and-keeps-narrowing-and-point ()
  (mivo-test-with-ledger mivo-test-ledger
    (goto-char (point-min))
    (forward-line 3)
    (let ((start (point)))
      (forward-line 2)
      (narrow-to-region start (point)))
    (goto-char (point-min))
    (end-of-line)
    (should (mivo-update))
    (should (string-match-p "\\`pay day \\+100\\.00 +|    39\\.48\na note\n\\'"
                            (buffer-substring-no-properties (point-min) (point-max))))
    ;; Point stays at the end of the entry, before its new column.
    (should (= (current-column) 15))
    (widen)
    (should (equal (buffer-string)
                   (decode-coding-string (mivo-test-expected mivo-test-ledger) 'utf-8-dos)))))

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
            "* lunch -3.00      |   -4.00\na  +5.00\nb -7.00\nc -8.00\nd -1.00 -2.00\n")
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
      (should (eq (funcall face-at 4 24) 'mivo-negative))
      (should (eq (funcall face-at 5 4) 'mivo-add))
      (should (eq (funcall face-at 6 3) 'mivo-subtract))
      ;; Only the amount, and only the column from its bar.
      (should-not (funcall face-at 3 1))
      (should-not (funcall face-at 5 1))
      (should-not (funcall face-at 4 19))
      ;; The subtracting entries of lines one after another, the first of each line only.
      (should (eq (funcall face-at 7 3) 'mivo-subtract))
      (should (eq (funcall face-at 8 3) 'mivo-subtract))
      (should-not (funcall face-at 8 9)))))

(ert-deftest mivo-mode-lines-are-never-wrapped ()
  (let ((text-mode-hook '(auto-fill-mode visual-line-mode)))
    (with-temp-buffer
      (mivo-mode)
      (should-not auto-fill-function)
      (should-not visual-line-mode)
      (should truncate-lines))))

(ert-deftest mivo-mode-is-autoloaded-by-the-file-mode-line ()
  (let* ((folder (make-temp-file "mivo-autoload-" t))
         (autoloads (expand-file-name "mivo-autoloads.el" folder))
         (ledger (expand-file-name "book.txt" folder)))
    (unwind-protect
        (progn
          (copy-file (locate-library "mivo.el") (file-name-as-directory folder))
          (make-directory-autoloads folder autoloads)
          (mivo-test-write-bytes ledger "-*- mode: mivo -*-\na -1.00\n")
          ;; A new Emacs that knows the package only by its autoloads.
          (with-temp-buffer
            (call-process (expand-file-name invocation-name invocation-directory) nil t nil
                          "-Q" "--batch" "-L" folder "-l" autoloads
                          "--eval" (format "(progn (find-file %S) (princ major-mode))" ledger))
            (should (string-suffix-p "mivo-mode" (buffer-string)))))
      (delete-directory folder t))))

(ert-deftest mivo-file-local-options-are-safe ()
  (should (safe-local-variable-p 'mivo-update-on-save t))
  (should (safe-local-variable-p 'mivo-switches '("-*")))
  (should-not (safe-local-variable-p 'mivo-switches "-*"))
  (should-not (safe-local-variable-p 'mivo-switches '("../../elsewhere.txt")))
  (should-not (safe-local-variable-p 'mivo-program "rm"))
  ;; Nor may a file name the program, even where the user once said yes.
  (should (risky-local-variable-p 'mivo-program)))

(ert-deftest mivo-update-keeps-the-users-own-undo-step ()
  (mivo-test-with-ledger mivo-test-ledger
    (buffer-enable-undo)
    (goto-char (point-max))
    (insert "typed +1.00\n")
    (should (mivo-update))
    (undo-boundary)
    (undo)
    (should (equal (buffer-string) (concat mivo-test-ledger "typed +1.00\n")))))

(ert-deftest mivo-lines-mivo-drops-or-ends-go-and-point-stays ()
  ;; A final Ctrl-Z line goes; a last line without its line end gains one.
  (dolist (bytes '("a +1.00\n\032\n" "a +1.00"))
    (mivo-test-with-ledger bytes
      (goto-char 4)
      (should (mivo-update))
      (should (equal (buffer-string) (decode-coding-string (mivo-test-expected bytes) 'utf-8-dos)))
      (should (= (point) 4)))))

(ert-deftest mivo-update-changes-a-column-in-its-middle ()
  ;; The old column "9.05" becomes "-1.50", whose ends only look alike ("5", and "0" one place
  ;; over), or "-1.05", which has ".05" in common with it.
  (dolist (case '(("=10.55\n" "a -1.50\n" "-1\\.50") ("=10.10\n" "a -1.05\n" "-1\\.05")))
    (let ((before (concat "=0\n" (substring (decode-coding-string
                                            (mivo-test-expected (concat (car case) (cadr case)))
                                            'utf-8-dos)
                                           (length (car case))))))
      (mivo-test-with-ledger before
        (should (string-match-p "| +9\\.05\n\\'" (buffer-string)))
        (should (mivo-update))
        (should (equal (buffer-string)
                       (decode-coding-string (mivo-test-expected before) 'utf-8-dos)))
        (should (string-match-p (concat "| +" (nth 2 case) "\n\\'") (buffer-string)))))))

(ert-deftest mivo-update-leaves-nothing-behind ()
  (mivo-test-with-ledger mivo-test-ledger
    (let ((temporary-file-directory (file-name-as-directory (make-temp-file "mivo-tmp-" t)))
          (buffers (buffer-list)))
      (unwind-protect
          (progn
            (should (mivo-update))
            (should-not (mivo-update '("-x")))
            (should-not (directory-files temporary-file-directory nil "\\`[^.]"))
            (should (equal (buffer-list) buffers)))
        (delete-directory temporary-file-directory t)))))

(ert-deftest mivo-failures-name-the-file-and-the-program ()
  (let* ((folder (make-temp-file "mivo-programs-" t))
         (killed (expand-file-name "killed" folder))
         (silent (expand-file-name "silent" folder)))
    (unwind-protect
        (progn
          (with-temp-file killed (insert "#!/bin/sh\nkill -9 $$\n"))
          (set-file-modes killed #o755)
          (with-temp-file silent (insert "#!/bin/sh\nexit 7\n"))
          (set-file-modes silent #o755)
          (dolist (case `((,killed "mivo was stopped (Killed)")
                          (,silent "mivo ended with status 7")
                          ("/nonexistent/mivo" "/nonexistent/mivo cannot be run (mivo-program)")))
            (mivo-test-with-ledger mivo-test-ledger
              (let ((mivo-program (car case)))
                (should-not (mivo-update))
                (should (equal (mivo-test-last-message) (concat "mivo: " (cadr case))))
                (should (equal (buffer-string) mivo-test-ledger))))))
      (delete-directory folder t)))
  ;; A buffer that visits no file is named as mivo is given it.
  (with-temp-buffer
    (insert "a -1.00\n\032\nb -2.00\n")
    (mivo-mode)
    (should-not (mivo-update))
    (should (string-prefix-p "mivo: ledger.txt has text after a Ctrl-Z on line 2"
                             (mivo-test-last-message)))))

(ert-deftest mivo-refuses-every-coding-that-puts-ascii-bytes-in-other-characters ()
  ;; Double-byte ones by any name, and those that do not keep ASCII as it is.
  (dolist (coding '(windows-936 iso-2022-jp-1978-irv chinese-hz utf-7))
    (with-temp-buffer
      (insert "a -1.00\n")
      (mivo-mode)
      (setq buffer-file-coding-system coding)
      (should-not (mivo-update))
      (should (string-match-p "which mivo cannot read" (mivo-test-last-message)))
      (should (equal (buffer-string) "a -1.00\n"))))
  ;; A buffer whose coding is still to be decided goes as UTF-8.
  (with-temp-buffer
    (insert "caf\u00e9 -1.00\n")
    (mivo-mode)
    (setq buffer-file-coding-system 'undecided)
    (should (mivo-update))
    (should (equal (buffer-string)
                   (decode-coding-string (mivo-test-expected "caf\303\251 -1.00\n") 'utf-8-dos)))))

(ert-deftest mivo-double-byte-ledgers-read-as-one-byte-are-refused ()
  ;; A Big5 or Shift JIS ledger that Emacs read in a one-byte coding: a lead byte followed by
  ;; a bar or a brace, each lead-byte range, is refused with the reason; asked, the user may
  ;; say the coding is right. Latin-1 with a byte beyond ASCII before a digit or a sign works.
  (dolist (case '(("a \245| rent -1.00\n" latin-1 "line 1 holds the bytes A5 7C")       ; Big5
                  ("=1.00\r\na \340| -1.00\r\n" iso-latin-1-dos "line 2 holds the bytes E0 7C") ; SJIS
                  ("a \225| -1.00\n" latin-1 "line 1 holds the bytes 95 7C")       ; SJIS
                  ("a \244{0} -1.00\n" windows-1252 "line 1 holds the bytes A4 7B") ; Big5
                  ("n\2605 caf\351-1.00 \351=\n" latin-1 nil)))
    (let ((coding-system-for-read (nth 1 case)))
      (mivo-test-with-ledger (car case)
        (let ((before (buffer-string)))
          (if (null (nth 2 case))
              (should (mivo-update))
            (should-not (mivo-update))
            (should (equal (buffer-string) before))
            (should (string-prefix-p (concat "mivo: book.txt: " (nth 2 case) ", one character in "
                                             "Big5 or Shift JIS")
                                     (mivo-test-last-message)))
            (let ((noninteractive nil) (asked nil))
              (cl-letf (((symbol-function 'y-or-n-p) (lambda (prompt) (setq asked prompt) t)))
                (should (mivo-update)))
              (should (string-suffix-p (format "Is it in %s? " (coding-system-base (nth 1 case)))
                                       asked)))
            (save-buffer)
            (should (equal (mivo-test-bytes file) (mivo-test-expected (car case))))))))))

(ert-deftest mivo-latin-1-buffer-holds-characters ()
  ;; Read back in the file's coding, not guessed: the second's bytes would pass for UTF-8.
  (dolist (case '(("caf\351 -1.00\n" "caf\u00e9 -1.00 ") ("\303\251 -1.00\n" "\u00c3\u00a9 -1.00 ")))
    (let ((coding-system-for-read 'latin-1))
      (mivo-test-with-ledger (car case)
        (should (mivo-update))
        (should (string-prefix-p (cadr case) (buffer-string)))))))

(ert-deftest mivo-next-error-goes-to-the-line-from-anywhere-until-mended ()
  (mivo-test-with-ledger "=1.00\nok -1.00\ntoo much +99999999999999999999.00\nok -1.00\n"
    (setq next-error-last-buffer nil)
    (should-not (mivo-update))
    (goto-char (point-max))
    ;; From another buffer, however many others could show errors.
    (let ((ledger (current-buffer))
          (decoy (generate-new-buffer "decoy")))
      (unwind-protect
          (progn
            (with-current-buffer decoy
              (setq-local next-error-function (lambda (&rest _) (error "The decoy's errors"))))
            (bury-buffer ledger)
            (with-temp-buffer (next-error))
            (should (= (with-current-buffer ledger (line-number-at-pos)) 3)))
        (kill-buffer decoy)))
    (goto-char (point-max))
    (next-error)
    (should (= (line-number-at-pos) 3))
    (goto-char (point-min))
    (forward-line 2)
    (delete-region (point) (line-end-position))
    (insert "mended +1.00")
    (should (mivo-update))
    (goto-char (point-max))
    (ignore-errors (next-error))
    (should (= (point) (point-max)))))

(ert-deftest mivo-update-with-a-prefix-reads-the-switches ()
  (mivo-test-with-ledger "* rent -10.00\n"
    (let ((mivo-switches '("-v40"))
          (current-prefix-arg '(4))
          (offered nil))
      (cl-letf (((symbol-function 'read-string)
                 (lambda (_prompt initial) (setq offered initial) "-* -v20")))
        (call-interactively #'mivo-update))
      (should (equal offered "-v40"))
      (should (equal (buffer-string) "* rent -10.00      |   -10.00\n")))))

(ert-deftest mivo-update-on-save-for-every-buffer-leaves-other-files-alone ()
  (let ((mivo-update-on-save t))
    (mivo-test-with-ledger mivo-test-ledger
      (let ((notes (expand-file-name "notes.txt" folder)))
        (mivo-test-write-bytes notes mivo-test-ledger)
        (with-current-buffer (find-file-noselect notes)
          (unwind-protect
              (progn (text-mode)
                     (set-buffer-modified-p t)
                     (save-buffer))
            (kill-buffer)))
        (should (equal (mivo-test-bytes notes) mivo-test-ledger))))))

(ert-deftest mivo-mode-keys-and-faces ()
  (should (eq (lookup-key mivo-mode-map (kbd "C-c C-c")) #'mivo-update))
  (dolist (case '((mivo-add font-lock-constant-face)
                  (mivo-subtract font-lock-variable-name-face)
                  (mivo-star font-lock-builtin-face)
                  (mivo-reset font-lock-preprocessor-face)
                  (mivo-column font-lock-comment-face)
                  (mivo-negative font-lock-warning-face)))
    (should (eq (face-attribute (car case) :inherit) (cadr case)))))

;; Quits the update after COUNT lines are replaced, collecting garbage first: with a change
;; as big as a ledger's, that cuts the undo steps of earlier commands.
(defmacro mivo-test-quitting-after (count &rest body)
  (declare (indent 1))
  `(let* ((lines 0)
          (quit (lambda (&rest _)
                  (when (= (setq lines (1+ lines)) ,count)
                    (garbage-collect)
                    (signal 'quit nil)))))
     (advice-add 'mivo--replace-line :before quit)
     (unwind-protect (progn ,@body)
       (advice-remove 'mivo--replace-line quit))))

(ert-deftest mivo-update-stopped-by-a-quit-leaves-the-buffer-whole ()
  (let ((ledger (apply #'concat "=1000.00\n"
                       (mapcar (lambda (i) (format "item %d on a long enough line -1.00\n" i))
                               (number-sequence 1 20000)))))
    (mivo-test-with-ledger ledger
      (buffer-enable-undo)
      ;; An earlier change, in a command of its own.
      (goto-char (point-min))
      (end-of-line)
      (insert "0")
      (undo-boundary)
      (let ((before (buffer-string))
            (coding buffer-file-coding-system))
        (mivo-test-quitting-after 15000
          (should-not (mivo-update)))
        (should (mivo-test-same before (buffer-string)))
        (should (eq buffer-file-coding-system coding))
        (should (equal (mivo-test-last-message)
                       "mivo: the update was interrupted; nothing was changed"))
        ;; On save: the text is saved as it is, and that is said after the save.
        (setq-local mivo-update-on-save t)
        (mivo-test-quitting-after 15000
          (mivo-test-saying-wrote (save-buffer)))
        (should (mivo-test-same before (buffer-string)))
        (should (mivo-test-same before (decode-coding-string (mivo-test-bytes file) 'utf-8)))
        (should (equal (mivo-test-last-message)
                       (concat "mivo: the update was interrupted; book.txt is written "
                               "without its update")))
        ;; The earlier change can still be undone.
        (should (member '(9 . 10) buffer-undo-list))))))

(ert-deftest mivo-update-on-save-leaves-a-save-by-itself-alone ()
  ;; auto-save-visited-mode saves from an idle timer, outside any command; batch Emacs is
  ;; never idle, so the timer's own function is run as the timer would run it.
  (mivo-test-with-ledger mivo-test-ledger
    (setq-local mivo-update-on-save t)
    (goto-char (point-max))
    (insert "typed +1.00\n")
    (let ((text (buffer-string)))
      (auto-save-visited-mode 1)
      (unwind-protect
          (let ((this-command nil))
            (apply (timer--function auto-save--timer) (timer--args auto-save--timer)))
        (auto-save-visited-mode -1))
      (should-not (buffer-modified-p))
      (should (equal (buffer-string) text))
      (should (equal (mivo-test-bytes file) text)))))

(ert-deftest mivo-a-save-without-its-update-leaves-the-ledger-marked ()
  ;; A save outside any command (an automatic one, or emacsclient --eval '(save-buffer)')
  ;; writes the text as it is and says so; the mode line then says the file is not updated,
  ;; and C-x C-s, with nothing changed since, saves the ledger again, updated.
  (mivo-test-with-ledger mivo-test-ledger
    (setq-local mivo-update-on-save t)
    (goto-char (point-max))
    (insert "typed +1.00\n")
    (let ((this-command nil))
      (save-buffer))
    (should (equal (mivo-test-bytes file) (concat mivo-test-ledger "typed +1.00\n")))
    (should-not (buffer-modified-p))
    (should (equal (mivo-test-last-message)
                   (concat "mivo: book.txt was saved without its update (no command asked for "
                           "the save); C-x C-s updates it")))
    ;; Batch Emacs formats no mode line, so its part is looked at as it stands.
    (should mivo--unupdated)
    (should (member '(mivo--unupdated ":not updated") mode-name))
    (let ((this-command (key-binding (kbd "C-x C-s"))))
      (call-interactively this-command))
    (should (equal (mivo-test-bytes file)
                   (mivo-test-expected (concat mivo-test-ledger "typed +1.00\n"))))
    (should-not mivo--unupdated)
    ;; Once updated, an unchanged ledger is not written again.
    (let ((inode (file-attribute-inode-number (file-attributes file)))
          (this-command (key-binding (kbd "C-x C-s"))))
      (call-interactively this-command)
      (should (eql inode (file-attribute-inode-number (file-attributes file)))))))

(ert-deftest mivo-failures-on-saving-several-are-listed-once-the-command-is-done ()
  (mivo-test-with-ledger "a +99999999999999999999.00\n"
    (let* ((bad (current-buffer))
           (other (expand-file-name "other.txt" folder))
           (good (expand-file-name "good.txt" folder))
           (mivo-update-on-save t)
           (buffers (mapcar (lambda (name)
                              (mivo-test-write-bytes name "a +99999999999999999999.00\n")
                              (with-current-buffer (find-file-noselect name)
                                (mivo-mode)
                                (current-buffer)))
                            (list other good))))
      (unwind-protect
          (progn
            (with-current-buffer (cadr buffers) (erase-buffer) (insert "b +1.00\n"))
            (dolist (buffer (cons bad buffers))
              (with-current-buffer buffer (set-buffer-modified-p t)))
            (setq mivo--unseen nil mivo--saves 0)
            (mivo-test-saying-wrote (save-some-buffers t))
            (should (string-match-p "Balance is 1.00" (mivo-test-last-message)))
            (run-hooks 'post-command-hook)
            (should (equal (with-current-buffer (messages-buffer)
                             (goto-char (point-max))
                             (forward-line -3)
                             (buffer-substring-no-properties (point) (point-max)))
                           (concat "mivo: 2 ledgers were saved without their update:\n"
                                   "  book.txt: amount out of range on line 1.\n"
                                   "  other.txt: amount out of range on line 1.\n")))
            ;; Said once: the next command has nothing to say.
            (message "later")
            (run-hooks 'post-command-hook)
            (should (equal (mivo-test-last-message) "later")))
        (dolist (buffer buffers)
          (with-current-buffer buffer (set-buffer-modified-p nil))
          (kill-buffer buffer))))))

(ert-deftest mivo-leaving-emacs-after-a-failed-update-on-save-is-asked ()
  (mivo-test-with-ledger "a +99999999999999999999.00\n"
    (setq-local mivo-update-on-save t)
    (setq mivo--unseen nil mivo--saves 0)
    (should (memq #'mivo--confirm-leaving kill-emacs-query-functions))
    (set-buffer-modified-p t)
    (save-buffer)
    (let ((asked nil))
      (cl-letf (((symbol-function 'yes-or-no-p) (lambda (prompt) (setq asked prompt) nil)))
        (should-not (run-hook-with-args-until-failure 'kill-emacs-query-functions))
        (should (equal asked (concat "mivo: book.txt was saved without its update: amount "
                                     "out of range on line 1.\nExit anyway? ")))
        ;; Asked once: the user knows.
        (setq asked nil)
        (should (run-hook-with-args-until-failure 'kill-emacs-query-functions))
        (should-not asked)))))

(ert-deftest mivo-next-error-reaches-a-line-outside-the-narrowing ()
  (mivo-test-with-ledger "=1.00\nok -1.00\ntoo much +99999999999999999999.00\nok -1.00\nok -1.00\n"
    (should-not (mivo-update))
    (goto-char (point-min))
    (forward-line 3)
    (narrow-to-region (point) (point-max))
    (next-error)
    (should (= (line-number-at-pos nil t) 3))
    (should (looking-at "too much"))
    ;; A narrowing that shows the line stays.
    (narrow-to-region (point-min) (point-max))
    (goto-char (point-min))
    (forward-line 1)
    (narrow-to-region (point) (point-max))
    (next-error)
    (should (= (line-number-at-pos nil t) 3))
    (should (buffer-narrowed-p))))

(ert-deftest mivo-every-double-byte-coding-is-refused ()
  ;; Each base that the double-byte list names, under the names Emacs gives it.
  (let ((tried 0))
    (dolist (coding '(japanese-shift-jis sjis cp932 japanese-cp932 big5 cp950 chinese-gbk gbk
                      cp936 gb18030 chinese-gb18030 cp949 korean-cp949 johab))
      (when (coding-system-p coding)
        (setq tried (1+ tried))
        (mivo-test-with-ledger "a +1.00\n"
          (setq buffer-file-coding-system coding)
          (should-not (mivo-update))
          (should (string-match-p "which mivo cannot read" (mivo-test-last-message)))
          (should (equal (buffer-string) "a +1.00\n")))))
    (should (>= tried 10))))

(ert-deftest mivo-mode-keeps-its-settings-to-the-buffer ()
  (mivo-test-with-ledger "=1.00\ntoo much +99999999999999999999.00\n"
    (should (local-variable-p 'truncate-lines))
    (should (local-variable-p 'font-lock-defaults))
    (should (memq #'mivo--after-save after-save-hook))
    (should-not (memq #'mivo--after-save (default-value 'after-save-hook)))
    (should-not (memq #'mivo--before-save (default-value 'before-save-hook)))
    (should-not (mivo-update))
    (should (local-variable-p 'next-error-function))
    (should (local-variable-p 'mivo--error-line))
    (with-temp-buffer
      (should-not mivo--error-line)
      (should-not (eq next-error-function #'mivo--next-error)))
    ;; A failure on save is listed once the command is done, not when the next one starts.
    (setq-local mivo-update-on-save t)
    (set-buffer-modified-p t)
    (save-buffer)
    (should (local-variable-p 'mivo--after-save))
    (should (memq #'mivo--report-unseen post-command-hook))
    (should-not (memq #'mivo--report-unseen pre-command-hook))
    (run-hooks 'post-command-hook)
    (setq mivo--unseen nil mivo--saves 0)))

(defun mivo-test-xattr (file)
  "The value of FILE's attribute user.mivo, or nil (Emacs reads none itself)."
  (with-temp-buffer
    (when (eql 0 (call-process "python3" nil t nil "-c"
                               "import os,sys; print(os.getxattr(sys.argv[1], 'user.mivo').decode())"
                               file))
      (string-trim (buffer-string)))))

(defconst mivo-test-acl "user::rw-\nuser:65534:r--\ngroup::r--\nmask::r--\nother::---\n"
  "An ACL that gives another user leave to read.")

(defun mivo-test-identity (file)
  "What `ls -l', getfacl and getfattr show of FILE but its size and times."
  (let ((attributes (file-attributes file 'integer)))
    (list (file-attribute-inode-number attributes) (file-attribute-link-number attributes)
          (file-attribute-user-id attributes) (file-attribute-group-id attributes)
          (file-modes file) (file-acl file) (mivo-test-xattr file))))

(ert-deftest mivo-a-save-keeps-the-ledgers-file-links-and-owner ()
  ;; Each ledger is visited by the name its case gives, changed and saved. The file it names
  ;; holds the new text, a link stays a link and a second name a second name, and owner,
  ;; group, mode, ACL and attribute are as they were.
  (let* ((root (eql 0 (user-uid)))
         (cases
          `((one-name "book.txt" nil)
            (symbolic-link "link.txt" nil)
            (hard-link "second.txt" ,(lambda (real link) (add-name-to-file real link)))
            (acl-and-attribute "book.txt"
                               ,(lambda (real _)
                                  (set-file-acl real mivo-test-acl)
                                  (call-process "python3" nil nil nil "-c"
                                                "import os,sys; os.setxattr(sys.argv[1], 'user.mivo', b'kept')"
                                                real)))
            ,@(when root
                `((another-users "book.txt"
                                 ,(lambda (real _)
                                    (call-process "chown" nil nil nil "65534:65534" real)
                                    (set-file-modes real #o640)))
                  ;; One whose owner a new file cannot get (chown fails, as for a user who
                  ;; is not root): it is written through the file itself.
                  (owner-not-given "book.txt"
                                   ,(lambda (real _)
                                      (call-process "chown" nil nil nil "65534:65534" real)
                                      (let ((bin (expand-file-name "bin" (file-name-directory real))))
                                        (make-directory bin)
                                        (with-temp-file (expand-file-name "chown" bin)
                                          (insert "#!/bin/sh\nexit 1\n"))
                                        (set-file-modes (expand-file-name "chown" bin) #o755)
                                        (setq exec-path (cons bin exec-path))))))))))
    (dolist (case cases)
      (let* ((folder (make-temp-file "mivo-save-" t))
             (real (expand-file-name "real/book.txt" folder))
             (visited (expand-file-name (nth 1 case) (file-name-directory real)))
             (exec-path exec-path)
             (make-backup-files t)
             (backup-enable-predicate #'always))
        (unwind-protect
            (progn
              (make-directory (file-name-directory real))
              (mivo-test-write-bytes real "a -1.00\n")
              (when (nth 2 case) (funcall (nth 2 case) real visited))
              (when (eq (car case) 'symbolic-link)
                (setq visited (expand-file-name "link.txt" folder))
                (make-symbolic-link real visited))
              (let ((before (mivo-test-identity real)))
                (with-current-buffer (find-file-noselect visited)
                  (unwind-protect
                      (let ((this-command 'save-buffer))
                        (mivo-mode)
                        (goto-char (point-max))
                        (insert "b -2.00\n")
                        (mivo-test-saying-wrote (save-buffer))
                        (should (equal (list (car case) (mivo-test-bytes real))
                                       (list (car case) "a -1.00\nb -2.00\n")))
                        (should-not (buffer-modified-p))
                        (should (verify-visited-file-modtime))
                        (should (string-prefix-p "Wrote" (mivo-test-last-message)))
                        (should (equal buffer-file-name visited))
                        (should (equal (mivo-test-bytes (make-backup-file-name (file-chase-links visited)))
                                       "a -1.00\n"))
                        (let ((after (mivo-test-identity real)))
                          (if (memq (car case) '(hard-link owner-not-given))
                              (should (equal (list (car case) after) (list (car case) before)))
                            ;; A new file, in all else the old one.
                            (should-not (eql (car after) (car before)))
                            (should (equal (list (car case) (cdr after))
                                           (list (car case) (cdr before))))))
                        (pcase (car case)
                          ('symbolic-link (should (file-symlink-p visited)))
                          ('hard-link (should (equal (mivo-test-bytes visited)
                                                     "a -1.00\nb -2.00\n")))
                          ('acl-and-attribute
                           (should (string-match-p "^user:[^:\n]+:r--$" (file-acl real)))
                           (should (or (not (executable-find "python3"))
                                       (equal (mivo-test-xattr real) "kept")))))
                        ;; Nothing is left beside it.
                        (should-not (directory-files (file-name-directory real) nil "mivo")))
                    (set-buffer-modified-p nil)
                    (kill-buffer)))))
          (delete-directory folder t))))))

(ert-deftest mivo-a-save-stopped-leaves-the-ledger-as-it-was ()
  ;; A quit or an error in the save, once the new text is written beside the ledger: the
  ;; ledger is as it was, nothing is left beside it, and the buffer is still to be saved.
  ;; Each at the rename, and a quit while the new file is given its attributes.
  (dolist (case '((rename-file quit) (rename-file file-error) (call-process quit)))
    (mivo-test-with-ledger "a -1.00\n"
      (let* ((before (mivo-test-identity file))
             (failure (cadr case))
             (stop (lambda (&rest _) (signal failure '("stopped")))))
        (goto-char (point-max))
        (insert "b -2.00\n")
        (advice-add (car case) :before stop)
        (unwind-protect
            ;; should-error takes no quit.
            (should (eq failure (condition-case stopped
                                    (progn (save-buffer) nil)
                                  ((quit file-error) (car stopped)))))
          (advice-remove (car case) stop))
        (should (equal (mivo-test-bytes file) "a -1.00\n"))
        (should (equal (mivo-test-identity file) before))
        (should (buffer-modified-p))
        (should (verify-visited-file-modtime))
        (should-not (directory-files folder nil "mivo"))
        (save-buffer)
        (should (equal (mivo-test-bytes file) "a -1.00\nb -2.00\n"))))))

(ert-deftest mivo-update-of-a-ledger-past-the-undo-limit-is-still-one-undo ()
  ;; Undo data of one command beyond undo-outer-limit is thrown away at the next garbage
  ;; collection, with every step before it; an update stays one step undo takes back.
  (let ((ledger (apply #'concat "=1000.00\n"
                       (mapcar (lambda (i) (format "item %d -1.00\n" i)) (number-sequence 1 2000)))))
    (mivo-test-with-ledger ledger
      (buffer-enable-undo)
      (setq-local undo-outer-limit 20000)
      (goto-char (point-max))
      (insert "typed -1.00\n")
      (undo-boundary)
      (should (mivo-update))
      (undo-boundary)
      (garbage-collect)
      (undo)
      (should (mivo-test-same (concat ledger "typed -1.00\n") (buffer-string)))
      ;; The step before it is still there.
      (undo-more 1)
      (should (mivo-test-same ledger (buffer-string))))))

(ert-deftest mivo-saving-a-failing-ledger-with-a-plain-file-says-the-failure-after ()
  ;; C-x s writes the two files; the failure, covered by the other file's message, is said
  ;; again once the command is done.
  (mivo-test-with-ledger "a +99999999999999999999.00\n"
    (let ((notes (expand-file-name "notes.txt" folder))
          (mivo-update-on-save t))
      (mivo-test-write-bytes notes "a note\n")
      (with-current-buffer (find-file-noselect notes)
        (unwind-protect
            (progn
              (text-mode)
              (insert "more ")
              (with-current-buffer (get-file-buffer file) (insert " "))
              (setq mivo--unseen nil mivo--saves 0)
              (mivo-test-saying-wrote (save-some-buffers t))
              (should (equal (mivo-test-bytes notes) "more a note\n"))
              (should (equal (mivo-test-bytes file) " a +99999999999999999999.00\n"))
              (run-hooks 'post-command-hook)
              (should (equal (mivo-test-last-message)
                             (concat "mivo: book.txt was saved without its update: amount "
                                     "out of range on line 1."))))
          (set-buffer-modified-p nil)
          (kill-buffer))))))

(ert-deftest mivo-next-error-keeps-a-narrowing-that-starts-on-its-line ()
  (mivo-test-with-ledger "=1.00\nok -1.00\ntoo much +99999999999999999999.00\nok -1.00\n"
    (should-not (mivo-update))
    (goto-char (point-min))
    (forward-line 2)
    (narrow-to-region (point) (point-max))
    (goto-char (point-max))
    (next-error)
    (should (buffer-narrowed-p))
    (should (= (line-number-at-pos nil t) 3))
    (should (looking-at "too much"))))

(ert-deftest mivo-test-planted-failure ()
  "A failure the run must see: were it not seen, this test would pass unexpectedly."
  :expected-result :failed
  (should (equal "planted caf\351" "")))

(provide 'mivo-test)

;;; mivo-test.el ends here
