-- mivo's Vim package in Neovim with mivo-lsp beside mivo, headless, the main loop running
-- between steps (so CursorMoved and TextChangedI come as when one types). Started by
-- nvim_package_test.sh with MIVO_PLUGIN, MIVO, WORK and RESULT in the environment; RESULT gets
-- one line per finding, then "done".
local results = {}
local function say(line) table.insert(results, line) end
local work = os.getenv('WORK')
local case = os.getenv('CASE')

vim.o.runtimepath = os.getenv('MIVO_PLUGIN') .. ',' .. vim.o.runtimepath
vim.g.mivo_program = os.getenv('MIVO')
vim.g.mivo_file_patterns = { '*/book.txt', '*/other.txt' }
-- The server is asked for; left unset (the case 'off'), none starts.
if case ~= 'off' and case ~= 'named' then vim.g.mivo_lsp = 1 end
if case == 'named' then vim.g.mivo_lsp = work .. '/no-such-server' end
vim.cmd('filetype plugin on')
vim.cmd('runtime plugin/mivo.vim')
vim.cmd('runtime plugin/mivo_lsp.vim')

local function finish()
  say('done')
  vim.fn.writefile(results, os.getenv('RESULT'))
  vim.cmd('qa!')
end

local test = coroutine.create(function()
  local function pause(ms)
    local me = coroutine.running()
    vim.defer_fn(function() assert(coroutine.resume(me)) end, ms)
    coroutine.yield()
  end
  local function until_(what, check)
    for _ = 1, 200 do
      if check() then return true end
      pause(25)
    end
    say('timed out waiting for ' .. what)
    return false
  end
  local function type_keys(keys)
    vim.api.nvim_feedkeys(vim.api.nvim_replace_termcodes(keys, true, false, true), 'nt', false)
    pause(0)
  end
  local function line(n) return vim.api.nvim_buf_get_lines(0, n - 1, n, true)[1] end

  vim.cmd('edit ' .. vim.fn.fnameescape(work .. '/book.txt'))
  local buffer = vim.api.nvim_get_current_buf()
  pause(50)
  local attached = #vim.lsp.buf_get_clients(buffer)
  say('clients ' .. attached)
  if attached == 0 then
    -- Without the server everything of today works: :Mivo updates the buffer.
    vim.cmd('silent Mivo')
    say('updated ' .. line(2))
    vim.cmd('edit ' .. vim.fn.fnameescape(work .. '/other.txt'))
    pause(50)
    local said = 0
    for _, m in ipairs(vim.split(vim.fn.execute('messages'), '\n')) do
      if m:find('cannot be run', 1, true) then say((m:gsub(vim.pesc(work), 'WORK'))) said = said + 1 end
    end
    say('missing said ' .. said)
    say('MivoCleared ' .. vim.fn.exists(':MivoCleared'))
    return
  end
  until_('initialized', function() return vim.lsp.buf_get_clients(buffer)[1].initialized end)
  say('omnifunc ' .. vim.bo.omnifunc)
  say('K ' .. (vim.fn.maparg('K', 'n') ~= '' and 'mapped' or 'none'))

  -- The balance at the cursor, as it moves.
  local namespace = vim.api.nvim_create_namespace('mivo_lsp_balance')
  vim.api.nvim_win_set_cursor(0, { 3, 0 })
  until_('the balance', function() return #vim.api.nvim_buf_get_extmarks(buffer, namespace, { 2, 0 }, { 2, -1 }, {}) > 0 end)
  local marks = vim.api.nvim_buf_get_extmarks(buffer, namespace, 0, -1, { details = true })
  for _, m in ipairs(marks) do say('shown on ' .. (m[2] + 1) .. ': ' .. m[4].virt_text[1][1]) end

  -- An amount out of range, typed: its error comes as one types.
  vim.api.nvim_win_set_cursor(0, { 4, 0 })
  type_keys('A +99999999999999999999.00<Esc>')
  until_('the error', function() return #vim.diagnostic.get(buffer, { severity = 1 }) > 0 end)
  for _, d in ipairs(vim.diagnostic.get(buffer, { severity = 1 })) do
    say('error on ' .. (d.lnum + 1) .. ': ' .. d.message)
  end
  vim.cmd('normal! u')
  until_('no error', function() return #vim.diagnostic.get(buffer, { severity = 1 }) == 0 end)

  -- A digit typed over: the balance shown follows.
  vim.api.nvim_win_set_cursor(0, { 2, 13 })
  type_keys('r6')
  until_('the new balance', function() return vim.b.mivo_balance_shown:find('^balance 16.00') end)
  say('retyped ' .. line(2) .. ': ' .. vim.b.mivo_balance_shown)
  vim.cmd('normal! u')

  -- Mark cleared, on a range, then not cleared on one line.
  vim.cmd('3,4MivoCleared')
  say('cleared ' .. line(3) .. ' / ' .. line(4))
  vim.cmd('3MivoNotCleared')
  say('not cleared ' .. line(3))

  -- Reconcile against a statement ending at line 2, then the entry marked: reconciled.
  vim.cmd('MivoReconcile 15.00 2')
  local r = vim.b.mivo_reconciled
  say('reconcile ' .. r.cleared .. ' ' .. r.difference)
  for _, item in ipairs(vim.fn.getloclist(0)) do say('not cleared at ' .. item.lnum) end
  vim.cmd('2MivoCleared')
  until_('reconciled', function() return vim.fn.execute('messages'):find('reconciled:', 1, true) end)
  say('reconciled')

  -- The update stays the package's: :Mivo writes the columns.
  vim.cmd('silent Mivo')
  say('updated ' .. line(3))

  -- In the next ledger: a K of the user's own stays, and the ledger's own switches reach the
  -- server (only starred lines summed).
  vim.cmd('nnoremap K :echo "mine"<CR>')
  vim.cmd('autocmd FileType mivo let b:mivo_switches = "-*"')
  vim.cmd('edit ' .. vim.fn.fnameescape(work .. '/other.txt'))
  say('K in the next ' .. vim.fn.maparg('K', 'n'))
  vim.api.nvim_win_set_cursor(0, { 3, 0 })
  until_('its balance', function() return vim.b.mivo_balance_shown == 'balance 3.00  cleared 3.00' end)
  say('next shown ' .. vim.b.mivo_balance_shown)
end)

vim.defer_fn(function()
  local ok, failure = coroutine.resume(test)
  if not ok then say('error ' .. tostring(failure)) end
  local function wait_end()
    if coroutine.status(test) == 'dead' then return finish() end
    vim.defer_fn(wait_end, 50)
  end
  wait_end()
end, 0)
vim.defer_fn(function() say('the test took too long') finish() end, 60000)
