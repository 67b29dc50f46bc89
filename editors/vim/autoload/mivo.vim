" mivo runs on the buffer's text as the file would hold it, in a private temporary folder, and
" the buffer's lines are replaced with what it wrote. The program decides; this moves text.

" Encodings in which a byte below 128 can be part of a character other than ASCII (a second
" byte of Shift JIS, Big5, GBK, a UTF-16 unit, an ISO-2022 escape): mivo would read such a byte
" as a bar, a digit or a sign, so these ledgers are refused. By the names Vim gives them: it
" calls UTF-32 ucs-4, GBK cp936 and Shift_JIS sjis, whatever name the option was set with.
let s:unreadable = '\c^\%(utf-\=16\|ucs-\=2\|ucs-\=4\|utf-\=7\|iso-\=2022\|hz\|sjis'
      \ . '\|cp932\|ms932\|big5\|cp950\|cp936\|gb18030\|cp949\|uhc\|johab\|cp1361\)'

" Updates the current buffer with the switches given (or b:/g:mivo_switches), shows the
" balance, and on failure leaves the buffer as it was and shows mivo's message.
" Once a ledger is open, what is needed to see every write's outcome: how many files a
" command writes, what was typed, quitting and leaving, and a ledger shown again.
augroup mivo_writes
  autocmd!
  autocmd CmdlineLeave : call mivo#command_line(getcmdline())
  autocmd BufWritePost * call mivo#written()
  autocmd QuitPre * call mivo#before_quit()
  autocmd VimLeavePre * call mivo#before_leaving()
  autocmd BufWinEnter * if exists('b:mivo_locations') | call mivo#shown() | endif
  autocmd BufReadPost * if exists('b:mivo_safe_write') || exists('b:mivo_stale')
        \ | call s:read() | endif
augroup END

" Called when a buffer becomes a ledger: its writes are made by mivo#write. Called with 0
" when it stops being one.
function! mivo#track(ledger) abort
  if !a:ledger
    silent! autocmd! mivo_save * <buffer>
    unlet! b:mivo_safe_write
    return
  endif
  " The text as read is taken for up to date, until it changes.
  if !exists('b:mivo_updated_at')
    let b:mivo_updated_at = changenr()
  endif
  " Where there is no sh (Windows), Vim's own write is kept.
  if has('win32') || !executable('sh')
    return
  endif
  augroup mivo_save
    autocmd! * <buffer>
    " Nested, as Vim is told of the new file by an event (s:forget_file_time).
    autocmd BufWriteCmd <buffer> ++nested call mivo#write(1)
    autocmd FileWriteCmd <buffer> ++nested call mivo#write(0)
  augroup END
  let b:mivo_safe_write = 1
  call s:remember_file()
endfunction

" The time and size of the buffer's file as read or last written, so that a file another
" program changed meanwhile is not written over unasked, as Vim's own write asks.
function! s:remember_file() abort
  let path = resolve(expand('%:p'))
  let b:mivo_file = [getftime(path), getfsize(path)]
endfunction

function! s:changed_since_read() abort
  let path = resolve(expand('%:p'))
  return exists('b:mivo_file') && getftype(path) !=# ''
        \ && [getftime(path), getfsize(path)] != b:mivo_file
endfunction

function! mivo#update(switches) abort
  let result = s:update(a:switches)
  if has_key(result, 'error')
    call s:show_failure(result.error, bufnr(''))
    if result.error =~# '^the update was interrupted'
      call s:say_again_later(result.error)
    endif
  else
    echo result.report
  endif
endfunction

let s:interrupted = 'the update was interrupted; nothing was changed'

" The Ctrl-C that stopped an update may still wait to be read, and Vim's answer to it in
" Normal mode ("Type :qa") would cover the message: it is shown again once that is done.
function! s:say_again_later(message) abort
  call timer_start(150, {-> s:say_again(a:message)})
endfunction

function! s:say_again(message) abort
  if mode() ==# 'n'
    echohl ErrorMsg
    echo (a:message =~# '^mivo: ' ? '' : 'mivo: ') . a:message
    echohl None
  endif
endfunction

function! s:update(switches) abort
  if !&modifiable
    return {'error': "the buffer cannot be changed ('modifiable' is off)"}
  endif
  try
    let result = s:run(a:switches)
  catch /^Vim:Interrupt$/
    " Ctrl-C reaches mivo too, which leaves nothing behind when it stops.
    return {'error': s:interrupted}
  endtry
  if !has_key(result, 'error')
    if !s:replace_lines(result.lines)
      return {'error': s:interrupted}
    endif
    call s:clear_locations(bufnr(''))
    let b:mivo_updated_at = changenr()
  endif
  return result
endfunction

" Called before a ledger buffer is written: updates it when b:mivo_update_on_save (or
" g:mivo_update_on_save) is on and the write is one the user asked for (mivo#asked_write).
" Nothing here may stop the write. What there is to say is said after the write
" (mivo#after_write), as the write's own message would cover it.
function! mivo#before_write() abort
  unlet! b:mivo_after_write b:mivo_stale_write
  " A write to another file (":w copy.ledger") leaves the ledger unsaved: its buffer is not
  " changed.
  if !get(b:, 'mivo_update_on_save', get(g:, 'mivo_update_on_save', 0))
        \ || fnamemodify(expand('<afile>'), ':p') !=# fnamemodify(expand('%'), ':p')
    return
  endif
  if !s:asked_write()
    " A write Vim makes by itself of a ledger changed since its last update: the file will
    " hold balances that no longer add up, and the buffer stays marked until a save asked for.
    if changenr() != get(b:, 'mivo_updated_at', -1)
      let b:mivo_stale_write = 1
    endif
    return
  endif
  try
    let result = s:update('')
  catch
    let result = {'error': v:exception}
  endtry
  if get(result, 'error', '') ==# s:interrupted || get(result, 'error', '') ==# 'Vim:Interrupt'
    let result.error = printf('the update was interrupted; %s is written without its update',
          \ expand('%:t'))
  endif
  let b:mivo_after_write = result
endfunction

" Called after the write when mivo#before_write left something to say. A failure is kept
" until the user has seen the screen at rest (mivo#report_unseen): several ledgers written at
" once, or a write on the way out, would hide it.
function! mivo#after_write() abort
  let result = b:mivo_after_write
  unlet b:mivo_after_write
  if has_key(result, 'error')
    call s:show_failure(result.error, bufnr(''))
    if result.error =~# '^the update was interrupted'
      call s:say_again_later(result.error)
    endif
    call add(s:unseen, {'name': expand('%:t'), 'message': split(result.error, "\n")[0]})
  else
    echomsg result.report
  endif
  call s:report_later()
endfunction

" The failures on save not yet shown on a screen at rest, and how many ledgers the command
" being run has written.
let s:unseen = []
let s:written = 0
let s:report_pending = 0

function! mivo#written() abort
  let s:written += 1
  if exists('b:mivo_stale_write')
    unlet b:mivo_stale_write
    let b:mivo_stale = 1
    call add(s:stale, bufnr(''))
  elseif exists('b:mivo_stale') && get(b:, 'mivo_updated_at', -1) == changenr()
        \ && fnamemodify(expand('<afile>'), ':p') ==# fnamemodify(expand('%'), ':p')
    unlet b:mivo_stale
  endif
  call s:report_later()
endfunction

" The ledgers just saved with stale balances. Once the command is done each is marked
" modified again, so that ":update" and the way out see it, and the user is told.
let s:stale = []

function! s:mark_stale() abort
  for buffer in s:stale
    if bufloaded(buffer)
      call setbufvar(buffer, '&modified', 1)
    endif
    echohl WarningMsg
    echomsg printf('mivo: %s was saved by Vim without its update: its balances on disk are '
          \ . 'stale until it is saved again', fnamemodify(bufname(buffer), ':t'))
    echohl None
  endfor
  let s:stale = []
endfunction

" A ledger read again while its file holds stale balances stays marked.
function! s:read() abort
  if exists('b:mivo_safe_write')
    call s:remember_file()
  endif
  if exists('b:mivo_stale')
    setlocal modified
    call add(s:stale, bufnr(''))
    call s:report_later()
  endif
endfunction

function! s:report_later() abort
  if !s:report_pending
    let s:report_pending = 1
    " A timer runs once Vim waits for a key again, when the command is done.
    call timer_start(0, {-> mivo#report_unseen()})
  endif
endfunction

" Once the command is done: when it wrote more than one file, the write messages of the
" others have covered the failures, so each is listed again.
function! mivo#report_unseen() abort
  " Never at a prompt for Enter: what is said there makes a prompt over the prompt, and keys
  " typed then would land in the buffer. Said once the prompt is answered.
  if mode(1) =~# '^r'
    call timer_start(100, {-> mivo#report_unseen()})
    return
  endif
  let s:report_pending = 0
  call s:mark_stale()
  if s:written > 1 && !empty(s:unseen)
    call s:list_unseen()
  endif
  let s:unseen = []
  let s:written = 0
  let s:command = ''
endfunction

function! s:list_unseen() abort
  echohl ErrorMsg
  if len(s:unseen) == 1 && s:unseen[0].message =~# 'without its update'
    echomsg 'mivo: ' . s:unseen[0].message
  elseif len(s:unseen) == 1
    echomsg printf('mivo: %s was written without its update: %s', s:unseen[0].name,
          \ s:unseen[0].message)
  else
    echomsg printf('mivo: %d ledgers were written without their update:', len(s:unseen))
    for failure in s:unseen
      echomsg printf('  %s: %s', failure.name, failure.message)
    endfor
  endif
  echohl None
  let s:unseen = []
endfunction

" Before a window closes with ":wq", ":x" or "ZZ" (the file is written first): where a
" ledger was just written without its update and Vim would exit, a window is opened on the
" ledger, so that Vim stays and the user reads why.
function! mivo#before_quit() abort
  if empty(s:unseen)
    return
  endif
  if winnr('$') == 1 && tabpagenr('$') == 1
    split
  endif
  " One ledger whose message said already that it was written without its update (an
  " interrupted update): said once is enough.
  if s:written <= 1 && len(s:unseen) == 1 && s:unseen[0].message =~# 'without its update'
    let s:unseen = []
    return
  endif
  call s:list_unseen()
endfunction

" On the way out (":wqa", ":xa"), when a ledger was just written without its update: the
" failures are listed, and Vim waits for Enter before it leaves.
function! mivo#before_leaving() abort
  if empty(s:unseen)
    return
  endif
  call s:list_unseen()
  if has('nvim') ? !empty(nvim_list_uis()) : has('ttyin') && has('ttyout')
    call input('Press ENTER to leave')
  endif
endfunction

" What the user typed on the command line, until the command it runs is done.
let s:command = ''

function! mivo#command_line(line) abort
  let s:command = a:line
  call s:report_later()
endfunction

" Whether a write is one the user asked for. A write command on the command line is; a write
" made from a timer or a job's callback (another plugin's saving by itself) is not; with
" 'autowrite' or 'autowriteall' on, nor is any other, as Vim then writes by itself before
" ":next", ":make", a jump or leaving.
" Every command modifier, with the count some of them take (":2verbose", ":3tab").
let s:write_command = '^[[:space:]:]*\%([0-9]*\%(sil\%[ent]!\=\|keepa\%[lt]\|lockm\%[arks]'
      \ . '\|noa\%[utocmd]\|conf\%[irm]\|bro\%[wse]\|uns\%[ilent]\|keepj\%[umps]'
      \ . '\|keepp\%[atterns]\|kee\%[pmarks]\|verb\%[ose]\|vert\%[ical]\|hor\%[izontal]'
      \ . '\|lefta\%[bove]\|abo\%[veleft]\|rightb\%[elow]\|bel\%[owright]\|to\%[pleft]'
      \ . '\|bo\%[tright]\|tab\|hid\%[e]\|san\%[dbox]\|nos\%[wapfile]\|leg\%[acy]'
      \ . '\|vim9\%[cmd]\)[[:space:]]\+\)*'
      \ . "[%$.,;'<>0-9[:space:]+-]*\\%(w\\%[rite]\\|up\\%[date]\\|wa\\%[ll]\\|wq\\|wqa\\%[ll]"
      \ . '\|x\%[it]\|xa\%[ll]\|exi\%[t]\|sav\%[eas]\|wn\%[ext]\|wN\%[ext]'
      \ . '\|wp\%[revious]\)\%($\|[^a-zA-Z]\)'

function! s:asked_write() abort
  if exists('*state') && state() =~# 'c'
    return 0
  endif
  if s:command =~# s:write_command
    return 1
  endif
  return !&autowrite && !&autowriteall
endfunction

function! s:switches(given) abort
  let value = a:given !=# '' ? a:given : get(b:, 'mivo_switches', get(g:, 'mivo_switches', ''))
  return type(value) == v:t_list ? copy(value) : split(value)
endfunction

" The name mivo is given for the buffer's text, so that its messages name the user's file: the
" file's own last part where mivo cannot take it for a switch.
function! s:file_name() abort
  let name = expand('%:t')
  return name =~# '^[[:alnum:]_][^/\\?]*$' ? name : 'ledger.txt'
endfunction

" The buffer's lines as the bytes its file would hold: its file encoding and its byte-order
" mark; line ends are left to mivo, which takes LF and CR LF alike and ends every line. Throws
" when the file's encoding cannot hold the text or mivo cannot read it.
function! s:file_lines(encoding) abort
  if a:encoding =~ s:unreadable
    throw printf('%s is written in %s, which mivo cannot read: a byte of a character there '
          \ . 'can look like ASCII. mivo reads UTF-8, Latin-1 and the other encodings that '
          \ . 'keep ASCII apart (see :help mivo-encodings)', s:file_name(), a:encoding)
  endif
  let lines = getline(1, '$')
  if a:encoding ==? 'latin1'
    call s:check_latin1(lines)
  endif
  if a:encoding !=# &encoding
    call map(lines, 's:encode(v:val, v:key + 1, a:encoding)')
  endif
  if &bomb && a:encoding =~? '^utf-\=8$'
    let lines[0] = "\xef\xbb\xbf" . lines[0]
  endif
  return add(lines, '')
endfunction

" Vim falls back to Latin-1 for a file that is not UTF-8, whatever it holds: a Shift JIS or
" Big5 file then reads as Latin-1, and its second bytes (a bar, a digit) would be taken by
" mivo and written back as other characters. Bytes 0x80-0x9F are control characters no
" Latin-1 text holds, so they show a wrong guess.
function! s:check_latin1(lines) abort
  let pattern = &encoding ==# 'utf-8' ? '[\u0080-\u009f]' : '[\x80-\x9f]'
  let line = match(a:lines, pattern)
  if line >= 0
    let byte = char2nr(matchstr(a:lines[line], pattern))
    throw printf('%s: line %d holds the byte 0x%02X, which no Latin-1 text holds: the file is '
          \ . 'likely in another encoding that Vim took for Latin-1; nothing was changed '
          \ . '(see :help mivo-encodings)', s:file_name(), line + 1, byte)
  endif
  " A lead byte of Big5, Shift JIS or GBK (0x81-0xFE) and an ASCII byte mivo reads: what
  " Latin-1 text seldom holds (a letter is followed by a letter or a space), and what a
  " character of those encodings is. b:mivo_latin1 says the file is Latin-1 all the same.
  if get(b:, 'mivo_latin1', 0)
    return
  endif
  let pattern = (&encoding ==# 'utf-8' ? '[\u0081-\u00fe]' : '[\x81-\xfe]') . '[|*{=+0-9-]'
  let line = match(a:lines, pattern)
  if line >= 0
    let found = matchstr(a:lines[line], pattern)
    throw printf('%s: line %d holds the byte 0x%02X followed by "%s", as a character of Big5, '
          \ . 'Shift JIS or GBK is written, which mivo cannot read: the file is likely in such '
          \ . 'an encoding that Vim took for Latin-1; nothing was changed (if it is Latin-1: '
          \ . ':let b:mivo_latin1 = 1; see :help mivo-encodings)', s:file_name(), line + 1,
          \ char2nr(found), strcharpart(found, 1))
  endif
endfunction

" One line in the file's encoding. iconv() puts a stand-in for a character that the encoding
" cannot hold, so the line must come back unchanged.
function! s:encode(text, line, encoding) abort
  if a:text =~# '^[\x01-\x7f]*$'
    return a:text
  endif
  let converted = iconv(a:text, &encoding, a:encoding)
  if converted !=# '' && iconv(converted, a:encoding, &encoding) ==# a:text
    return converted
  endif
  for index in range(strchars(a:text))
    let char = strcharpart(a:text, index, 1)
    if iconv(iconv(char, &encoding, a:encoding), a:encoding, &encoding) !=# char
      break
    endif
  endfor
  throw printf('%s: line %d, column %d holds "%s", which %s cannot hold; nothing was changed',
        \ s:file_name(), a:line, strdisplaywidth(strcharpart(a:text, 0, index)) + 1, char,
        \ a:encoding)
endfunction

" Runs a command with sh, whatever the user's shell (a csh-family shell takes "2>" otherwise).
function! s:system(command) abort
  if has('win32')
    return system(a:command)
  endif
  let saved = [&shell, &shellcmdflag, &shellquote, &shellxquote, &shellredir]
  set shell=sh shellcmdflag=-c shellquote= shellxquote= shellredir=>%s
  try
    return system(a:command)
  finally
    let [&shell, &shellcmdflag, &shellquote, &shellxquote, &shellredir] = saved
  endtry
endfunction

" Runs mivo; returns {'lines': …, 'report': …} or {'error': message}.
function! s:run(switches) abort
  let program = get(g:, 'mivo_program', 'mivo')
  if !executable(program)
    return {'error': program . ' cannot be run (g:mivo_program)'}
  endif
  let encoding = &fileencoding !=# '' ? &fileencoding : &encoding
  try
    let input = s:file_lines(encoding)
  catch
    return {'error': v:exception}
  endtry
  " A folder of our own: nobody else can put a file or a link where mivo writes.
  let folder = tempname()
  call mkdir(folder, '', 0700)
  try
    let name = s:file_name()
    call writefile(input, folder . '/' . name, 'b')
    " The file is updated in place, as mivo refuses to drop what follows a Ctrl-Z there. A
    " relative name, as a name that begins with "/" would be taken for a switch; the report
    " first, so that a "/" switch of the user's does not make "-b" a name.
    let command = (has('win32') ? 'cd /d ' : 'cd ') . shellescape(folder) . ' && '
          \ . shellescape(program) . ' -b '
          \ . join(map(s:switches(a:switches), 'shellescape(v:val)'))
          \ . ' ' . shellescape(name) . ' ' . shellescape(name) . ' 2>err.txt'
    let report = s:system(command)
    if v:shell_error != 0
      " Ctrl-C stops mivo too (sh says 130 for it, Neovim a negative status) before it
      " writes a word; Neovim stops the shell itself when the key came first, before the
      " shell made err.txt.
      if !filereadable(folder . '/err.txt')
        return {'error': s:interrupted}
      endif
      let message = join(readfile(folder . '/err.txt', 'b'), "\n")
      if message ==# '' && (v:shell_error == 130 || v:shell_error < 0)
        return {'error': s:interrupted}
      endif
      if message ==# ''
        let message = substitute(report, '\r', '', 'g')
      endif
      return {'error': message !=# '' ? message : 'mivo ended with status ' . v:shell_error}
    endif
    let lines = readfile(folder . '/' . name, 'b')
    if !empty(lines) && lines[-1] ==# ''
      call remove(lines, -1)
    endif
    " With 'binary' the buffer holds a line's CR, as Vim writes no line end of its own.
    if !&binary
      call map(lines, 'substitute(v:val, "\r$", "", "")')
    endif
    if !empty(lines) && &bomb
      let lines[0] = substitute(lines[0], "^\xef\xbb\xbf", '', '')
    endif
    if encoding !=# &encoding
      call map(lines, 'iconv(v:val, encoding, &encoding)')
    endif
    return {'lines': lines, 'report': substitute(report, '\r\=\n$', '', '')}
  finally
    call delete(folder, 'rf')
  endtry
endfunction

" Replaces the buffer's lines in one change (one undo step), keeping the view and the cursor.
" Returns 0 when Ctrl-C stopped the change, with the buffer put back as it was: half an
" update holds balances that no longer add up. Vim warns of a change to a read-only file with
" the trace of the function that made it; the warning is given here instead, as Vim words it,
" and 'readonly' stays.
function! s:replace_lines(lines) abort
  let old = getline(1, '$')
  if old ==# a:lines && (&binary ? &endofline : &fileformat ==# 'dos')
    return 1
  endif
  let view = winsaveview()
  let readonly = &l:readonly
  let [modified, change, format] = [&modified, changenr(), [&fileformat, &endofline]]
  if readonly
    echohl WarningMsg
    echomsg 'W10: Warning: Changing a readonly file'
    echohl None
    setlocal noreadonly
  endif
  " The undo history as it was, to be read back should the change be stopped: Vim keeps the
  " half change as a step that undo or redo would reach.
  let history = tempname()
  try
    silent! execute 'wundo! ' . fnameescape(history)
  catch /^Vim:Interrupt$/
    call delete(history)
    let &l:readonly = readonly
    return 0
  endtry
  try
    try
      call s:set_lines(a:lines)
      if &binary
        " mivo ends every line, the last one too. Vim leaves the line end off a binary file's
        " last line while it remembers that line as read without one, whatever 'endofline'
        " says, until the buffer is written whole.
        if !format[1]
          call s:forget_missing_line_end()
        endif
        setlocal endofline
      elseif &fileformat !=# 'dos'
        setlocal fileformat=dos
      endif
      let done = 1
    catch /^Vim:Interrupt$/
      let done = 0
      call s:put_back(old, change, format)
      call s:read_history(history)
      let &modified = modified
    endtry
  finally
    let &l:readonly = readonly
    call delete(history)
  endtry
  call winrestview(view)
  return done
endfunction

" Reads back the undo history written before a change that was put back: Vim takes it only
" for the text it was written for, which the buffer holds again.
function! s:read_history(history) abort
  while filereadable(a:history)
    try
      silent! execute 'rundo ' . fnameescape(a:history)
      return
    catch /^Vim:Interrupt$/
    endtry
  endwhile
endfunction

function! s:forget_missing_line_end() abort
  let scratch = tempname()
  let cpoptions = &cpoptions
  " Neither the alternate file nor 'modified' may follow this write.
  set cpoptions-=A cpoptions-=+
  try
    " Should it fail, the last line is saved as it was read, without its line end.
    execute 'silent! noautocmd keepalt write! ' . fnameescape(scratch)
  finally
    let &cpoptions = cpoptions
    call delete(scratch)
  endtry
endfunction

function! s:set_lines(lines) abort
  call setline(1, a:lines)
  if line('$') > len(a:lines)
    silent execute (len(a:lines) + 1) . ',$delete _'
  endif
endfunction

" Puts back the text a stopped update had begun to change: by undoing the change where it is
" an undo step of its own, so that no empty step is left, else line by line; again as often
" as Ctrl-C stops that too.
function! s:put_back(lines, change, format) abort
  while 1
    try
      if changenr() != a:change && getline(1, '$') !=# a:lines
        silent undo
      endif
      if getline(1, '$') !=# a:lines
        call s:set_lines(a:lines)
      endif
      let [&l:fileformat, &l:endofline] = a:format
      return
    catch /^Vim:Interrupt$/
    endtry
  endwhile
endfunction

" Shows mivo's message a line at a time (its usage text is several) and puts a line it names
" in the location list of the window that shows the buffer.
function! s:show_failure(message, buffer) abort
  echohl ErrorMsg
  let lines = split(a:message, "\n")
  for index in range(len(lines))
    echomsg (index == 0 ? 'mivo: ' : '') . lines[index]
  endfor
  echohl None
  let line = matchstr(a:message, 'amount out of range on line \zs\d\+\ze\.')
  if line ==# ''
    return
  endif
  let list = {'title': 'mivo', 'items':
        \ [{'bufnr': a:buffer, 'lnum': str2nr(line), 'text': a:message}]}
  let window = s:window(a:buffer)
  if window != 0
    call setloclist(window, [], ' ', list)
  else
    " A ledger in no window (":wall" with 'hidden') gets its list in the first it is shown in.
    call setbufvar(a:buffer, 'mivo_locations', list)
  endif
endfunction

" Called when a buffer is shown in a window: the location list a failure left for it.
function! mivo#shown() abort
  if exists('b:mivo_locations')
    call setloclist(0, [], ' ', b:mivo_locations)
    unlet b:mivo_locations
  endif
endfunction

" The window the user sees the buffer in: the current one where it shows it, else the first
" that does. A buffer written in no window of this tab page (":wall") is shown for its
" autocommands in a window of Vim's own, which goes with them.
function! s:window(buffer) abort
  if winbufnr(0) == a:buffer && win_gettype() !=# 'autocmd'
    return win_getid()
  endif
  let windows = filter(win_findbuf(a:buffer), 'win_gettype(v:val) !=# "autocmd"')
  return empty(windows) ? 0 : windows[0]
endfunction

" A location list that mivo filled goes once the ledger is whole again.
function! s:clear_locations(buffer) abort
  let window = s:window(a:buffer)
  if window != 0 && get(getloclist(window, {'title': 1}), 'title', '') ==# 'mivo'
    call setloclist(window, [], 'r')
  endif
  unlet! b:mivo_locations
endfunction

" A ledger's write. Vim writes over the file in place, and a Ctrl-C, a kill or a power cut
" in the middle of that leaves it torn: a ledger is written as mivo writes its own output.
" Vim writes the buffer (its 'fileformat', 'fileencoding', 'endofline', 'bomb' and all) to a
" new file beside the file the name leads to, flushed to the disk; the new file gets the old
" one's owner, group, mode, ACL and attributes and is renamed over it. A file with several
" names, or whose owner the new file cannot get, is written through itself once the whole
" new text is safe beside it. Until the rename the file is as it was; after it, the new one.
" Vim's own write events are given as Vim gives them, so the update on save and other
" plugins' work run as before.
function! mivo#write(whole) abort
  let name = expand('<afile>')
  let path = fnamemodify(name, ':p')
  let own = path ==# fnamemodify(expand('%'), ':p')
  execute 'doautocmd <nomodeline> ' . (a:whole ? 'BufWritePre ' : 'FileWritePre ')
        \ . fnameescape(name)
  " After the events: the update on save may have changed the number of lines.
  let range = a:whole ? [1, line('$')] : [line("'["), line("']")]
  let target = resolve(path)
  let existed = getftype(target) !=# ''
  if own && !v:cmdbang && s:changed_since_read() && confirm("WARNING: The file has been "
        \ . "changed since reading it!!!\nDo you really want to write to it", "&Yes\n&No", 2) != 1
    echohl ErrorMsg
    echomsg printf('mivo: %s was not written', fnamemodify(name, ':t'))
    echohl None
    return
  endif
  let result = s:write_beside(target, range)
  if has_key(result, 'error')
    echohl ErrorMsg
    echomsg result.error
    echohl None
    if result.error =~# 'interrupted'
      call s:say_again_later(result.error)
    endif
    " A buffer left modified makes Vim take the write for a failure (":wq" stays).
    return
  endif
  if a:whole && (own || &cpoptions =~# '+')
    setlocal nomodified
  endif
  if own
    call s:forget_file_time()
    call s:remember_file()
    if &undofile
      silent! execute 'wundo ' . fnameescape(undofile(resolve(expand('%:p'))))
    endif
  endif
  let shown = own ? expand('%:~:.') : fnamemodify(name, ':~:.')
  let message = substitute(result.message, '^"[^"]*"', escape('"' . shown . '"', '\&~'), '')
  if existed
    let message = substitute(message, '\[New\] \=', '', '')
  endif
  echomsg message
  execute 'doautocmd <nomodeline> ' . (a:whole ? 'BufWritePost ' : 'FileWritePost ')
        \ . fnameescape(name)
endfunction

" Vim remembers the time and size of the file it read or wrote, and would take the new file
" for a change made by another program: it is told that nothing happened.
function! s:forget_file_time() abort
  augroup mivo_written
    autocmd!
    execute 'autocmd FileChangedShell <buffer=' . bufnr('') . '> let v:fcs_choice = ""'
  augroup END
  " With 'autoread' Vim would read the file again rather than ask.
  let autoread = &l:autoread
  setlocal noautoread
  try
    silent! execute 'checktime ' . bufnr('')
  finally
    autocmd! mivo_written
    " -1: the global value again.
    let &l:autoread = autoread
  endtry
endfunction

" Writes the lines of range into a new file beside target, then puts it in place. Returns
" {'message': Vim's message of the write} or {'error': what went wrong}; on an error the file
" is as it was, or, where it was written through itself and that failed, its whole new text is
" kept in the file the message names.
function! s:write_beside(target, range) abort
  let folder = fnamemodify(a:target, ':h')
  let [cpoptions, fsync] = [&cpoptions, &fsync]
  " Neither the alternate file nor 'modified' may follow the write of the new file; it is
  " flushed to the disk before it takes the file's place.
  set cpoptions-=+ cpoptions-=A fsync
  let temporary = ''
  try
    for attempt in range(2)
      let temporary = s:new_name(attempt == 0 ? folder : fnamemodify(tempname(), ':h'),
            \ fnamemodify(a:target, ':t'))
      try
        let message = execute(printf('noautocmd keepalt %d,%dwrite! %s %s', a:range[0],
              \ a:range[1], v:cmdarg, fnameescape(temporary)))
        break
      catch /^Vim:Interrupt$/
        call s:remove(temporary)
        return {'error': printf('mivo: the write was interrupted; %s is as it was',
              \ fnamemodify(a:target, ':t'))}
      catch
        call s:remove(temporary)
        " A folder where no new file can be made: the new text is kept in Vim's own and
        " copied through the file.
        if attempt == 1 || getftype(a:target) ==# '' || filewritable(folder) == 2
          return {'error': substitute(v:exception, '^Vim(\a\+):', '', '')}
        endif
      endtry
    endfor
  finally
    let [&cpoptions, &fsync] = [cpoptions, fsync]
  endtry
  let status = tempname()
  try
    " The shell that Vim starts runs the script itself, as it is that shell Vim waits for.
    call s:system(printf("{ trap '' INT HUP QUIT TERM\nt=%s n=%s s=%s away=%s\n%s\n}",
          \ shellescape(a:target), shellescape(temporary), shellescape(status),
          \ fnamemodify(temporary, ':h') ==# folder ? '' : '1', s:put_in_place))
  catch /^Vim:Interrupt$/
    " The script goes on to its end whatever is typed: what it did is in its status file.
  endtry
  let done = filereadable(status) ? readfile(status) : []
  call delete(status)
  if index(done, 'done') >= 0 || index(done, 'copied') >= 0
    return {'message': split(message, "\n")[-1]}
  elseif index(done, 'copying') >= 0
    return {'error': printf("mivo: couldn't write %s; its whole new text is in %s",
          \ a:target, temporary)}
  endif
  call s:remove(temporary)
  " A script stopped before its first step: a Ctrl-C typed just before it began.
  if empty(done)
    return {'error': printf('mivo: the write was interrupted; %s is as it was',
          \ fnamemodify(a:target, ':t'))}
  endif
  return {'error': printf("mivo: couldn't write %s; it is as it was: %s", a:target, done[-1])}
endfunction

" A name beside the file that no other file has, hard to guess.
function! s:new_name(folder, name) abort
  while 1
    let candidate = printf('%s/.%s.mivo-vim-%d-%s', a:folder, a:name, getpid(),
          \ exists('*rand') ? printf('%08x', rand()) : reltimestr(reltime())[-6:])
    if getftype(candidate) ==# ''
      return candidate
    endif
  endwhile
endfunction

function! s:remove(path) abort
  while getftype(a:path) !=# ''
    try
      call delete(a:path)
      break
    catch /^Vim:Interrupt$/
    endtry
  endwhile
endfunction

" With $t the file, $n the new file and $s a status file: gives $n the owner, group, mode and
" attributes of $t and renames it over $t; where $t has several names, or $n could not get its
" owner, copies $n into $t ($n is kept until the copy is on the disk). It is run ignoring the
" signals of the terminal, so that what it began it ends. Each step is written to $s. With
" $away set, $n is not beside $t (no new file could be made there) and is always copied.
let s:put_in_place = join([
      \ 'd=$(dirname -- "$t")',
      \ "info() { stat -L -c '%h %u %g %a' -- \"$1\" 2>/dev/null ||"
      \ . " stat -L -f '%l %u %g %Lp' -- \"$1\"; }",
      \ 'fail() { echo "$1" >>"$s"; exit 1; }',
      \ 'through=$away',
      \ 'if [ -f "$t" ]; then',
      \ '  set -- $(info "$t") && [ $# = 4 ] || fail "its owner and mode could not be read"',
      \ '  links=$1 kept="$2 $3 $4"',
      \ '  cp --attributes-only --preserve=mode,ownership,xattr -- "$t" "$n" 2>/dev/null ||',
      \ '    { chown "$2:$3" "$n" 2>/dev/null || chgrp "$3" "$n" 2>/dev/null; chmod "$4" "$n"; }',
      \ '  set -- $(info "$n")',
      \ '  [ "$links" = 1 ] && [ "$2 $3 $4" = "$kept" ] || through=1',
      \ 'elif [ -e "$t" ]; then through=1',
      \ 'fi',
      \ 'if [ -z "$through" ]; then',
      \ '  [ ! -d "$t" ] && mv -f -- "$n" "$t" 2>/dev/null || fail "the new file could not be renamed"',
      \ 'else',
      \ '  sync -- "$(dirname -- "$n")" 2>/dev/null; echo copying >>"$s"',
      \ '  cat -- "$n" >"$t" || fail "the copy failed"',
      \ '  sync -- "$t" 2>/dev/null; echo copied >>"$s"; rm -f -- "$n"',
      \ 'fi',
      \ 'sync -- "$d" 2>/dev/null; echo done >>"$s"'], "\n")
