-- Times the Vim package's mivo-lsp client in Neovim 0.7+ (lua/mivo/lsp.lua), headless, the main
-- loop running as when one types. Started by nvim_lsp.sh with MIVO_PLUGIN, MIVO, LEDGER, RUNS
-- and RESULT in the environment; RESULT gets one line of figures.
--   keystroke near the top  a digit of the first amount typed over (r in Normal mode): until
--                           its diagnostics arrive, and until the balance at the cursor shows
--                           the new figure
--   at the end              the same on the last line, where a ledger grows
--   memory                  Neovim's and the server's resident size with the ledger open
local runs = tonumber(os.getenv('RUNS') or '5')
vim.o.runtimepath = os.getenv('MIVO_PLUGIN') .. ',' .. vim.o.runtimepath
vim.g.mivo_program = os.getenv('MIVO')
vim.g.mivo_lsp = 1
vim.g.mivo_file_patterns = { '*.ledger' }
vim.cmd('filetype plugin on')
vim.cmd('runtime plugin/mivo.vim')
vim.cmd('runtime plugin/mivo_lsp.vim')

local published = 0
local publish = vim.lsp.handlers['textDocument/publishDiagnostics']
vim.lsp.handlers['textDocument/publishDiagnostics'] = function(...)
  publish(...)
  published = published + 1
end

local function median(list)
  table.sort(list)
  return list[math.floor((#list + 1) / 2)]
end

local function resident(pid)
  local ok, status = pcall(vim.fn.readfile, '/proc/' .. pid .. '/status')
  if not ok then return 0 end
  for _, line in ipairs(status) do
    local kb = line:match('^VmRSS:%s+(%d+)')
    if kb then return tonumber(kb) / 1024 end
  end
  return 0
end

local bench = coroutine.create(function()
  local function pause(ms)
    local me = coroutine.running()
    vim.defer_fn(function() assert(coroutine.resume(me)) end, ms)
    coroutine.yield()
  end
  local function until_(check)
    for _ = 1, 20000 do
      if check() then return end
      pause(1)
    end
    error('timed out')
  end

  vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('LEDGER')))
  local buffer = vim.api.nvim_get_current_buf()
  until_(function()
    local c = vim.lsp.buf_get_clients(buffer)[1]
    return c and c.initialized and published > 0
  end)
  pause(200)

  -- One keystroke at (line, col), a digit typed over; both times, in seconds.
  local function keystroke(line, col, digit)
    vim.api.nvim_win_set_cursor(0, { line, col })
    until_(function() return (vim.b.mivo_balance_shown or '') ~= '' end)
    pause(50)
    local before_shown, before_published = vim.b.mivo_balance_shown, published
    local start = vim.loop.hrtime()
    vim.api.nvim_feedkeys('r' .. digit, 'nt', false)
    local diagnostic, shown
    until_(function()
      local now = vim.loop.hrtime()
      if not diagnostic and published > before_published then diagnostic = now end
      if not shown and vim.b.mivo_balance_shown ~= before_shown then shown = now end
      return diagnostic and shown
    end)
    return (diagnostic - start) / 1e9, (shown - start) / 1e9
  end

  local function amount_digit(line)
    local text = vim.api.nvim_buf_get_lines(buffer, line - 1, line, true)[1]
    local at = text:find('[+-]%d') -- the amount's first digit
    return at -- 0-based column of that digit is at (1-based position of the sign)
  end

  local figures = {}
  local last = vim.api.nvim_buf_line_count(buffer)
  for _, where in ipairs({ { 'top', 2 }, { 'end', last } }) do
    local diagnostics, shown = {}, {}
    local col = amount_digit(where[2])
    for run = 1, runs do
      local d, s = keystroke(where[2], col, tostring(run % 2 == 1 and 8 or 7))
      table.insert(diagnostics, d)
      table.insert(shown, s)
    end
    table.insert(figures, string.format('%s %.3f %.3f', where[1], median(diagnostics), median(shown)))
  end
  local server = vim.fn.trim(vim.fn.system('pgrep -P ' .. vim.fn.getpid()))
  table.insert(figures, string.format('memory %.1f %.1f', resident(vim.fn.getpid()), resident(server)))
  vim.fn.writefile({ table.concat(figures, ' ') }, os.getenv('RESULT'))
end)

vim.defer_fn(function()
  local ok, failure = coroutine.resume(bench)
  if not ok then vim.fn.writefile({ 'error ' .. tostring(failure) }, os.getenv('RESULT')) end
  local function wait_end()
    if coroutine.status(bench) == 'dead' then return vim.cmd('qa!') end
    vim.defer_fn(wait_end, 50)
  end
  wait_end()
end, 0)
