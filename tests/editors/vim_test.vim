" The Vim plugin in Vim or Neovim, headless: each Test_ function runs on a fresh buffer, and a
" failed assertion is written to $MIVO_RESULTS. Started by vim_test.sh.

set nocompatible
let s:scratch = $MIVO_SCRATCH
let s:program = $MIVO_PROGRAM_UNDER_TEST
let g:mivo_program = s:program
execute 'set runtimepath^=' . fnameescape($MIVO_PLUGIN)
execute 'set runtimepath+=' . fnameescape($MIVO_PLUGIN . '/after')
filetype plugin on
syntax on
runtime plugin/mivo.vim

let s:ledger = ['          =0',
      \ '  11/20/10 *{0}paper at staples                -32.58',
      \ '  11/20/10 *{0}tech mags @ b&n                 -27.94    |   9.99',
      \ 'pay day +100.00',
      \ 'a note']

" What mivo writes for `bytes` run over a file, as the file's bytes.
function! s:mivo_on_file(bytes, switches) abort
  let file = s:scratch . '/expected.txt'
  call writefile(a:bytes, file, 'b')
  call system('cd ' . shellescape(s:scratch) . ' && ' . shellescape(s:program) . ' '
        \ . a:switches . ' expected.txt expected.txt')
  call assert_equal(0, v:shell_error)
  return readfile(file, 'b')
endfunction

function! s:edit(name, lines, ...) abort
  let path = s:scratch . '/' . a:name
  call writefile(a:lines, path, 'b')
  execute 'silent edit! ' . (a:0 ? a:1 . ' ' : '') . fnameescape(path)
  setfiletype mivo
  return path
endfunction

function! Test_update_replaces_the_buffer_in_one_undo_step() abort
  let path = s:edit('book.txt', s:ledger + [''])
  call cursor(3, 7)
  let output = execute('Mivo -v58')
  let expected = s:mivo_on_file(s:ledger + [''], '-v58')
  call assert_equal(map(expected[:-2], 'substitute(v:val, "\r$", "", "")'), getline(1, '$'))
  call assert_equal('  11/20/10 *{0}paper at staples                -32.58    |   -32.58', getline(2))
  call assert_match('Balance is 39.48', output)
  call assert_equal([3, 7], [line('.'), col('.')])
  call assert_equal('dos', &fileformat)
  " The file is not touched until the buffer is written.
  call assert_equal(s:ledger + [''], readfile(path, 'b'))
  silent undo
  call assert_equal(s:ledger, getline(1, '$'))
  silent redo
  silent write
  call assert_equal(expected, readfile(path, 'b'))
endfunction

function! Test_switches_of_the_buffer() abort
  call s:edit('starred.txt', ['* rent -10.00', 'coffee -2.00', ''])
  let b:mivo_switches = '-* -v20'
  Mivo
  call assert_equal(['* rent -10.00      |   -10.00', 'coffee -2.00'], getline(1, '$'))
endfunction

function! Test_failure_leaves_the_buffer_and_marks_the_line() abort
  let lines = ['=1.00', 'ok -1.00', 'too much +99999999999999999999.00', '']
  call s:edit('big.txt', lines)
  set modified&
  let before = getline(1, '$')
  let output = execute('Mivo')
  call assert_equal(before, getline(1, '$'))
  call assert_false(&modified)
  call assert_match('amount out of range on line 3\.', output)
  let locations = getloclist(0)
  call assert_equal(1, len(locations))
  call assert_equal(3, locations[0].lnum)
  " Once mended, the next update clears the list.
  call setline(3, 'too much +9.00')
  Mivo
  call assert_equal([], getloclist(0))
  " A switch mivo refuses shows its usage text and changes nothing.
  let before = getline(1, '$')
  let output = execute('Mivo -x')
  call assert_match('mivo infile outfile', output)
  call assert_equal(before, getline(1, '$'))
endfunction

function! Test_update_on_save() abort
  let path = s:edit('saved.txt', s:ledger + [''])
  let b:mivo_update_on_save = 1
  silent write
  let expected = s:mivo_on_file(s:ledger + [''], '')
  call assert_equal(expected, readfile(path, 'b'))
  " A failure is shown and the buffer written as it is.
  call setline(4, 'pay day +99999999999999999999.00')
  let before = getline(1, '$')
  let output = execute('silent write')
  call assert_equal(map(copy(before), 'v:val . "\r"') + [''], readfile(path, 'b'))
  call assert_false(&modified)
  unlet b:mivo_update_on_save
endfunction

function! Test_update_on_save_is_off_by_default() abort
  let path = s:edit('plain.txt', s:ledger + [''])
  silent write
  call assert_equal(s:ledger + [''], readfile(path, 'b'))
endfunction

function! Test_non_ascii_ledgers_are_kept_byte_for_byte() abort
  " UTF-8, with a byte-order mark, and Latin-1: the columns are where mivo puts them in the
  " file's own bytes.
  for [name, bytes, option] in [
        \ ['utf8.txt', ["caf\xc3\xa9 cr\xc3\xa8me -3.50", "sal\xc3\xa4r +1200.00", ''], ''],
        \ ['bom.txt', ["\xef\xbb\xbf=10.00", "b\xc3\xbcro -2.00", ''], ''],
        \ ['latin1.txt', ["caf\xe9 cr\xe8me -3.50", "sal\xe4r +1200.00", ''], '++enc=latin1']]
    let path = s:edit(name, bytes, option)
    Mivo
    silent write
    call assert_equal(s:mivo_on_file(bytes, ''), readfile(path, 'b'), name)
  endfor
endfunction

function! Test_filetype_from_names_the_user_lists() abort
  let g:mivo_file_patterns = ['*.ledger', 'checkbook.txt']
  for [name, type] in [['a.ledger', 'mivo'], ['checkbook.txt', 'mivo'], ['notes.txt', 'text']]
    call writefile(['x'], s:scratch . '/' . name)
    execute 'silent edit! ' . fnameescape(s:scratch . '/' . name)
    call assert_equal(type, &filetype, name)
  endfor
endfunction

function! Test_highlighting() abort
  call s:edit('colours.txt', ['=12.00', 'rent -5.00 and -6.00', 'pay -1.00 then +2.00',
        \ '* lunch -3.00      |   -4.00', ''])
  " Columns are looked at from the first, as the screen draws them.
  let Group = {l, c -> map(range(1, c), 'synIDattr(synID(l, v:val, 1), "name")')[-1]}
  call assert_equal('mivoResetAmount', Group(1, 2))
  call assert_equal('mivoSubtract', Group(2, 6))
  call assert_notequal('mivoSubtract', Group(2, 16))
  call assert_notequal('mivoSubtract', Group(3, 5))
  call assert_equal('mivoAdd', Group(3, 16))
  call assert_equal('mivoStar', Group(4, 1))
  call assert_equal('mivoColumn', Group(4, 20))
  call assert_equal('mivoNegative', Group(4, 24))
endfunction

" Runs every Test_ function; the failures go to $MIVO_RESULTS, one a line.
let s:failures = []
for s:test in sort(map(split(execute('function /^Test_'), "\n"), 'matchstr(v:val, "Test_\\w*")'))
  let v:errors = []
  try
    execute 'call ' . s:test . '()'
  catch
    call add(v:errors, v:exception . ' at ' . v:throwpoint)
  endtry
  silent! %bwipeout!
  call extend(s:failures, map(copy(v:errors), 's:test . ": " . v:val'))
endfor
call writefile(s:failures + ['done'], $MIVO_RESULTS)
qall!
