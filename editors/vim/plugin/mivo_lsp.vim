" mivo-lsp for ledgers in Neovim 0.7+ (lua/mivo/lsp.lua), once g:mivo_lsp asks for it: Neovim
" 0.7's client makes an update of a 200,000-line ledger take minutes instead of seconds, as it
" handles the change of every line alone. Vim keeps the package as it is.
if exists('g:loaded_mivo_lsp') || !has('nvim-0.7')
  finish
endif
let g:loaded_mivo_lsp = 1

augroup mivo_lsp
  autocmd!
  autocmd FileType mivo if get(g:, 'mivo_lsp', 0) isnot 0 | call luaeval('require("mivo.lsp").attach(_A)', str2nr(expand('<abuf>'))) | endif
augroup END
