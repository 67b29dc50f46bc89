" A ledger: entries marked by " +" or " -" before a digit (the first "+" wins, else the first
" "-"), reset lines holding "=", stars, and the balance column from the first bar that has
" white space before it.

if exists('b:current_syntax')
  finish
endif

syntax match mivoStar /\*/

" The entries are matched by what stands before them rather than from the line's start, so
" that a star before them (an item of its own) does not hide them.
" The first adding entry before the column, on a line without "=".
syntax match mivoAdd /\%(^\%(\%(\s|\|\s+\d\)\@![^=]\)\{-} \)\@<=+\d\+\%(\.\d\d\)\=\ze[^=]*$/
" The first subtracting entry, on a line without "=" and without an adding entry. The
" backtracking engine (\%#=1): the automaton Vim picks by default ends the match after the
" first digit.
syntax match mivoSubtract /\%#=1\%(^\%(\%(\s|\|\s[-+]\d\)\@![^=]\)\{-} \)\@<=-\d\+\%(\.\d\d\)\=\%(\%(\%(\s|\)\@!.\)\{-} +\d\)\@!\ze[^=]*$/

syntax match mivoColumn /\s\zs|.*$/ contains=mivoNegative
syntax match mivoNegative /-\d\+\.\d\d/ contained

syntax match mivoReset /^.*=.*$/ contains=mivoResetAmount
syntax match mivoResetAmount /=\zs\s*[-+]\=\d\+\.\d\d/ contained

highlight default link mivoStar Special
highlight default link mivoAdd Number
highlight default link mivoSubtract Identifier
highlight default link mivoColumn Comment
highlight default link mivoNegative WarningMsg
highlight default link mivoReset PreProc
highlight default link mivoResetAmount Number

let b:current_syntax = 'mivo'
