-- Neovim's built-in client with mivo-lsp, headless: the last line of a ledger that has no last
-- line end is deleted (G dd, which Neovim sends as a deletion to one line past the text), an
-- entry is added, and the buffer is formatted and written.
--   nvim --headless -u NONE -i NONE -c 'luafile nvim_last_line.lua'
-- with MIVO_LSP, LEDGER and RESULT in the environment. RESULT gets one line per finding.
local results = {}
local function say(line) table.insert(results, line) end

local ok, failure = pcall(function()
  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('LEDGER')))
  local buffer = vim.api.nvim_get_current_buf()
  local client = vim.lsp.start_client({ name = 'mivo', cmd = { os.getenv('MIVO_LSP') } })
  assert(client, 'the client did not start')
  vim.lsp.buf_attach_client(buffer, client)
  assert(vim.wait(10000, function() return vim.lsp.buf_is_attached(buffer, client) and
    vim.lsp.get_client_by_id(client).initialized end, 50), 'not initialized')
  -- Each edit as a user makes it; the client sends the changes it holds back before any request,
  -- so the formatting is of the text as edited.
  vim.cmd('normal! Gdd')
  vim.wait(200)
  vim.cmd('set noautoindent')
  vim.cmd('normal! Go  11/03 c -4.00')
  vim.lsp.buf.formatting_sync(nil, 10000)
  vim.cmd('write')
  -- The diagnostics sent before the formatting's answer: none says the server is out of step.
  vim.wait(200)
  for _, d in ipairs(vim.diagnostic.get(buffer)) do
    if d.severity == 1 then say('error ' .. d.message) end
  end
  say('written')
end)
if not ok then say('error ' .. tostring(failure)) end
vim.fn.writefile(results, os.getenv('RESULT'))
vim.cmd((ok and 'qa!' or 'cquit!'))
