" A ledger's lines run past the window more often than not: the balance column sits far right.
if exists('b:did_ftplugin')
  finish
endif
let b:did_ftplugin = 1

setlocal nowrap textwidth=0 formatoptions-=t
let b:undo_ftplugin = 'setlocal wrap< textwidth< formatoptions<'
