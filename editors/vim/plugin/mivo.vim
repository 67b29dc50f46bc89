" mivo: balance columns for ledgers kept by hand, updated in the buffer.
" The work is in autoload/mivo.vim, loaded on first use.

if exists('g:loaded_mivo') || &compatible
  finish
endif
let g:loaded_mivo = 1

" :Mivo [switches] updates the current buffer, with one undo step.
command! -nargs=* -bar Mivo call mivo#update(<q-args>)

augroup mivo
  autocmd!
  " A ledger is updated just before it is written, when the user asked for it; a failure is
  " shown after the write's own message and never stops the write.
  autocmd BufWritePre * if &filetype ==# 'mivo' | call mivo#before_write() | endif
  autocmd BufWritePost * if exists('b:mivo_after_write') | call mivo#after_write() | endif
  autocmd FileType * if expand('<amatch>') ==# 'mivo' | call mivo#track(1)
        \ | elseif exists('b:mivo_safe_write') | call mivo#track(0) | endif
augroup END
