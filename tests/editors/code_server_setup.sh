#!/usr/bin/env bash
# Installs code-server (VS Code served to a browser) and puppeteer-core from the npm registry
# into FOLDER, for the extension's test in a real VS Code, and prints code-server's path:
# code_server_setup.sh FOLDER. Nothing is downloaded from elsewhere: code-server's search tool
# would fetch a ripgrep program, so Debian's (the ripgrep package) is put where its installer
# looks for a finished download. Needs Node 20, ripgrep, libkrb5-dev and a C++ compiler.
set -euo pipefail
folder=$1
code_server_version=4.100.3
puppeteer_version=24.43.1
mkdir -p "$folder"
cd "$folder"
marker=installed-$code_server_version-$puppeteer_version
if [ ! -f "$marker" ]; then
  rm -rf node_modules package.json package-lock.json
  echo '{"private": true}' > package.json
  npm install --no-audit --no-fund --ignore-scripts "code-server@$code_server_version" \
    "puppeteer-core@$puppeteer_version" >&2
  # The ripgrep installer takes a finished download from its cache folder.
  vscode=node_modules/code-server/lib/vscode
  ripgrep=$(node -p "require('./$vscode/npm-shrinkwrap.json').packages['node_modules/@vscode/ripgrep'].version")
  scratch=$(mktemp -d)
  (cd "$scratch" && npm pack --silent "@vscode/ripgrep@$ripgrep" >/dev/null && tar xzf ./*.tgz)
  release=$(sed -n "s/^const VERSION = '\(.*\)';/\1/p" "$scratch/package/lib/postinstall.js")
  cache=$(node -p "require('os').tmpdir()")/vscode-ripgrep-cache-$ripgrep
  mkdir -p "$cache" "$scratch/rg"
  cp "$(command -v rg)" "$scratch/rg/rg"
  tar czf "$cache/ripgrep-$release-x86_64-unknown-linux-musl.tar.gz" -C "$scratch/rg" rg
  rm -rf "$scratch"
  # Native modules are built here, against the installed Node's own headers (node-gyp would
  # download them otherwise); node-gyp itself comes from the npm registry.
  node_prefix=$(node -p "require('path').dirname(require('path').dirname(process.execPath))")
  [ -f "$node_prefix/include/node/node.h" ] ||
    { echo "Node's headers are not in $node_prefix/include/node (Debian: libnode-dev)" >&2; exit 1; }
  export npm_config_yes=true npm_config_unsafe_perm=true npm_config_nodedir=$node_prefix
  npm rebuild argon2 --foreground-scripts >&2
  npm rebuild code-server --foreground-scripts >&2
  touch "$marker"
fi
echo "$folder/node_modules/.bin/code-server"
