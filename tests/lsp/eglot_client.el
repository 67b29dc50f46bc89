;;; eglot_client.el --- Emacs's eglot with mivo-lsp, in batch, as a user has it  -*- lexical-binding: t -*-

;; The ledger opened in mivo-mode, eglot started on it, its diagnostics read, a hover asked
;; for, then the buffer formatted and saved. With MIVO_LSP, MIVO_EMACS_PACKAGE (the folder of
;; mivo.el), LEDGER and RESULT in the environment; RESULT gets one line per finding.
;;   emacs --batch -l eglot_client.el

(require 'package)
(package-initialize)
(require 'eglot)
(add-to-list 'load-path (getenv "MIVO_EMACS_PACKAGE"))
(require 'mivo)

(defvar mivo-test--found nil)
(defun mivo-test--say (format-string &rest args)
  (push (apply #'format format-string args) mivo-test--found))

(defun mivo-test--wait (what predicate)
  (let ((end (+ (float-time) 20)))
    (while (and (not (funcall predicate)) (< (float-time) end))
      (accept-process-output nil 0.05))
    (unless (funcall predicate) (error "No %s" what))))

(let ((status 0))
  (condition-case failure
      (progn
        (add-to-list 'eglot-server-programs `(mivo-mode ,(getenv "MIVO_LSP")))
        (find-file (getenv "LEDGER"))
        (mivo-mode)
        (call-interactively (function eglot))
        (mivo-test--wait "connection" (lambda () (eglot-current-server)))
        (mivo-test--wait "diagnostics" (lambda () (flymake-diagnostics)))
        (dolist (d (flymake-diagnostics))
          (mivo-test--say "diagnostic %d %s %s" (1- (line-number-at-pos (flymake-diagnostic-beg d)))
                          (flymake-diagnostic-type d) (flymake-diagnostic-text d)))
        (let ((hover (jsonrpc-request (eglot-current-server) :textDocument/hover
                                      (list :textDocument (eglot--TextDocumentIdentifier)
                                            :position (list :line 1 :character 0)))))
          (mivo-test--say "hover %s" (plist-get (plist-get hover :contents) :value)))
        (eglot-format-buffer)
        (save-buffer)
        (mivo-test--say "formatted")
        ;; The entry's star taken away by the code action, then a reconciliation.
        (let ((actions (jsonrpc-request (eglot-current-server) :textDocument/codeAction
                                        (list :textDocument (eglot--TextDocumentIdentifier)
                                              :range (list :start (list :line 1 :character 0)
                                                           :end (list :line 1 :character 0))
                                              :context (list :diagnostics [])))))
          (seq-doseq (action actions)
            (eglot--apply-workspace-edit (plist-get action :edit))
            (mivo-test--say "action %s: %s" (plist-get action :title)
                            (save-excursion (goto-char (point-min)) (forward-line 1)
                                            (buffer-substring (point) (+ (point) 11))))))
        ;; eglot sends a change when Emacs is idle; the command must see it.
        (eglot--signal-textDocument/didChange)
        (let ((reconciled (jsonrpc-request (eglot-current-server) :workspace/executeCommand
                                           (list :command "mivo.reconcile"
                                                 :arguments (vector (eglot--path-to-uri buffer-file-name) "10.00")))))
          (mivo-test--say "reconcile difference %s" (plist-get reconciled :difference))))
    (error (mivo-test--say "error %S" failure) (setq status 1)))
  (with-temp-file (getenv "RESULT")
    (insert (mapconcat #'identity (nreverse mivo-test--found) "\n") "\n"))
  (kill-emacs status))
