" A ledger is told by a modeline (vim: filetype=mivo) or by a name the user lists in
" g:mivo_file_patterns, such as ['*/checkbook.txt', '*.ledger']; never by '.txt' alone. A name
" the user lists wins over what the name alone would make it (text, or another ledger format).
function! s:is_ledger(name) abort
  let path = fnamemodify(a:name, ':p')
  for pattern in get(g:, 'mivo_file_patterns', [])
    if path =~# glob2regpat(pattern) || fnamemodify(path, ':t') =~# glob2regpat(pattern)
      return 1
    endif
  endfor
  return 0
endfunction

autocmd BufNewFile,BufRead * if s:is_ledger(expand('<amatch>')) | set filetype=mivo | endif
