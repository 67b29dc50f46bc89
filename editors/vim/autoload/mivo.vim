" mivo runs on the buffer's text as the file would hold it, in a private temporary folder, and
" the buffer's lines are replaced with what it wrote. The program decides; this moves text.

" Updates the current buffer with the switches given (or b:/g:mivo_switches), shows the
" balance, and on failure leaves the buffer as it was and shows mivo's message. Returns 1 when
" the buffer was updated.
function! mivo#update(switches) abort
  let result = s:run(a:switches)
  if has_key(result, 'error')
    call s:show_failure(result.error)
    return 0
  endif
  call s:replace_lines(result.lines)
  call s:clear_locations()
  echo result.report
  return 1
endfunction

" Called before a ledger buffer is written: updates it when b:mivo_update_on_save (or
" g:mivo_update_on_save) is on. Nothing here may stop the write.
function! mivo#before_write() abort
  if !get(b:, 'mivo_update_on_save', get(g:, 'mivo_update_on_save', 0))
    return
  endif
  try
    call mivo#update('')
  catch
    call s:show_failure(v:exception)
  endtry
endfunction

function! s:switches(given) abort
  let text = a:given !=# '' ? a:given : get(b:, 'mivo_switches', get(g:, 'mivo_switches', ''))
  return split(text)
endfunction

" The buffer's lines as the bytes its file would hold: its file encoding, its byte-order mark
" and its last line end; line ends are left to mivo, which takes LF and CR LF alike. Throws
" when a line cannot be encoded.
function! s:file_lines() abort
  let lines = getline(1, '$')
  let encoding = &fileencoding !=# '' ? &fileencoding : &encoding
  if encoding !=# &encoding
    call map(lines, 's:convert(v:val, &encoding, encoding)')
  endif
  if &bomb && encoding =~? '^utf-\=8$'
    let lines[0] = "\xef\xbb\xbf" . lines[0]
  endif
  if &endofline || (&fixendofline && !&binary)
    call add(lines, '')
  endif
  return lines
endfunction

function! s:convert(text, from, to) abort
  if a:text ==# ''
    return ''
  endif
  let converted = iconv(a:text, a:from, a:to)
  if converted ==# ''
    throw 'the buffer cannot be written as ' . a:to
  endif
  return converted
endfunction

" Runs mivo; returns {'lines': …, 'report': …} or {'error': message}.
function! s:run(switches) abort
  let program = get(g:, 'mivo_program', 'mivo')
  if !executable(program)
    return {'error': program . ' cannot be run (g:mivo_program)'}
  endif
  try
    let input = s:file_lines()
  catch
    return {'error': v:exception}
  endtry
  let encoding = &fileencoding !=# '' ? &fileencoding : &encoding
  " A folder of our own: nobody else can put a file or a link where mivo writes.
  let folder = tempname()
  call mkdir(folder, '', 0700)
  try
    call writefile(input, folder . '/in.txt', 'b')
    " Relative names, as a name that begins with "/" would be taken for a switch; the report
    " first, so that a "/" switch of the user's does not make "-b" a name.
    let command = 'cd ' . shellescape(folder) . ' && ' . shellescape(program) . ' -b '
          \ . join(map(s:switches(a:switches), 'shellescape(v:val)'))
          \ . ' in.txt out.txt 2>err.txt'
    let report = system(command)
    if v:shell_error != 0
      let message = join(readfile(folder . '/err.txt', 'b'), "\n")
      if message ==# ''
        let message = substitute(report, '\r', '', 'g')
      endif
      return {'error': message !=# '' ? message : 'mivo ended with status ' . v:shell_error}
    endif
    let lines = readfile(folder . '/out.txt', 'b')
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
function! s:replace_lines(lines) abort
  let view = winsaveview()
  if getline(1, '$') !=# a:lines
    call setline(1, a:lines)
    if line('$') > len(a:lines)
      silent execute (len(a:lines) + 1) . ',$delete _'
    endif
  endif
  if &fileformat !=# 'dos'
    setlocal fileformat=dos
  endif
  call winrestview(view)
endfunction

function! s:show_failure(message) abort
  echohl ErrorMsg
  echomsg 'mivo: ' . a:message
  echohl None
  let line = matchstr(a:message, 'amount out of range on line \zs\d\+\ze\.')
  if line !=# ''
    call setloclist(0, [], ' ', {'title': 'mivo', 'items':
          \ [{'bufnr': bufnr(''), 'lnum': str2nr(line), 'text': a:message}]})
  endif
endfunction

" A location list that mivo filled goes once the ledger is whole again.
function! s:clear_locations() abort
  if get(getloclist(0, {'title': 1}), 'title', '') ==# 'mivo'
    call setloclist(0, [], 'r')
  endif
endfunction
