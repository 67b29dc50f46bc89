-- mivo-lsp in Neovim 0.7+: checks as one types, the balance at the cursor, hover, completion,
-- mark cleared and reconcile, for every `mivo` buffer. The update (:Mivo, update on save) stays
-- the package's own, so a ledger is updated the same way with or without the server.
local M = {}

local client_id -- one server for every ledger of the session
local said_missing = false
local namespace = vim.api.nvim_create_namespace('mivo_lsp_balance')

-- g:mivo_lsp: 0 (the default) starts no server, a string names it, 1 is the mivo-lsp beside the
-- mivo program the package runs (g:mivo_program), else the one on PATH.
local function server_program()
  local setting = vim.g.mivo_lsp
  if setting == 0 or setting == false then return nil end
  if type(setting) == 'string' and setting ~= '' then
    if vim.fn.executable(setting) == 1 then return vim.fn.exepath(setting) end
    return nil, setting .. ' (g:mivo_lsp) cannot be run'
  end
  local mivo = vim.fn.exepath(vim.g.mivo_program or 'mivo')
  if mivo ~= '' then
    local beside = vim.fn.fnamemodify(mivo, ':h') .. '/mivo-lsp'
    if vim.fn.executable(beside) == 1 then return beside end
  end
  if vim.fn.executable('mivo-lsp') == 1 then return vim.fn.exepath('mivo-lsp') end
  return nil, 'mivo-lsp cannot be run (not beside g:mivo_program, not on PATH)'
end

-- The package's switches (a string or a list) as the server takes them.
local function switches(value)
  if type(value) == 'string' then return vim.split(vim.trim(value), '%s+', { trimempty = true }) end
  if type(value) == 'table' then return value end
  return {}
end

local function buffer_switches(bufnr)
  local ok, own = pcall(vim.api.nvim_buf_get_var, bufnr, 'mivo_switches')
  return switches(ok and own or vim.g.mivo_switches)
end

-- Each ledger's switches are its own (b:mivo_switches), asked for by its URI.
local function configuration(_, result)
  local answers = {}
  for _, item in ipairs(result.items or {}) do
    local bufnr = item.scopeUri and vim.uri_to_bufnr(item.scopeUri)
    local chosen = bufnr and buffer_switches(bufnr) or switches(vim.g.mivo_switches)
    table.insert(answers, item.section == 'mivo' and { switches = chosen } or vim.NIL)
  end
  return answers
end

local function live_client()
  local client = client_id and vim.lsp.get_client_by_id(client_id)
  if client and not client.is_stopped() then return client end
  return nil
end

-- New checks follow a new pass, which may change the balance shown: a change of the ledger's
-- switches after it was opened, or a change made elsewhere than at the cursor.
local function checked(err, result, ctx, config)
  vim.lsp.handlers['textDocument/publishDiagnostics'](err, result, ctx, config)
  local bufnr = result and result.uri and vim.uri_to_bufnr(result.uri)
  if bufnr and bufnr == vim.api.nvim_get_current_buf() then M.show_balance(bufnr) end
end

local function start(program)
  if live_client() then return client_id end
  client_id = vim.lsp.start_client({
    name = 'mivo',
    cmd = { program },
    init_options = { switches = switches(vim.g.mivo_switches) },
    handlers = { ['workspace/configuration'] = configuration, ['textDocument/publishDiagnostics'] = checked },
    -- 0.7 answers workspace/configuration but does not say so.
    capabilities = vim.tbl_deep_extend('force', vim.lsp.protocol.make_client_capabilities(),
      { workspace = { configuration = true } }),
    -- A keystroke's checks come at once: the server takes a change of a 200,000-line ledger
    -- in milliseconds, so holding changes back would only delay them.
    flags = { debounce_text_changes = 0 },
  })
  return client_id
end

local function say(message, level)
  vim.schedule(function()
    vim.api.nvim_echo({ { 'mivo: ' .. message, level or 'WarningMsg' } }, true, {})
  end)
end

-- The balance after the cursor's line, from the server's hover: at the line's end as virtual
-- text (g:mivo_lsp_balance = 'virtual', the default), in the echo area ('echo'), or not (0).
local function balance_words(value)
  local balance = value:match('balance after it ([^;]+)') or value:match('sets the balance to ([^;]+)')
    or value:match('^no entry; balance ([^;]+)')
  if not balance then return nil end
  local cleared = value:match('cleared %(starred%) balance ([^;]+)')
  return 'balance ' .. balance .. (cleared and ('  cleared ' .. cleared) or '')
end

local asked = {} -- per buffer: the newest question, so an older answer is dropped

function M.show_balance(bufnr)
  bufnr = bufnr or vim.api.nvim_get_current_buf()
  local where = vim.g.mivo_lsp_balance or 'virtual'
  local client = live_client()
  if where == 0 or not client or not vim.lsp.buf_is_attached(bufnr, client_id) then return end
  if vim.api.nvim_get_current_buf() ~= bufnr then return end
  local line = vim.api.nvim_win_get_cursor(0)[1] - 1
  asked[bufnr] = (asked[bufnr] or 0) + 1
  local question = asked[bufnr]
  client.request('textDocument/hover', {
    textDocument = { uri = vim.uri_from_bufnr(bufnr) }, position = { line = line, character = 0 },
  }, function(err, result)
    if question ~= asked[bufnr] or not vim.api.nvim_buf_is_valid(bufnr) then return end
    local words = not err and result and result.contents and balance_words(result.contents.value or '')
    vim.api.nvim_buf_clear_namespace(bufnr, namespace, 0, -1)
    if where == 'echo' then
      if words then vim.api.nvim_echo({ { words } }, false, {}) end
    elseif words and line < vim.api.nvim_buf_line_count(bufnr) then
      vim.api.nvim_buf_set_extmark(bufnr, namespace, line, 0,
        { virt_text = { { words, 'Comment' } }, virt_text_pos = 'eol' })
    end
    vim.b[bufnr].mivo_balance_shown = words or ''
  end, bufnr)
end

-- Mark cleared or not cleared: the server's code action on the lines [first, last] (from 1).
function M.mark(bufnr, first, last, title)
  local client = live_client()
  if not client then return say('mivo-lsp is not running') end
  local params = {
    textDocument = { uri = vim.uri_from_bufnr(bufnr) },
    range = { start = { line = first - 1, character = 0 }, ['end'] = { line = last - 1, character = 0 } },
    context = { diagnostics = {} },
  }
  local answer, err = client.request_sync('textDocument/codeAction', params, 5000, bufnr)
  if not answer or answer.err then
    return say('mivo-lsp did not answer: ' .. tostring(err or (answer.err and answer.err.message)))
  end
  for _, action in ipairs(answer.result or {}) do
    if action.title == title and action.edit then
      vim.lsp.util.apply_workspace_edit(action.edit, client.offset_encoding)
      return
    end
  end
  say('no entry to change there', 'None')
end

-- :MivoReconcile {balance} [{line}]: the statement's ending balance and, optionally, its last
-- line; the entries not cleared up to it go to the location list.
function M.reconcile(bufnr, args)
  local client = live_client()
  if not client then return say('mivo-lsp is not running') end
  local statement, line = args[1], tonumber(args[2])
  local arguments = { vim.uri_from_bufnr(bufnr), statement }
  if line then table.insert(arguments, line - 1) end
  local answer, err = client.request_sync('workspace/executeCommand',
    { command = 'mivo.reconcile', arguments = arguments }, 5000, bufnr)
  if not answer or answer.err then
    return say(tostring(err or (answer.err and answer.err.message)), 'ErrorMsg')
  end
  local r = answer.result
  local items = {}
  for _, index in ipairs(r.uncleared or {}) do
    local text = vim.api.nvim_buf_get_lines(bufnr, index, index + 1, false)[1] or ''
    table.insert(items, { bufnr = bufnr, lnum = index + 1, col = 1, text = 'not cleared: ' .. text })
  end
  vim.fn.setloclist(0, {}, ' ', { title = 'mivo: not cleared', items = items })
  vim.b[bufnr].mivo_reconciled = r
  vim.api.nvim_echo({ { string.format('mivo: cleared %s; statement %s; difference %s; %d not cleared',
    r.cleared, r.statement, r.difference, #items) } }, true, {})
end

function M.reconcile_end(bufnr)
  local client = live_client()
  if not client then return end
  client.request_sync('workspace/executeCommand',
    { command = 'mivo.reconcileEnd', arguments = { vim.uri_from_bufnr(bufnr) } }, 5000, bufnr)
end

local function commands(bufnr)
  local command = vim.api.nvim_buf_create_user_command
  command(bufnr, 'MivoCleared', function(o) M.mark(bufnr, o.line1, o.line2, 'Mark cleared') end,
    { range = true, desc = 'mivo: star the entries of the lines' })
  command(bufnr, 'MivoNotCleared', function(o) M.mark(bufnr, o.line1, o.line2, 'Mark not cleared') end,
    { range = true, desc = 'mivo: take the entries\' stars away' })
  command(bufnr, 'MivoReconcile', function(o)
    if o.bang then return M.reconcile_end(bufnr) end
    if #o.fargs < 1 or #o.fargs > 2 then return say('usage: :MivoReconcile {balance} [{line}]', 'ErrorMsg') end
    M.reconcile(bufnr, o.fargs)
  end, { nargs = '*', bang = true, desc = 'mivo: reconcile against a statement' })
end

-- Called for each buffer given the filetype mivo.
function M.attach(bufnr)
  bufnr = bufnr or vim.api.nvim_get_current_buf()
  local program, wanted = server_program()
  if not program then
    if wanted and not said_missing then
      said_missing = true
      say(wanted .. ': no checks or'
        .. ' balances as you type; :Mivo works as before. It comes with mivo\'s releases.')
    end
    return
  end
  local id = start(program)
  if not id then return end
  vim.lsp.buf_attach_client(bufnr, id)
  vim.bo[bufnr].omnifunc = 'v:lua.vim.lsp.omnifunc'
  if vim.fn.maparg('K', 'n') == '' then
    vim.keymap.set('n', 'K', vim.lsp.buf.hover, { buffer = bufnr, desc = 'mivo: the line\'s balances' })
  end
  commands(bufnr)
  local group = vim.api.nvim_create_augroup('mivo_lsp_' .. bufnr, { clear = true })
  vim.api.nvim_create_autocmd({ 'CursorMoved', 'CursorMovedI', 'TextChanged', 'TextChangedI' }, {
    group = group, buffer = bufnr, callback = function() M.show_balance(bufnr) end,
  })
end

return M
