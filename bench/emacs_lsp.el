;;; emacs_lsp.el --- Times a keystroke to its diagnostic in mivo-mode with eglot and mivo-lsp  -*- lexical-binding: t -*-

;; A ledger of LINES lines (its columns brought up to date by mivo) is opened in mivo-mode,
;; which starts mivo-lsp through eglot; then a digit is typed into the first amount (every
;; later column goes stale, which the server says as a note) and taken away again (the note
;; goes), each timed until Flymake holds the answer, five times each. Batch Emacs is never
;; idle, so the idle timers are run at once after each keystroke: a user waits
;; `mivo-lsp-delay' (0.1 s) more, the pause after which eglot sends the change.
;;   MIVO=build/mivo LINES=200000 emacs --batch -L editors/emacs -l bench/emacs_lsp.el </dev/null

(require 'package)
(package-initialize)
(require 'eglot)
(require 'mivo)
(require 'mivo-lsp)


(setq mivo-program (expand-file-name (getenv "MIVO")))
;; Batch Emacs has no jit-lock: highlighting would take the whole buffer at once.
(global-font-lock-mode -1)
(setq large-file-warning-threshold nil)

(defun bench--pause ()
  (run-hooks 'post-command-hook)
  (dolist (timer (copy-sequence timer-idle-list)) (timer-event-handler timer)))

(defun bench--until (predicate)
  (let ((end (+ (float-time) 60)))
    (while (and (not (funcall predicate)) (< (float-time) end))
      (accept-process-output nil 0.001))
    (or (funcall predicate) (error "Timed out"))))

(defun bench--median (list)
  (nth (/ (length list) 2) (sort list #'<)))

(let* ((lines (string-to-number (getenv "LINES")))
       (folder (make-temp-file "mivo-bench-" t))
       (file (expand-file-name "checkbook.txt" folder))
       (appear nil) (gone nil))
  (with-temp-file file
    (insert "          =1000.00\n")
    (dotimes (i (1- lines))
      (let ((n (1+ i)))
        (insert (format "  12/%02d/26 *{0}item %-24d %s%d.%02d\n" (1+ (% n 28)) n
                        (if (= 0 (% n 10)) "+" "-") (% n 997) (% n 100))))))
  (let ((default-directory folder)) (call-process mivo-program nil nil nil "checkbook.txt" "checkbook.txt"))
  (find-file file)
  (mivo-mode)
  (bench--pause)
  (bench--until (lambda () (eglot-current-server)))
  (let ((start (float-time)))
    (bench--until (lambda () (bench--pause) (and (not eglot--recent-changes)
                                                  (null (flymake-diagnostics))
                                                  (> (float-time) (+ start 1))))))
  (goto-char (point-min))
  (forward-line 1)
  (search-forward " -")
  (dotimes (_ 5)
    (let ((start (float-time)))
      (insert "1")
      (bench--pause)
      (bench--until (lambda () (bench--pause) (flymake-diagnostics)))
      (push (- (float-time) start) appear))
    (let ((start (float-time)))
      (delete-char -1)
      (bench--pause)
      (bench--until (lambda () (bench--pause) (null (flymake-diagnostics))))
      (push (- (float-time) start) gone)))
  (princ (format "%d lines: keystroke to its diagnostic %.1f ms (median of 5, max %.1f), to the diagnostic gone %.1f ms (max %.1f); plus the idle delay of %.2f s\n"
                 lines (* 1000 (bench--median appear)) (* 1000 (apply #'max appear))
                 (* 1000 (bench--median gone)) (* 1000 (apply #'max gone)) mivo-lsp-delay))
  (set-buffer-modified-p nil)
  (let ((inhibit-message t)) (eglot-shutdown (eglot-current-server)))
  (delete-directory folder t))
