" mivo runs on the buffer's text as the file would hold it, in a private temporary folder, and
" the buffer's lines are replaced with what it wrote. The program decides; this moves text.

" Encodings in which a byte below 128 can be part of a character other than ASCII (a second
" byte of Shift JIS, Big5, GBK, a UTF-16 unit, an ISO-2022 escape): mivo would read such a byte
" as a bar, a digit or a sign, so these ledgers are refused.
let s:unreadable = '\c^\%(utf-\=16\|utf-\=32\|ucs-\=2\|ucs-\=4\|utf-\=7\|iso-\=2022\|hz\|sjis'
      \ . '\|shift[-_]\=jis\|cp932\|ms932\|big5\|cp950\|gbk\|cp936\|gb18030\|cp949\|uhc'
      \ . '\|johab\|cp1361\)'

" Updates the current buffer with the switches given (or b:/g:mivo_switches), shows the
" balance, and on failure leaves the buffer as it was and shows mivo's message.
function! mivo#update(switches) abort
  let result = s:update(a:switches)
  if has_key(result, 'error')
    call s:show_failure(result.error, bufnr(''))
  else
    echo result.report
  endif
endfunction

function! s:update(switches) abort
  if !&modifiable
    return {'error': "the buffer cannot be changed ('modifiable' is off)"}
  endif
  let result = s:run(a:switches)
  if !has_key(result, 'error')
    call s:replace_lines(result.lines)
    call s:clear_locations(bufnr(''))
  endif
  return result
endfunction

" Called before a ledger buffer is written: updates it when b:mivo_update_on_save (or
" g:mivo_update_on_save) is on. Nothing here may stop the write. What there is to say is said
" after the write (mivo#after_write), as the write's own message would cover it.
function! mivo#before_write() abort
  unlet! b:mivo_after_write
  if !get(b:, 'mivo_update_on_save', get(g:, 'mivo_update_on_save', 0))
    return
  endif
  try
    let result = s:update('')
  catch
    let result = {'error': v:exception}
  endtry
  let b:mivo_after_write = result
endfunction

" Called after the write when mivo#before_write left something to say.
function! mivo#after_write() abort
  let result = b:mivo_after_write
  unlet b:mivo_after_write
  if has_key(result, 'error')
    call s:show_failure(result.error, bufnr(''))
  else
    echomsg result.report
  endif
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
  if a:encoding !=# &encoding
    call map(lines, 's:encode(v:val, v:key + 1, a:encoding)')
  endif
  if &bomb && a:encoding =~? '^utf-\=8$'
    let lines[0] = "\xef\xbb\xbf" . lines[0]
  endif
  return add(lines, '')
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
      let message = join(readfile(folder . '/err.txt', 'b'), "\n")
      if message ==# ''
        let message = substitute(report, '\r', '', 'g')
      endif
      return {'error': message !=# '' ? message : 'mivo ended with status ' . v:shell_error}
    endif
    let lines = readfile(folder . '/' . name, 'b')
    if !empty(lines) && lines[-1] ==# ''
      call remove(lines, -1)
    endif
    call map(lines, 'substitute(v:val, "\r$", "", "")')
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
" Vim warns of a change to a read-only file with the trace of the function that made it; the
" warning is given here instead, as Vim words it, and 'readonly' stays.
function! s:replace_lines(lines) abort
  let view = winsaveview()
  let readonly = &l:readonly
  if readonly
    echohl WarningMsg
    echomsg 'W10: Warning: Changing a readonly file'
    echohl None
    setlocal noreadonly
  endif
  try
    if getline(1, '$') !=# a:lines
      call setline(1, a:lines)
      if line('$') > len(a:lines)
        silent execute (len(a:lines) + 1) . ',$delete _'
      endif
    endif
    if &fileformat !=# 'dos'
      setlocal fileformat=dos
    endif
  finally
    let &l:readonly = readonly
  endtry
  call winrestview(view)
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
  let window = s:window(a:buffer)
  if line !=# '' && window != 0
    call setloclist(window, [], ' ', {'title': 'mivo', 'items':
          \ [{'bufnr': a:buffer, 'lnum': str2nr(line), 'text': a:message}]})
  endif
endfunction

" The window the user sees the buffer in: the current one where it shows it, else the first
" that does. A buffer written in no window of this tab page (":wall") is shown for its
" autocommands in a window of Vim's own, which goes with them.
function! s:window(buffer) abort
  if winbufnr(0) == a:buffer && win_gettype() !=# 'autocmd'
    return win_getid()
  endif
  let windows = win_findbuf(a:buffer)
  return empty(windows) ? 0 : windows[0]
endfunction

" A location list that mivo filled goes once the ledger is whole again.
function! s:clear_locations(buffer) abort
  let window = s:window(a:buffer)
  if window != 0 && get(getloclist(window, {'title': 1}), 'title', '') ==# 'mivo'
    call setloclist(window, [], 'r')
  endif
endfunction
