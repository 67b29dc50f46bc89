" The Vim plugin in Vim or Neovim, headless: each Test_ function runs on a fresh buffer, and a
" failed assertion is written to $MIVO_RESULTS. Started by vim_test.sh.

set nocompatible encoding=utf-8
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
  " Only the buffer's: a new buffer still gets the default.
  call assert_equal('unix', &g:fileformat)
  " The file is not touched until the buffer is written.
  call assert_equal(s:ledger + [''], readfile(path, 'b'))
  silent undo
  call assert_equal(s:ledger, getline(1, '$'))
  silent redo
  silent write
  call assert_equal(expected, readfile(path, 'b'))
endfunction

function! Test_switches() abort
  let expected = ['* rent -10.00      |   -10.00', 'coffee -2.00']
  for [set, command] in [['let b:mivo_switches = "-* -v20"', 'Mivo'],
        \ ['let g:mivo_switches = ["-*", "-v20"]', 'Mivo'], ['', 'Mivo /* /v20']]
    call s:edit('starred.txt', ['* rent -10.00', 'coffee -2.00', ''])
    execute set
    execute command
    call assert_equal(expected, getline(1, '$'), set . command)
    unlet! g:mivo_switches b:mivo_switches
  endfor
endfunction

function! Test_failure_leaves_the_buffer_and_marks_the_line() abort
  let lines = ['=1.00'] + repeat(['ok -1.00'], 10) + ['too much +99999999999999999999.00', '']
  call s:edit('big.txt', lines)
  set modified&
  let before = getline(1, '$')
  let output = execute('Mivo')
  call assert_equal(before, getline(1, '$'))
  call assert_false(&modified)
  call assert_match('amount out of range on line 12\.', output)
  let locations = getloclist(0)
  call assert_equal(1, len(locations))
  call assert_equal(12, locations[0].lnum)
  " Once mended, the next update clears the list.
  call setline(12, 'too much +9.00')
  Mivo
  call assert_equal([], getloclist(0))
  " A list of the user's own stays.
  call setloclist(0, [], ' ', {'title': 'notes',
        \ 'items': [{'bufnr': bufnr(''), 'lnum': 2, 'text': 'mine'}]})
  Mivo
  call assert_equal(['mine'], map(getloclist(0), 'v:val.text'))
  call setloclist(0, [], 'f')
  " A switch mivo refuses shows its usage text and changes nothing.
  let before = getline(1, '$')
  let output = execute('Mivo -x')
  call assert_match("\nmivo: mivo infile outfile .*\nTakes a file like\n", output)
  call assert_notmatch('\^@', output)
  call assert_equal(before, getline(1, '$'))
  " A failure at no line lists none.
  call assert_equal([], getloclist(0))
  " The list belongs to the window the update was asked in, where the buffer shows twice.
  call setline(12, 'too much +99999999999999999999.00')
  split
  wincmd j
  topleft new
  wincmd b
  Mivo
  " The windows: the new one, the ledger, the ledger again (this one).
  call assert_equal([3, 1, 0], [winnr(), len(getloclist(0)), len(getloclist(2))])
  only
  let before = getline(1, '$')
  " Nor may a buffer that cannot be changed be.
  setlocal nomodifiable
  call assert_match("^\nmivo: the buffer cannot be changed ('modifiable' is off)$", execute('Mivo'))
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
  " It is said after the write's own message, which would cover it.
  call assert_match('written\n.*mivo: amount out of range on line 4\.$', output)
  call setline(4, 'pay day +100.00')
  call assert_match('written\nBalance is 39.48$', execute('write'))
  unlet b:mivo_update_on_save
endfunction

function! Test_nothing_said_twice_or_late_on_save() abort
  let path = s:edit('late.txt', s:ledger + [''])
  " The plugin loaded again sets its autocommands once.
  unlet g:loaded_mivo
  runtime plugin/mivo.vim
  let b:mivo_update_on_save = 1
  call assert_equal(1, count(execute('write'), 'Balance is'))
  " Nothing is left to say for a later write: after a write that failed, or once the buffer
  " is no ledger.
  autocmd BufWritePre <buffer> throw 'refused'
  try
    silent write
  catch /refused/
  endtry
  autocmd! BufWritePre <buffer>
  let b:mivo_update_on_save = 0
  call assert_notmatch('Balance\|mivo', execute('write'))
  let b:mivo_update_on_save = 1
  silent write
  set filetype=text
  call assert_notmatch('Balance\|mivo', execute('write'))
endfunction

function! Test_read_only_file_is_warned_of_once_as_vim_does() abort
  call s:edit('readonly.txt', ['a +1.00', ''])
  setlocal readonly
  call assert_equal("\nW10: Warning: Changing a readonly file\nBalance is 1.00", execute('Mivo'))
  call assert_match('|     1.00$', getline(1))
  call assert_equal([1, 1, 0], [&readonly, &modified, &g:readonly])
endfunction

function! Test_an_update_that_changes_nothing_leaves_the_buffer_unmodified() abort
  call s:edit('done.txt', s:mivo_on_file(s:ledger + [''], ''))
  call assert_equal('dos', &fileformat)
  Mivo
  call assert_false(&modified)
endfunction

function! Test_lines_mivo_drops_at_a_final_ctrl_z_go_and_the_cursor_stays() abort
  let bytes = ['a +1.00', "\x1a", '']
  call s:edit('final.txt', bytes)
  call cursor(1, 5)
  Mivo
  call assert_equal(map(s:mivo_on_file(bytes, '')[:-2], 'substitute(v:val, "\r$", "", "")'),
        \ getline(1, '$'))
  call assert_equal([1, 5], [line('.'), col('.')])
  " Saved with its update, the lines it keeps.
  let path = s:edit('final-saved.txt', bytes)
  let b:mivo_update_on_save = 1
  silent write
  call assert_equal(s:mivo_on_file(bytes, ''), readfile(path, 'b'))
  " Nothing but a Ctrl-Z: mivo writes nothing, and the buffer is left one empty line.
  call s:edit('nothing.txt', ["\x1a", ''])
  call assert_match('Balance is 0.00', execute('Mivo'))
  call assert_equal([''], getline(1, '$'))
endfunction

function! Test_the_program_runs_in_a_private_folder_or_is_named_as_missing() abort
  let g:mivo_program = s:scratch . '/folder-mode'
  call writefile(['#!/bin/sh', 'stat -c "folder %a" . >&2', 'exit 1'], g:mivo_program)
  call setfperm(g:mivo_program, 'rwx------')
  try
    call s:edit('private.txt', ['a +1.00', ''])
    call assert_equal("\nmivo: folder 700", execute('Mivo'))
    let g:mivo_program = '/nonexistent/mivo'
    call assert_equal("\nmivo: /nonexistent/mivo cannot be run (g:mivo_program)", execute('Mivo'))
    call assert_equal(['a +1.00'], getline(1, '$'))
  finally
    let g:mivo_program = s:program
  endtry
endfunction

function! Test_update_on_save_never_stops_a_write_even_on_an_error_of_its_own() abort
  let path = s:edit('own.txt', ['a +1.00', ''])
  call setline(1, 'a +2.00')
  let b:mivo_update_on_save = 1
  let g:mivo_switches = {}
  try
    let output = execute('write')
    call assert_equal(['a +2.00', ''], readfile(path, 'b'))
    call assert_match('written\n.*mivo: .*E\d\+', output)
  finally
    unlet g:mivo_switches
  endtry
endfunction

function! Test_failure_on_saving_all_from_another_tab_page() abort
  let g:mivo_update_on_save = 1
  try
    call s:edit('tabbed.txt', ['a +99999999999999999999.00', ''])
    call setline(1, 'a +99999999999999999999.00 ')
    let ledger = win_getid()
    call setloclist(0, [])
    tabnew
    silent wall
    call assert_equal([1, 0], [len(getloclist(ledger)), len(getloclist(0))])
  finally
    unlet g:mivo_update_on_save
    tabonly
  endtry
endfunction

function! Test_update_on_save_for_every_buffer_leaves_other_files_alone() abort
  let g:mivo_update_on_save = 1
  try
    let path = s:scratch . '/notes.txt'
    call writefile(s:ledger + [''], path, 'b')
    execute 'silent edit! ' . fnameescape(path)
    silent write
    call assert_equal(s:ledger + [''], readfile(path, 'b'))
  finally
    unlet g:mivo_update_on_save
  endtry
endfunction

function! Test_failure_on_saving_all_is_listed_in_the_ledgers_window() abort
  let g:mivo_update_on_save = 1
  try
    call s:edit('bad.txt', ['a +99999999999999999999.00', ''])
    call setline(1, 'a +99999999999999999999.00 ')
    let bad = win_getid()
    split
    " One more failing, in no window: its list belongs to none.
    set hidden
    call s:edit('hidden.txt', ['a +99999999999999999999.00', ''])
    call setline(1, 'a +99999999999999999999.00 ')
    call s:edit('good.txt', ['a +1.00', ''])
    call setline(1, 'a +2.00')
    let good = win_getid()
    silent wall
    call assert_equal(1, len(getloclist(bad)))
    call assert_equal(bufnr('bad.txt'), getloclist(bad)[0].bufnr)
    call assert_equal([], getloclist(good))
    " Once the command is done, the failures the later writes covered are listed.
    call assert_equal("\nmivo: 2 ledgers were written without their update:"
          \ . "\n  bad.txt: amount out of range on line 1."
          \ . "\n  hidden.txt: amount out of range on line 1.",
          \ execute('call mivo#report_unseen()'))
    call assert_equal('', execute('call mivo#report_unseen()'))
    " The hidden ledger gets its list where it is shown.
    buffer hidden.txt
    call assert_equal([[bufnr('hidden.txt'), 1]], map(getloclist(0), '[v:val.bufnr, v:val.lnum]'))
    " Once: a list of the user's own made since stays when the ledger is shown again.
    call setloclist(0, [], ' ', {'title': 'notes',
          \ 'items': [{'bufnr': bufnr(''), 'lnum': 1, 'text': 'mine'}]})
    buffer good.txt
    buffer hidden.txt
    call assert_equal('notes', getloclist(0, {'title': 1}).title)
  finally
    unlet g:mivo_update_on_save
    set hidden&
    only
  endtry
endfunction

function! Test_a_failure_among_two_writes_is_said_again() abort
  " Two files written by one command, the other a ledger or plain text: the failure the
  " second write's message covered is listed once the command is done.
  let g:mivo_update_on_save = 1
  set hidden
  try
    for other in ['good.txt', 'notes.txt']
      call s:edit('bad.txt', ['a +99999999999999999999.00', ''])
      call setline(1, 'a +99999999999999999999.00 ')
      execute 'silent edit! ' . fnameescape(s:scratch . '/' . other)
      if other ==# 'good.txt'
        setfiletype mivo
      endif
      call setline(1, 'b -1.00')
      silent wall
      call assert_equal("\nmivo: bad.txt was written without its update: amount out of range "
            \ . 'on line 1.', execute('call mivo#report_unseen()'), other)
      silent! %bwipeout!
    endfor
  finally
    unlet g:mivo_update_on_save
    set hidden&
  endtry
endfunction

function! Test_an_up_to_date_binary_ledger_stays_unmodified() abort
  call s:edit('done-binary.txt', s:mivo_on_file(s:ledger + [''], ''), '++bin')
  Mivo
  call assert_false(&modified)
endfunction

function! Test_refusals_lose_nothing() abort
  " Each leaves the buffer as it was, says why with the user's file name, and never stops a
  " save, which writes the buffer as it is.
  let g:mivo_update_on_save = 1
  try
    for [name, bytes, option, change, message] in [
          \ ['latin1.txt', ["caf\xe9 -1.00", ''], '++enc=latin1', [2, "\t5\u20ac tip -5.00"],
          \  "latin1.txt: line 2, column 10 holds \"\u20ac\", which latin1 cannot hold"],
          \ ['sjis.txt', ["\x83|\x83C -1.00", ''], '++enc=sjis', [],
          \  'sjis.txt is written in sjis, which mivo cannot read'],
          \ ['guessed.txt', ['a +1.00', "\x83|\x83C -1.00", ''], '++enc=latin1', [],
          \  'guessed.txt: line 2 holds the byte 0x83, which no Latin-1 text holds'],
          \ ['utf16.txt', ["\xff\xfea\x00", ''], '++enc=utf-16le', [],
          \  'utf16.txt is written in utf-16le, which mivo cannot read'],
          \ ['ctrlz.txt', ['a -1.00', "\x1a", 'b -2.00', ''], '', [3, 'typed -3.00'],
          \  'ctrlz.txt has text after a Ctrl-Z on line 2; mivo reads no further']]
      let path = s:edit(name, bytes, option)
      if !empty(change)
        call setline(change[0], change[1])
      endif
      let before = getline(1, '$')
      let output = execute('Mivo')
      call assert_match('mivo: \V' . message, output, name)
      call assert_equal(before, getline(1, '$'), name)
      set modified
      let output = execute('write')
      call assert_match('\V' . message, output, name)
      call assert_equal(before, getline(1, '$'), name)
      if name ==# 'latin1.txt'
        " What Vim writes for a character the encoding cannot hold is Vim's own.
        continue
      endif
      call assert_false(&modified, name)
      call assert_equal(before, getline(1, '$'), name)
      execute 'silent edit! ' . option . ' ' . fnameescape(path)
      call assert_equal(before, getline(1, '$'), name)
    endfor
  finally
    unlet g:mivo_update_on_save
  endtry
endfunction

function! Test_runs_without_the_users_shell() abort
  " A csh-family shell takes none of sh's redirections.
  let saved = &shell
  set shell=/nonexistent/csh
  try
    call s:edit('shell.txt', ['a +1.00', ''])
    Mivo
    call assert_match('^a +1.00  *|     1.00$', getline(1))
    call assert_equal('/nonexistent/csh', &shell)
  finally
    let &shell = saved
  endtry
endfunction

function! Test_no_temporary_file_is_left() abort
  let folder = fnamemodify(tempname(), ':h')
  let before = glob(folder . '/*', 1, 1)
  call s:edit('temporary.txt', s:ledger + [''])
  Mivo
  Mivo -x
  call assert_equal(before, glob(folder . '/*', 1, 1))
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
        \ ['bom-entry.txt', ["\xef\xbb\xbfb\xc3\xbcro -2.00", ''], ''],
        \ ['binary.txt', ["a +1.00\r", "b -2.00\r", "c -3.00", ''], '++bin'],
        \ ['binary-no-end.txt', ["a +1.00\r", "b -2.00"], '++bin'],
        \ ['latin1.txt', ["caf\xe9 cr\xe8me -3.50", "sal\xe4r +1200.00", ''], '++enc=latin1']]
    let path = s:edit(name, bytes, option)
    Mivo
    silent write
    call assert_equal(s:mivo_on_file(bytes, ''), readfile(path, 'b'), name)
  endfor
  " The Latin-1 buffer holds its characters, not their bytes (which a pattern would match).
  call assert_equal("caf\u00e9 cr\u00e8me -3.50 ", getline(1)[: len("caf\u00e9 cr\u00e8me -3.50")])
endfunction

function! Test_filetype_from_names_the_user_lists() abort
  let g:mivo_file_patterns = ['*.ledger', 'checkbook.txt', '*/money/*.txt']
  call mkdir(s:scratch . '/money', 'p')
  for [name, type] in [['a.ledger', 'mivo'], ['checkbook.txt', 'mivo'], ['notes.txt', 'text'],
        \ ['money/march.txt', 'mivo']]
    call writefile(['x'], s:scratch . '/' . name)
    execute 'silent edit! ' . fnameescape(s:scratch . '/' . name)
    call assert_equal(type, &filetype, name)
  endfor
  call assert_equal(1, b:did_ftplugin)
  " What the filetype set, it takes back.
  call assert_equal([0, 0], [&wrap, &textwidth])
  set filetype=text
  call assert_equal(1, &wrap)
endfunction

function! Test_help_tags_are_shipped_and_current() abort
  let shipped = readfile($MIVO_PLUGIN . '/doc/tags')
  call mkdir(s:scratch . '/doc', 'p')
  for help in glob($MIVO_PLUGIN . '/doc/*.txt', 0, 1)
    call writefile(readfile(help, 'b'), s:scratch . '/doc/' . fnamemodify(help, ':t'), 'b')
  endfor
  execute 'helptags ' . fnameescape(s:scratch . '/doc')
  call assert_equal(readfile(s:scratch . '/doc/tags'), shipped)
  help mivo-encodings
  call assert_equal('mivo.txt', expand('%:t'))
endfunction

function! Test_a_failure_on_the_way_out_keeps_vim_open_or_waits() abort
  let g:mivo_update_on_save = 1
  try
    call s:edit('leaving.txt', ['a +99999999999999999999.00', ''])
    set modified
    silent write
    " ":wq" writes, then asks to quit: a window is opened so that Vim stays.
    call assert_equal(1, winnr('$'))
    call assert_match('leaving.txt was written without its update: amount out of range',
          \ execute('call mivo#before_quit()'))
    call assert_equal(2, winnr('$'))
    call assert_equal(bufnr('leaving.txt'), winbufnr(1))
    " Said once: a second ":q" leaves.
    call assert_equal('', execute('call mivo#before_quit()'))
    only
    " ":wqa" asks to quit before it writes: the failures are said as Vim leaves.
    set modified
    silent write
    call assert_match('leaving.txt was written without its update',
          \ execute('call mivo#before_leaving()'))
    call assert_equal('', execute('call mivo#before_leaving()'))
  finally
    unlet g:mivo_update_on_save
  endtry
endfunction

function! Test_no_update_on_a_write_vim_makes_by_itself() abort
  let g:mivo_update_on_save = 1
  set autowriteall nohidden
  try
    let path = s:edit('auto.txt', ['a +1.00', ''])
    call setline(1, 'a +2.00')
    " Leaving the buffer writes it, unasked.
    execute 'silent edit ' . fnameescape(s:scratch . '/elsewhere.txt')
    call assert_equal(['a +2.00', ''], readfile(path, 'b'))
    " The user is told, and the ledger shown again stays marked: ":update" writes it, updated.
    call assert_match('mivo: auto.txt was saved by Vim without its update: its balances on '
          \ . 'disk are stale', execute('call mivo#report_unseen()'))
    execute 'silent edit ' . fnameescape(path)
    setfiletype mivo
    call assert_true(&modified)
    call assert_match('auto.txt was saved by Vim without', execute('call mivo#report_unseen()'))
    call mivo#command_line('update')
    silent update
    call assert_match('^a +2.00 \+|     2.00\r$', readfile(path, 'b')[0])
    call assert_false(&modified)
    call mivo#report_unseen()
    execute 'silent edit ' . fnameescape(s:scratch . '/elsewhere.txt')
    execute 'silent edit ' . fnameescape(path)
    setfiletype mivo
    call assert_false(&modified)
    " A ledger left unchanged since its update is not marked.
    call setline(1, 'a +2.00')
    Mivo
    execute 'silent edit ' . fnameescape(s:scratch . '/elsewhere.txt')
    call assert_equal('', execute('call mivo#report_unseen()'))
    execute 'silent edit ' . fnameescape(path)
    setfiletype mivo
    call assert_false(&modified)
    " A write command on the command line is asked for.
    call s:edit('auto.txt', ['a +1.00', ''])
    call setline(1, 'a +3.00')
    call mivo#command_line('w')
    silent write
    call assert_match('^a +3.00 \+|     3.00\r$', readfile(path, 'b')[0])
    call mivo#report_unseen()
    " So is any write with neither option on; a timer's is not (Vim 9 tells it apart).
    set noautowriteall
    call setline(1, 'a +4.00')
    silent write
    call assert_match('|     4.00\r$', readfile(path, 'b')[0])
    if exists('*state')
      call setline(1, 'a +5.00')
      call timer_start(0, {-> execute('silent write')})
      sleep 50m
      call assert_equal("a +5.00\r", readfile(path, 'b')[0])
    endif
  finally
    unlet g:mivo_update_on_save
    set autowriteall& hidden&
  endtry
endfunction

function! Test_every_encoding_mivo_cannot_read_is_refused() abort
  " Each name Vim may give such an encoding, in any case.
  for name in ['utf-16', 'utf16le', 'UTF-16BE', 'utf-32', 'ucs-2', 'ucs2le', 'ucs-4', 'ucs-4le',
        \ 'utf-7', 'iso-2022-jp', 'iso2022-kr', 'hz', 'sjis', 'shift_jis', 'shift-jis', 'cp932',
        \ 'ms932', 'big5', 'cp950', 'gbk', 'cp936', 'gb18030', 'cp949', 'uhc', 'johab', 'cp1361']
    call s:edit('refused.txt', ['a +1.00', ''])
    let &l:fileencoding = name
    call assert_match('which mivo cannot read', execute('Mivo'), name)
    call assert_equal(['a +1.00'], getline(1, '$'), name)
  endfor
  " Encodings that keep ASCII apart are read.
  for name in ['latin1', 'cp1252', 'euc-jp', 'euc-kr', 'koi8-r', 'utf-8']
    call s:edit('read.txt', ['a +1.00', ''])
    let &l:fileencoding = name
    call assert_match('Balance is 1.00', execute('Mivo'), name)
  endfor
endfunction

function! Test_text_of_encodings_mivo_cannot_read_taken_for_latin1_is_refused() abort
  " A lead byte of each encoding and range, before a byte mivo reads; then Latin-1 text.
  for [what, bytes] in [['Big5 A1-FE', "\xa5|"], ['Big5 81-A0', "\x8e{"],
        \ ['Big5 F9', "\xf9\x7b"], ['Shift JIS 81-9F', "\x95|"], ['Shift JIS E0-EF', "\xe0|"],
        \ ['Shift JIS F0-FC', "\xf0{"], ['GBK', "\xb0|"], ['digit', "\xa4" . '1'],
        \ ['sign', "\xc4-"], ['star', "\xb5*"], ['equals', "\xcf="], ['plus', "\xe8+"]]
    call s:edit('guessed.txt', ['a +1.00', 'item ' . bytes . ' -1.00', ''], '++enc=latin1')
    let before = getline(1, '$')
    let output = execute('Mivo')
    " A lead byte from 0x81 to 0x9F is no Latin-1 text's at all.
    call assert_match('guessed.txt: line 2 holds the byte 0x\x\x\%(, which no Latin-1 text '
          \ . 'holds\| followed by ".", as a character of Big5, Shift JIS or GBK\)', output, what)
    call assert_equal(before, getline(1, '$'), what)
    if char2nr(getline(2)[5:]) > 0x9f
      let b:mivo_latin1 = 1
      call assert_match('Balance is', execute('Mivo'), what)
    endif
    unlet! b:mivo_latin1
  endfor
  for bytes in ["caf\xe9 -1.00", "\xe9t\xe9 +2.00", "Stra\xdfe 5 -1.00", "caf\xe9", "se\xf1or -1.00"]
    call s:edit('latin1.txt', [bytes, ''], '++enc=latin1')
    call assert_match('Balance is', execute('Mivo'), bytes)
  endfor
endfunction

function! Test_every_write_command_asks_for_the_update() abort
  " With 'autowriteall' on, only a write command typed is updated: each name and form of one.
  let g:mivo_update_on_save = 1
  set autowriteall
  try
    for command in ['w', 'write', 'w!', 'up', 'update', 'wa', 'wall', 'wq', 'wqa', 'wqall', 'x',
          \ 'xit', 'xa', 'xall', 'exi', 'exit', 'sav', 'saveas', 'wn', 'wnext', 'wN', 'wNext',
          \ 'wp', 'wprevious', ':w', '  w', '%w', "'<,'>w", '1,$w', 'sil w', 'silent! w',
          \ 'keepalt w', 'lockmarks w', 'noautocmd w', 'confirm w', 'browse w', 'unsilent w',
          \ 'keepjumps w', 'keepj w', 'verbose w', '2verbose w', 'vertical w', 'vert w',
          \ 'silent! keepalt w', 'keeppatterns w', 'keepmarks w', 'aboveleft w', 'belowright w',
          \ 'topleft w', 'botright w', 'tab w', 'hide w', 'sandbox w', 'noswapfile w']
      let path = s:edit('asked.txt', ['a +1.00', ''])
      call mivo#command_line(command)
      silent write
      call assert_match('|     1.00\r$', readfile(path, 'b')[0], command)
      call mivo#report_unseen()
    endfor
    for command in ['wincmd w', 'next', 'make', 'edit other.txt', 'windo echo', 'xrestore', 'b 2']
      let path = s:edit('unasked.txt', ['a +1.00', ''])
      call mivo#command_line(command)
      silent write
      call assert_equal(['a +1.00', ''], readfile(path, 'b'), command)
      call mivo#report_unseen()
    endfor
  finally
    unlet g:mivo_update_on_save
    set autowriteall&
  endtry
endfunction

" The owner, group, mode, link count and file of a path, and its extended attribute.
function! s:identity(path) abort
  return [trim(system('stat -c "%u %g %a %h %i" ' . shellescape(a:path))),
        \ trim(system('python3 -c "import os,sys; print(os.getxattr(sys.argv[1], \"user.mivo\"))" '
        \ . shellescape(a:path) . ' 2>/dev/null'))]
endfunction

function! Test_a_write_keeps_the_file_its_links_and_owner() abort
  " Each: how the ledger is reached, and whether the file stays the same one (a file with
  " several names, or whose owner only root could give, is written through itself).
  let root = trim(system('id -u')) ==# '0'
  let cases = [['plain', 0], ['symlink', 0], ['hard link', 1]]
  if root
    call add(cases, ['another user', 0])
  endif
  let folder = s:scratch . '/kept'
  for [kind, same] in cases
    silent! %bwipeout!
    call delete(folder, 'rf')
    call mkdir(folder . '/real', 'p')
    let file = folder . '/real/book.txt'
    call writefile(['a +1.00', ''], file, 'b')
    call setfperm(file, 'rw-r-----')
    call system('python3 -c "import os,sys; os.setxattr(sys.argv[1], \"user.mivo\", b\"kept\")" '
          \ . shellescape(file) . ' 2>/dev/null')
    let name = file
    if kind ==# 'symlink'
      let name = folder . '/book.txt'
      call system('ln -s real/book.txt ' . shellescape(name))
    elseif kind ==# 'hard link'
      call system('ln ' . shellescape(file) . ' ' . shellescape(folder . '/real/second.txt'))
    elseif kind ==# 'another user'
      call system('chown 4321:4322 ' . shellescape(file))
    endif
    let before = s:identity(file)
    execute 'silent edit! ' . fnameescape(name)
    setfiletype mivo
    call setline(1, 'a +2.00')
    let output = execute('write')
    call assert_match('^\n"\V' . fnamemodify(name, ':~:.') . '\m" \%(\[dos\] \)\=1L, 8B written$',
          \ output, kind)
    call assert_equal(['a +2.00', ''], readfile(file, 'b'), kind)
    call assert_false(&modified, kind)
    let after = s:identity(file)
    " Owner, group, mode, links and attribute; the file itself where it has several names.
    call assert_equal(split(before[0])[: 3], split(after[0])[: 3], kind)
    call assert_equal(before[1], after[1], kind)
    call assert_equal(same, split(before[0])[4] == split(after[0])[4], kind)
    if kind ==# 'symlink'
      call assert_equal('link', getftype(name))
    elseif kind ==# 'hard link'
      call assert_equal(['a +2.00', ''], readfile(folder . '/real/second.txt', 'b'))
    endif
    " Nothing is left beside it, and Vim does not take the new file for another program's.
    call assert_equal(kind ==# 'hard link' ? ['book.txt', 'second.txt'] : ['book.txt'],
          \ sort(readdir(folder . '/real')), kind)
    call assert_equal('', execute('checktime'), kind)
    call assert_equal(['a +2.00'], getline(1, '$'), kind)
  endfor
endfunction

function! Test_a_write_is_the_bytes_vims_own_would_write() abort
  for [option, change] in [['', ''], ['++enc=latin1', ''], ['++ff=dos', ''], ['++bin', ''],
        \ ['', 'setlocal bomb'], ['', 'setlocal noeol nofixeol'], ['', 'setlocal fileformat=mac']]
    let path = s:edit('bytes.txt', ["caf\xe9 +1.00\r", "b -2.00"], option)
    execute change
    call setline(2, 'b -3.00')
    execute 'silent noautocmd keepalt write! ' . fnameescape(s:scratch . '/own.txt')
    silent write
    call assert_equal(readfile(s:scratch . '/own.txt', 'B'), readfile(path, 'B'), option . change)
  endfor
endfunction

function! Test_writes_elsewhere_leave_the_ledger_unsaved() abort
  let g:mivo_update_on_save = 1
  try
    let path = s:edit('own.txt', ['a +1.00', 'b -2.00', ''])
    call setline(1, 'a +5.00')
    " Another file gets the buffer as it is; the ledger stays unsaved and its buffer
    " unchanged.
    execute 'silent write! ++ff=unix ' . fnameescape(s:scratch . '/copy.txt')
    call assert_equal(['a +5.00', 'b -2.00', ''], readfile(s:scratch . '/copy.txt', 'b'))
    call assert_equal(['a +5.00', 'b -2.00'], getline(1, '$'))
    call assert_equal([1, 'own.txt'], [&modified, expand('%:t')])
    call assert_equal(['a +1.00', 'b -2.00', ''], readfile(path, 'b'))
    " A part of it, the same.
    execute 'silent 2write! ' . fnameescape(s:scratch . '/part.txt')
    call assert_equal(["b -2.00", ''], readfile(s:scratch . '/part.txt', 'b'))
    call assert_equal(1, &modified)
    " The file changed by another program since it was read is not written over unasked.
    sleep 1100m
    call writefile(['other'], path)
    call feedkeys('n', 't')
    silent! write
    call assert_equal(['other'], readfile(path))
    call assert_equal(1, &modified)
    silent write!
    call assert_match('|     5.00\r$', readfile(path, 'b')[0])
  finally
    unlet g:mivo_update_on_save
  endtry
endfunction

function! Test_a_write_keeps_the_undo_file() abort
  let &undodir = s:scratch
  set undofile
  try
    let path = s:edit('undone.txt', ['a +1.00', ''])
    call setline(1, 'a +2.00')
    silent write
    call assert_true(filereadable(undofile(path)))
    bwipeout!
    execute 'silent edit ' . fnameescape(path)
    silent undo
    call assert_equal(['a +1.00'], getline(1, '$'))
  finally
    set undofile& undodir&
  endtry
endfunction

" The harness must see a failure, even one whose text is not UTF-8: vim_test.sh expects this
" one and no other.
function! Test_planted_failure() abort
  call assert_equal("planted caf\xe9", '')
endfunction

function! Test_highlighting() abort
  call s:edit('colours.txt', ['=12.00', 'rent -5.00 and -6.00', 'pay -1.00 then +2.00',
        \ '* lunch -3.00      |   -4.00', ''])
  " Columns are looked at from the first, as the screen draws them.
  let Group = {l, c -> map(range(1, c), 'synIDattr(synID(l, v:val, 1), "name")')[-1]}
  call assert_equal('mivoResetAmount', Group(1, 2))
  call assert_equal('mivoSubtract', Group(2, 6))
  " Every character of an amount, under either engine Vim may pick.
  for engine in [0, 1, 2]
    let &regexpengine = engine
    call setline(5, 'rent, november    -950.00 and -5.00')
    call setline(6, 'paycheck          +2140.55')
    syntax sync fromstart
    call assert_equal(repeat(['mivoSubtract'], 7), map(range(19, 25), 'Group(5, v:val)'), engine)
    call assert_equal(repeat(['mivoAdd'], 8), map(range(19, 26), 'Group(6, v:val)'), engine)
  endfor
  set regexpengine&
  call assert_notequal('mivoSubtract', Group(2, 16))
  call assert_notequal('mivoSubtract', Group(3, 5))
  call assert_equal('mivoAdd', Group(3, 16))
  call assert_equal('mivoStar', Group(4, 1))
  call assert_equal('mivoSubtract', Group(4, 10))
  call assert_equal('mivoColumn', Group(4, 20))
  call assert_equal('mivoNegative', Group(4, 24))
  call assert_equal('mivo', b:current_syntax)
  for [group, shown] in [['mivoStar', 'Special'], ['mivoAdd', 'Number'],
        \ ['mivoSubtract', 'Identifier'], ['mivoColumn', 'Comment'],
        \ ['mivoNegative', 'WarningMsg'], ['mivoReset', 'PreProc'], ['mivoResetAmount', 'Number']]
    call assert_equal(shown, matchstr(execute('highlight ' . group), 'links to \zs\w\+'), group)
  endfor
endfunction

" Runs every Test_ function; the failures go to $MIVO_RESULTS, one a line.
let s:failures = []
for s:test in sort(map(split(execute('function /^Test_'), "\n"), 'matchstr(v:val, "Test_\\w*")'))
  let v:errors = []
  " What a timer would say once Vim is idle again, which it never is here.
  silent! call mivo#report_unseen()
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
