-- Neovim's built-in client with mivo-lsp, headless, as a user has it: the ledger opened, its
-- diagnostics read, a hover asked for, then the buffer formatted and written.
--   nvim --headless -u NONE -i NONE -l? (0.7: nvim --headless -u NONE -c 'luafile nvim_client.lua')
-- with MIVO_LSP, LEDGER and RESULT in the environment. RESULT gets one line per finding.
local results = {}
local function say(line) table.insert(results, line) end
local function finish(status)
  vim.fn.writefile(results, os.getenv('RESULT'))
  vim.cmd((status == 0 and 'qa!' or 'cquit!'))
end

local ok, failure = pcall(function()
  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('LEDGER')))
  local buffer = vim.api.nvim_get_current_buf()
  local client = vim.lsp.start_client({ name = 'mivo', cmd = { os.getenv('MIVO_LSP') } })
  assert(client, 'the client did not start')
  vim.lsp.buf_attach_client(buffer, client)
  assert(vim.wait(10000, function() return #vim.diagnostic.get(buffer) > 0 end, 50), 'no diagnostics')
  for _, d in ipairs(vim.diagnostic.get(buffer)) do
    say(string.format('diagnostic %d %d %s', d.lnum, d.severity, d.message))
  end
  local answers = vim.lsp.buf_request_sync(buffer, 'textDocument/hover',
    { textDocument = { uri = vim.uri_from_bufnr(buffer) }, position = { line = 1, character = 0 } }, 10000)
  for _, answer in pairs(answers or {}) do
    say('hover ' .. answer.result.contents.value)
  end
  vim.lsp.buf.formatting_sync(nil, 10000)
  vim.cmd('write')
  say('formatted')
  -- The entry's star taken away by the code action, then a reconciliation.
  local uri = vim.uri_from_bufnr(buffer)
  local actions = vim.lsp.buf_request_sync(buffer, 'textDocument/codeAction', {
    textDocument = { uri = uri },
    range = { start = { line = 1, character = 0 }, ['end'] = { line = 1, character = 0 } },
    context = { diagnostics = {} } }, 10000)
  for _, answer in pairs(actions or {}) do
    for _, action in ipairs(answer.result or {}) do
      vim.lsp.util.apply_workspace_edit(action.edit, 'utf-16')
      say('action ' .. action.title .. ': ' .. vim.api.nvim_buf_get_lines(buffer, 1, 2, true)[1]:sub(1, 11))
    end
  end
  local reconciled = vim.lsp.buf_request_sync(buffer, 'workspace/executeCommand',
    { command = 'mivo.reconcile', arguments = { uri, '10.00' } }, 10000)
  for _, answer in pairs(reconciled or {}) do
    say('reconcile difference ' .. answer.result.difference)
  end
end)
if not ok then say('error ' .. tostring(failure)) end
finish(ok and 0 or 1)
