// The VS Code extension in VS Code itself: code-server serves it, Debian's headless Chromium
// shows it, and puppeteer-core types as a person would. The files on disk are checked.
// node vscode_test.js CODE_SERVER VSIX MIVO (puppeteer-core found through NODE_PATH).
'use strict';
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const [codeServer, vsix, mivo] = process.argv.slice(2);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-vscode-'));
const workspace = path.join(scratch, 'ledgers');
const data = path.join(scratch, 'data');
const settingsFile = path.join(data, 'User', 'settings.json');

const ledger =
  '          =0\n' +
  '  11/20/10 *{0}paper at staples                -32.58\n' +
  '  11/20/10 *{0}tech mags @ b&n                 -27.94    |   9.99\n' +
  'pay day +100.00\n' +
  'a note\n';
const outOfRange = '=1.00\nok -1.00\ntoo much +99999999999999999999.00\n';
const nonAscii = Buffer.from('caf\u00e9 cr\u00e8me -3.50\nsal\u00e4r +1200.00\n', 'utf8');
const latin1 = Buffer.from('caf\u00e9 cr\u00e8me -3.50\nsal\u00e4r +1200.00\n', 'latin1');
// "ポ|" in Shift JIS: the character's second byte is a bar.
const sjis = Buffer.from([0x83, 0x7c, 0x7c, 0x20, 0x2d, 0x31, 0x2e, 0x30, 0x30, 0x0a]);

// What mivo writes for `bytes` run over a file, as bytes.
function expected(bytes) {
  const folder = fs.mkdtempSync(path.join(scratch, 'expected-'));
  fs.writeFileSync(path.join(folder, 'e.txt'), bytes);
  execFileSync(mivo, ['e.txt', 'e.txt'], { cwd: folder });
  return fs.readFileSync(path.join(folder, 'e.txt'));
}

// The program the extension runs: mivo, late while the flag file is there (by the seconds it
// holds, three when it is empty), as on a slow disk or a busy machine.
const slowFlag = path.join(scratch, 'slow');
const program = path.join(scratch, 'mivo-or-slow');
fs.writeFileSync(program, `#!/bin/sh\nif [ -e '${slowFlag}' ]; then late=$(cat '${slowFlag}'); sleep "\${late:-3}"; fi\n` +
  `exec '${mivo}' "$@"\n`, { mode: 0o755 });

// Another extension, a formatter of ledgers that changes an amount ("fmt -1.00" becomes
// "fmt -2.00"), as a VSIX: a zip of its manifest, package.json and code.
function formatterVsix() {
  const folder = fs.mkdtempSync(path.join(scratch, 'formatter-'));
  const files = {
    '[Content_Types].xml': '<?xml version="1.0" encoding="utf-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension=".json" ContentType="application/json"/><Default Extension=".js" ContentType="application/javascript"/>' +
      '<Default Extension=".vsixmanifest" ContentType="text/xml"/></Types>',
    'extension.vsixmanifest': '<?xml version="1.0" encoding="utf-8"?><PackageManifest Version="2.0.0" ' +
      'xmlns="http://schemas.microsoft.com/developer/vsx-schema/2011"><Metadata><Identity Language="en-US" Id="reformat" ' +
      'Version="0.0.1" Publisher="test"/><DisplayName>reformat</DisplayName><Description xml:space="preserve">a formatter</Description>' +
      '<Properties><Property Id="Microsoft.VisualStudio.Code.Engine" Value="^1.100.0"/></Properties></Metadata>' +
      '<Installation><InstallationTarget Id="Microsoft.VisualStudio.Code"/></Installation><Dependencies/><Assets>' +
      '<Asset Type="Microsoft.VisualStudio.Code.Manifest" Path="extension/package.json" Addressable="true"/></Assets></PackageManifest>',
    'extension/package.json': JSON.stringify({ name: 'reformat', publisher: 'test', version: '0.0.1',
      engines: { vscode: '^1.100.0' }, main: './extension.js', activationEvents: ['onLanguage:mivo'] }),
    'extension/extension.js': `const vscode = require('vscode');
exports.activate = (context) => context.subscriptions.push(vscode.languages.registerDocumentFormattingEditProvider('mivo', {
  provideDocumentFormattingEdits(document) {
    const edits = [];
    for (let i = 0; i < document.lineCount; ++i) {
      const at = document.lineAt(i).text.indexOf('fmt -1.00');
      if (at >= 0) edits.push(vscode.TextEdit.replace(new vscode.Range(i, at + 5, i, at + 6), '2'));
    }
    return edits;
  },
}));
`,
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(folder, name)), { recursive: true });
    fs.writeFileSync(path.join(folder, name), text);
  }
  const vsixFile = path.join(scratch, 'reformat.vsix');
  execFileSync('python3', ['-c', 'import os, sys, zipfile\n' +
    'with zipfile.ZipFile(sys.argv[2], "w") as z:\n' +
    '  for root, _, names in os.walk(sys.argv[1]):\n' +
    '    for n in names: p = os.path.join(root, n); z.write(p, os.path.relpath(p, sys.argv[1]))\n', folder, vsixFile]);
  return vsixFile;
}

function writeSettings(extra) {
  const settings = {
    'mivo.path': program,
    'files.associations': { '*.ledger': 'mivo' },
    'security.workspace.trust.enabled': false,
    'workbench.startupEditor': 'none',
    'workbench.tips.enabled': false,
    'telemetry.telemetryLevel': 'off',
    'extensions.autoCheckUpdates': false,
    'files.autoSave': 'off',
    'editor.autoClosingBrackets': 'never',
    'editor.acceptSuggestionOnEnter': 'off',
    'editor.quickSuggestions': { other: false, comments: false, strings: false },
    ...extra,
  };
  fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
  fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
}

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until `check` returns true, or fails with `what`.
async function until(what, check, ms = 20000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

async function main() {
  fs.mkdirSync(workspace);
  fs.writeFileSync(path.join(workspace, 'book.ledger'), ledger);
  fs.writeFileSync(path.join(workspace, 'bad.ledger'), outOfRange);
  fs.writeFileSync(path.join(workspace, 'saved.ledger'), ledger);
  fs.writeFileSync(path.join(workspace, 'cafe.ledger'), nonAscii);
  fs.writeFileSync(path.join(workspace, 'latin.ledger'), latin1);
  fs.writeFileSync(path.join(workspace, 'probe.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'sjis.ledger'), sjis);
  fs.writeFileSync(path.join(workspace, 'cursor.ledger'), 'a +1.00\nb -2.00\nnote\n');
  fs.writeFileSync(path.join(workspace, 'slow.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'locked.ledger'), ledger);
  fs.writeFileSync(path.join(workspace, 'one.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'two.ledger'), 'a +2.00\n');
  fs.writeFileSync(path.join(workspace, 'typed.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'auto.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'notes.txt'), 'pay +1.00\n');
  fs.writeFileSync(path.join(workspace, 'lf.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'nolf.ledger'), 'a +1.00\nb -2.00');
  fs.writeFileSync(path.join(workspace, 'during.ledger'), 'a +1.00\nb -2.00\n');
  fs.writeFileSync(path.join(workspace, 'good.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, '(2011) checkbook.ledger'), 'a +1.00\ntoo much +99999999999999999999.00');
  fs.writeFileSync(path.join(workspace, 'focus.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'format.ledger'), 'a +1.00\n');
  fs.writeFileSync(path.join(workspace, 'reopen.ledger'), expected(Buffer.from('a +1.00\n')));
  // A benchmark's settings are there from the start: VS Code sees a change of them only a
  // while later.
  writeSettings(process.env.MIVO_BENCH_LINES
    ? { 'mivo.updateOnSave': true, 'workbench.editorLargeFileConfirmation': 1024 } : {});
  const extensions = path.join(scratch, 'extensions');
  const env = { ...process.env, HOME: scratch, XDG_CONFIG_HOME: path.join(scratch, 'config') };
  const common = ['--extensions-dir', extensions, '--user-data-dir', data];
  execFileSync(codeServer, [...common, '--install-extension', vsix], { env, stdio: 'inherit' });
  execFileSync(codeServer, [...common, '--install-extension', formatterVsix()], { env, stdio: 'inherit' });

  const port = await freePort();
  const server = spawn(
    codeServer,
    [...common, '--bind-addr', `127.0.0.1:${port}`, '--auth', 'none', '--disable-telemetry',
     '--disable-update-check', '--disable-workspace-trust', workspace],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let serverLog = '';
  server.stdout.on('data', (chunk) => (serverLog += chunk));
  server.stderr.on('data', (chunk) => (serverLog += chunk));
  const browser = await puppeteer.launch({
    executablePath: process.env.MIVO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,900'],
    defaultViewport: { width: 1400, height: 900 },
  });
  const page = await browser.newPage();
  try {
    await until('code-server', async () => {
      try {
        await page.goto(`http://127.0.0.1:${port}/?folder=${encodeURIComponent(workspace)}`);
        return true;
      } catch {
        return false;
      }
    });
    await page.waitForSelector('.monaco-workbench', { timeout: 60000 });
    await page.waitForSelector('.explorer-folders-view', { timeout: 60000 });
    const keys = async (...chord) => {
      for (const key of chord) await page.keyboard.down(key);
      for (const key of chord.reverse()) await page.keyboard.up(key);
      await sleep(300);
    };
    const statusBar = () => page.$eval('.statusbar', (bar) => bar.textContent);
    // Waits for the quick pick to list `text` first, then takes it.
    const pick = async (text) => {
      await until(`"${text}" to be offered`, async () =>
        page.$$eval('.quick-input-list .monaco-list-row', (rows, want) =>
          rows.length > 0 && rows[0].textContent.includes(want), text));
      await page.keyboard.press('Enter');
    };
    const open = async (name, ledgerLanguage = true) => {
      await keys('Control', 'p');
      await page.keyboard.type(name);
      await pick(name);
      await until(`${name} to open`, async () =>
        (await page.$$eval('.tab.active', (tabs) => tabs.map((t) => t.textContent))).join()
          .includes(name));
      if (ledgerLanguage) {
        await until('the mivo language', async () => (await statusBar()).includes('mivo ledger'));
      }
      // A file is read a while after its tab shows, and the status bar may still be the last
      // file's.
      await page.waitForSelector('.monaco-editor .view-lines', { visible: true, timeout: 20000 });
      await page.click('.monaco-editor .view-lines');
      await sleep(300);
    };
    const command = async (title) => {
      await keys('F1');
      await page.keyboard.type(title);
      await pick(title);
      await sleep(1500);
    };
    const save = async () => {
      await keys('Control', 's');
      await sleep(1500);
    };
    const onDisk = (name) => fs.readFileSync(path.join(workspace, name));
    const clearNotifications = async () => {
      await keys('Control', 'Shift', 'P');
      await page.keyboard.type('Notifications: Clear All Notifications');
      await pick('Clear All Notifications');
      await sleep(300);
    };
    const workbenchText = () => page.$eval('.monaco-workbench', (w) => w.textContent);
    const notifications = async () =>
      (await page.$$eval('.notification-list-item-message', (items) => items.map((item) => item.textContent))).join('\n');
    const shownLines = () => page.$eval('.monaco-editor .view-lines', (v) => v.textContent.replace(/\u00a0/g, ' '));
    const goTo = async (line, column) => {
      await keys('Control', 'g');
      await page.keyboard.type(`${line}:${column}`);
      await page.keyboard.press('Enter');
      await sleep(300);
    };

    if (process.env.MIVO_BENCH_LINES) {
      const press = async (...chord) => {
        for (const key of chord) await page.keyboard.down(key);
        for (const key of chord.reverse()) await page.keyboard.up(key);
      };
      await bench({ page, open, keys, press, type: (text) => page.keyboard.type(text), pick, goTo, statusBar, onDisk });
      return;
    }

    // The update changes the document in one undo step, keeps the cursor, shows the balance.
    // The first ledger of the window, whose opening wakes the extension, has its item too.
    await open('book.ledger');
    await until('the status-bar item of the first ledger', async () => (await statusBar()).includes('mivo: update'));
    await goTo(3, 7);
    await command('mivo: Update balances');
    await until('the balance', async () => (await statusBar()).includes('Balance is 39.48'));
    assert.match(await statusBar(), /Ln 3, Col 7/);
    assert.match(await statusBar(), /CRLF/);
    assert.deepEqual(onDisk('book.ledger'), Buffer.from(ledger), 'the file changed before a save');
    await save();
    assert.deepEqual(onDisk('book.ledger'), expected(ledger));
    // Ctrl+C copies in a ledger: no key of the extension makes it the start of a chord.
    await keys('Control', 'c');
    await sleep(500);
    assert.ok(!(await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('Waiting for second key'),
              'Ctrl+C waits for a second key');
    await keys('Control', 'z');
    // The balance shown was that of the text the undo took away.
    await until('the balance gone', async () => !(await statusBar()).includes('Balance is'));
    await save();
    // The text comes back whole; its line ends stay CR LF, which mivo reads as it reads LF.
    // (The line ends change in an undo step of their own: VS Code garbles the text when an
    // undo takes back line ends changed after an edit in the same step.)
    assert.equal(onDisk('book.ledger').toString(), ledger.replace(/\n/g, '\r\n'),
                 'one undo did not take it back');
    console.log('ok: update, one undo step, cursor, balance in the status bar');

    // A failure leaves the document and marks the line.
    await open('bad.ledger');
    await command('mivo: Update balances');
    await until('the message', async () =>
      (await page.$eval('.monaco-workbench', (w) => w.textContent))
        .includes('mivo: amount out of range on line 3.'));
    await keys('Control', 'Shift', 'M');
    await until('the problem at line 3', async () => {
      const text = await page.$eval('.monaco-workbench', (w) => w.textContent);
      return text.includes('amount out of range on line 3.') && /\[Ln 3, Col 1\]/.test(text);
    });
    await save();
    assert.deepEqual(onDisk('bad.ledger'), Buffer.from(outOfRange));
    console.log('ok: a failure at line N, the document left as it was');

    // Non-ASCII text, byte for byte.
    await open('cafe.ledger');
    await command('mivo: Update balances');
    await save();
    assert.deepEqual(onDisk('cafe.ledger'), expected(nonAscii));
    console.log('ok: a non-ASCII ledger kept byte for byte');

    // Update on save, and a save that a failure does not stop.
    fs.mkdirSync(path.join(workspace, '.vscode'));
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'), '{"mivo.updateOnSave": true}');
    // The setting reaches the editor when its watcher sees the file, later on a busy machine:
    // a ledger of its own is saved until it is updated.
    await open('probe.ledger');
    await until('update on save to be on', async () => {
      await keys('Control', 'End');
      await page.keyboard.type(' ');
      await save();
      return onDisk('probe.ledger').includes('|');
    }, 60000, 500);
    await open('saved.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('rent -500.00\n');
    await save();
    assert.deepEqual(onDisk('saved.ledger'), expected(Buffer.from(ledger + 'rent -500.00\n')));
    const before = onDisk('saved.ledger').toString();
    await keys('Control', 'End');
    await page.keyboard.type('too much +99999999999999999999.00\n');
    await save();
    assert.equal(onDisk('saved.ledger').toString(),
                 before + 'too much +99999999999999999999.00\r\n');
    console.log('ok: update on save, and a failure does not stop the save');
    await clearNotifications();

    // One Undo after an update on save of a ledger with LF line ends takes the balances back
    // and keeps the CR LF line ends; a second takes those back.
    await open('lf.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('b -2.00\n');
    await save();
    assert.deepEqual(onDisk('lf.ledger'), expected(Buffer.from('a +1.00\nb -2.00\n')));
    await keys('Control', 'z');
    await until('the balances taken back', async () => !(await shownLines()).includes('|'));
    assert.match(await statusBar(), /CRLF/);
    assert.match(await shownLines(), /b -2\.00/);
    await keys('Control', 'z');
    await until('the line ends taken back', async () => !/CRLF/.test(await statusBar()));
    assert.match(await shownLines(), /b -2\.00/);
    console.log('ok: one undo takes an update on save back, a second its CR LF line ends');

    // A cursor at the end of an entry on a last line without a line end stays there.
    await open('nolf.ledger');
    await keys('Control', 'End');
    await save();
    assert.deepEqual(onDisk('nolf.ledger'), expected(Buffer.from('a +1.00\nb -2.00')));
    await until('the cursor on its entry', async () => /Ln 2, Col 8/.test(await statusBar()));
    // A later save that has nothing to change moves nothing and warns of nothing.
    await goTo(1, 3);
    await save();
    await save();
    assert.match(await statusBar(), /Ln 1, Col 3/);
    assert.ok(!(await notifications()).includes('without the update'), 'a plain save was said to be without the update');
    console.log('ok: a cursor at the end of a last entry stays on it; later saves move nothing');

    // Save All with a failing ledger beside a good one: the failing one is named, with its
    // line marked (its last line, without a line end), and said to be saved without the update.
    await open('good.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('b -1.00\n');
    await open('(2011) checkbook.ledger');
    await keys('Control', 'Home');
    await page.keyboard.type('x -1.00\n');
    await command('File: Save All');
    await until('the failing ledger named', async () =>
      (await workbenchText()).includes('mivo: (2011) checkbook.ledger is saved without the update: amount out of range on line 3.'));
    assert.deepEqual(onDisk('good.ledger'), expected(Buffer.from('a +1.00\nb -1.00\n')));
    assert.equal(onDisk('(2011) checkbook.ledger').toString(),
                 'x -1.00\na +1.00\ntoo much +99999999999999999999.00');
    await until('the status bar of a failed save', async () => (await statusBar()).includes('file not updated'));
    if ((await page.$('.markers-panel')) === null) await keys('Control', 'Shift', 'M');
    await until('the problem marked', async () =>
      (await page.$eval('.markers-panel', (panel) => panel.textContent).catch(() => '')).includes('(2011) checkbook.ledger'));
    await clearNotifications();
    console.log('ok: Save All names a failing ledger, marks its last line and says it went without the update');

    // Text typed while mivo runs for a save is saved as typed, never mixed with the update,
    // and said; the next save updates it, what was typed included.
    fs.writeFileSync(slowFlag, '0.9');
    await open('during.ledger');
    await goTo(2, 2);
    await keys('Control', 's');
    await page.keyboard.type(' cash');
    await until('the word why', async () =>
      (await workbenchText()).includes('during.ledger is saved without the update, as it changed while mivo ran'), 10000, 100);
    await until('the typed save', async () => !onDisk('during.ledger').equals(Buffer.from('a +1.00\nb -2.00\n')));
    fs.rmSync(slowFlag);
    assert.equal(onDisk('during.ledger').toString(), 'a +1.00\nb cash -2.00\n');
    assert.match(await shownLines(), /b cash -2\.00/);
    await until('the status bar of a save without the update', async () => (await statusBar()).includes('file not updated'));
    await save();
    assert.deepEqual(onDisk('during.ledger'), expected(Buffer.from('a +1.00\nb cash -2.00\n')));
    await until('the status bar after the next save', async () => (await statusBar()).includes('Balance is -1.00'));
    await clearNotifications();
    console.log('ok: text typed during an update on save is kept whole, said, and updated by the next save');

    // A Latin-1 ledger: mivo reads the bytes the file holds, and the file keeps its encoding.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "files.encoding": "iso88591"}');
    await sleep(3000);
    await open('latin.ledger');
    await until('Latin-1', async () => (await statusBar()).includes('8859-1'));
    await command('mivo: Update balances');
    await save();
    assert.deepEqual(onDisk('latin.ledger'), expected(latin1));
    console.log('ok: a Latin-1 ledger kept byte for byte');

    // Encodings are named as the status bar names them, and a Shift JIS ledger is refused.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "files.encoding": "shiftjis"}');
    await sleep(3000);
    await open('sjis.ledger');
    await until('Shift JIS', async () => (await statusBar()).includes('Shift JIS'));
    await command('mivo: Update balances');
    await until('the refusal', async () =>
      (await page.$eval('.monaco-workbench', (w) => w.textContent))
        .includes('sjis.ledger is written in Shift JIS, which mivo cannot read'));
    assert.deepEqual(onDisk('sjis.ledger'), sjis);
    console.log('ok: a Shift JIS ledger refused, named as VS Code names it');

    // Update on save keeps the cursor where the command keeps it, even when other steps of
    // the save change the text, which must not be taken for a save without the update.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "files.trimTrailingWhitespace": true}');
    await sleep(3000);
    await open('cursor.ledger');
    await goTo(3, 5);
    await page.keyboard.type('   ');
    await goTo(2, 8);
    await page.keyboard.type('0');
    await save();
    await until('the update on save', async () => onDisk('cursor.ledger').includes('|'));
    assert.deepEqual(onDisk('cursor.ledger'), expected(Buffer.from('a +1.00\nb -2.000\nnote\n')));
    assert.match(await statusBar(), /Ln 2, Col 9/);
    await until('the balance', async () => (await statusBar()).includes('Balance is -1.00'));
    assert.ok(!(await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('without the update'),
              'a save whose file holds the update was said to be without it');
    console.log('ok: update on save keeps the cursor, and other save steps raise no false warning');

    // Another formatter on save, which changes an amount: the file holds the update of what
    // was saved, or the save says that it does not, and the status bar too.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'), JSON.stringify({
      'mivo.updateOnSave': true, '[mivo]': { 'editor.formatOnSave': true, 'editor.defaultFormatter': 'test.reformat' } }));
    await sleep(3000);
    await clearNotifications();
    await open('format.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('fmt -1.00\n');
    await save();
    await until('the formatted save', async () => onDisk('format.ledger').includes('fmt -2.00'));
    if (!onDisk('format.ledger').equals(expected(onDisk('format.ledger')))) {
      await until('the word that the balances are stale', async () =>
        (await notifications()).includes('format.ledger was saved with balances that are not up to date'));
      await until('the status bar of a stale file', async () => (await statusBar()).includes('file not updated'));
      console.log('ok: a formatter after the update: the stale balances said');
    } else {
      console.log('ok: a formatter before the update: the file holds the update');
    }
    await clearNotifications();

    // A program slower than VS Code lets a save wait: each such save says so at once, about
    // itself, and VS Code never drops the extension.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'), '{"mivo.updateOnSave": true}');
    await sleep(3000);
    fs.writeFileSync(slowFlag, '');
    await open('slow.ledger');
    const warned = async () =>
      (await page.$$eval('.notification-list-item-message', (items) =>
        items.map((item) => item.textContent))).some((text) =>
        text.includes('slow.ledger is saved without the update'));
    for (let round = 1; round <= 5; ++round) {
      await keys('Control', 'End');
      await page.keyboard.type(`x -${round}.00\n`);
      const before = Date.now();
      await keys('Control', 's');
      await until(`the warning of save ${round}`, warned, 10000, 100);
      assert.ok(Date.now() - before < 3000, `save ${round} waited for the slow program`);
      await until(`save ${round}`, async () => onDisk('slow.ledger').toString().includes(`x -${round}.00`));
      assert.ok(!onDisk('slow.ledger').includes('|'), `save ${round} holds a column`);
      await until(`the status bar after save ${round}`, async () => (await statusBar()).includes('file not updated'));
      await clearNotifications();
    }
    fs.rmSync(slowFlag);
    await keys('Control', 'End');
    await page.keyboard.type('y -1.00\n');
    await save();
    await until('an update on save again', async () => onDisk('slow.ledger').includes('|'));
    await until('the status bar mended', async () => (await statusBar()).includes('Balance is'));
    console.log('ok: a save that outran VS Code said so each time, and the next save was updated');

    // A read-only ledger says why nothing changed, and shows no balance.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"files.readonlyInclude": {"**/locked.ledger": true}}');
    await sleep(3000);
    await open('locked.ledger');
    await command('mivo: Update balances');
    await until('the read-only message', async () =>
      (await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('locked.ledger is read-only'));
    assert.ok(!(await statusBar()).includes('Balance is'), 'a read-only ledger shows a balance');
    assert.deepEqual(onDisk('locked.ledger'), Buffer.from(ledger));
    console.log('ok: a read-only ledger says why nothing changed');

    // The balance shown is the active ledger's own.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'), '{}');
    await sleep(3000);
    await open('one.ledger');
    await command('mivo: Update balances');
    await until('the first balance', async () => (await statusBar()).includes('Balance is 1.00'));
    await open('two.ledger');
    await until('no balance for another ledger', async () => !(await statusBar()).includes('Balance is'));
    await command('mivo: Update balances');
    await until('the second balance', async () => (await statusBar()).includes('Balance is 2.00'));
    await open('one.ledger');
    await until('the first balance again', async () => (await statusBar()).includes('Balance is 1.00'));
    console.log('ok: the status bar shows each ledger its own balance');

    // A ledger updated, closed without saving and opened again shows its file's balance.
    await open('reopen.ledger');
    await until('the balance of the file', async () => (await statusBar()).includes('Balance is 1.00'));
    await keys('Control', 'End');
    await page.keyboard.type('b -5.00\n');
    await command('mivo: Update balances');
    await until('the balance updated', async () => (await statusBar()).includes('Balance is -4.00'));
    await command('View: Revert and Close Editor');
    await open('reopen.ledger');
    await until('the balance of the file again', async () => (await statusBar()).includes('Balance is 1.00'));
    console.log('ok: a ledger closed without saving shows its file\'s balance when opened again');

    // A new ledger not yet saved is updated, not called read-only.
    await keys('Control', 'Alt', 'n');
    await until('a new file', async () =>
      (await page.$$eval('.tab.active', (tabs) => tabs.map((t) => t.textContent))).join().includes('Untitled-'));
    await command('Change Language Mode');
    await page.keyboard.type('mivo ledger');
    await pick('mivo ledger');
    await until('the mivo language', async () => (await statusBar()).includes('mivo ledger'));
    await page.keyboard.type('a +3.00\n');
    await command('mivo: Update balances');
    await until('the balance of a new ledger', async () => (await statusBar()).includes('Balance is 3.00'));
    assert.ok(!/Untitled-\d+ is read-only/.test(await workbenchText()), 'a new ledger was called read-only');
    assert.match(await shownLines(), /\|/);
    await command('View: Revert and Close Editor');
    console.log('ok: a new ledger is updated');

    // Text typed while a slow mivo runs is kept, and the update not made; a cancelled
    // update changes nothing.
    fs.writeFileSync(slowFlag, '');
    await open('typed.ledger');
    await keys('Control', 'End');
    await command('mivo: Update balances');
    await page.keyboard.type('typed -1.00\n');
    await until('the warning', async () =>
      (await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('changed while mivo ran'), 15000);
    await save();
    assert.equal(onDisk('typed.ledger').toString(), 'a +1.00\ntyped -1.00\n');
    await clearNotifications();
    await command('mivo: Update balances');
    await until('the notification', async () =>
      (await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('mivo: updating'), 5000, 50);
    await page.evaluate(() => {
      const cancel = [...document.querySelectorAll('.notification-toast .monaco-button')]
        .find((b) => b.textContent.includes('Cancel'));
      if (cancel) cancel.click();
    });
    await sleep(4000);
    assert.ok(!(await statusBar()).includes('Balance is'), 'a cancelled update shows a balance');
    await save();
    assert.equal(onDisk('typed.ledger').toString(), 'a +1.00\ntyped -1.00\n', 'a cancelled update changed the text');
    fs.rmSync(slowFlag);
    console.log('ok: text typed during a run kept; a cancelled update changes nothing');

    // Update on save in the user settings: another language's file is saved as it is, and so
    // is a ledger saved by itself after a delay.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "files.autoSave": "afterDelay", "files.autoSaveDelay": 500}');
    await sleep(3000);
    await open('notes.txt', false);
    await keys('Control', 'End');
    await page.keyboard.type('more +1.00\n');
    await keys('Control', 's');
    await until('notes saved', async () => onDisk('notes.txt').toString().includes('more'));
    assert.equal(onDisk('notes.txt').toString(), 'pay +1.00\nmore +1.00\n');
    await open('auto.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('b -1.00\n');
    await until('the automatic save', async () => onDisk('auto.ledger').toString().includes('b -1.00'));
    await sleep(1500);
    assert.equal(onDisk('auto.ledger').toString(), 'a +1.00\nb -1.00\n', 'an automatic save was updated');
    // The status bar says the file holds stale balances, and the next save asked for mends it,
    // though the document has no change left to save.
    await until('the status bar of an automatic save', async () => (await statusBar()).includes('file not updated'));
    await keys('Control', 's');
    await until('the next save updated', async () => onDisk('auto.ledger').includes('|'));
    assert.deepEqual(onDisk('auto.ledger'), expected(Buffer.from('a +1.00\nb -1.00\n')));
    await until('the status bar mended', async () => (await statusBar()).includes('Balance is 0.00'));
    // Saved on leaving the editor: the ledger under the cursor is not rewritten.
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "files.autoSave": "onFocusChange"}');
    await sleep(3000);
    await open('focus.ledger');
    await keys('Control', 'End');
    await page.keyboard.type('b -4.00');
    await keys('Control', 'Shift', 'E');
    await until('the save on leaving', async () => onDisk('focus.ledger').toString().includes('b -4.00'));
    await sleep(1500);
    assert.equal(onDisk('focus.ledger').toString(), 'a +1.00\nb -4.00', 'a save on leaving the editor was updated');
    assert.ok(!(await shownLines()).includes('|'), 'the ledger under the cursor was rewritten');
    await until('the status bar of a save on leaving', async () => (await statusBar()).includes('file not updated'));
    fs.writeFileSync(path.join(workspace, '.vscode', 'settings.json'), '{}');
    console.log('ok: another language\'s file and an automatic save are saved as they are');

    // In a workspace of two folders each folder's own settings hold for its ledgers.
    const folders = ['left', 'right'].map((name) => path.join(scratch, name));
    for (const folder of folders) {
      fs.mkdirSync(path.join(folder, '.vscode'), { recursive: true });
      fs.writeFileSync(path.join(folder, `${path.basename(folder)}.ledger`), 'a +1.00\n');
    }
    fs.writeFileSync(path.join(folders[0], '.vscode', 'settings.json'),
                     '{"mivo.updateOnSave": true, "mivo.switches": ["-v40"]}');
    fs.writeFileSync(path.join(folders[1], '.vscode', 'settings.json'), '{"mivo.updateOnSave": false}');
    const both = path.join(scratch, 'both.code-workspace');
    fs.writeFileSync(both, JSON.stringify({ folders: folders.map((folder) => ({ path: folder })),
                                            settings: { 'mivo.updateOnSave': false } }));
    // Leaving the window may ask whether to; the workspace's folders show once it has read them.
    page.on('dialog', (dialog) => void dialog.accept());
    await until('the workspace of two folders', async () => {
      await page.goto(`http://127.0.0.1:${port}/?workspace=${encodeURIComponent(both)}`);
      return page.waitForSelector('.explorer-folders-view', { timeout: 20000 }).then(() => true, () => false);
    }, 90000, 0);
    await sleep(2000);
    for (const folder of folders) {
      const name = `${path.basename(folder)}.ledger`;
      await open(name);
      await keys('Control', 'End');
      await page.keyboard.type('b -2.00\n');
      await save();
      await until(`${name} saved`, async () =>
        fs.readFileSync(path.join(folder, name)).toString().includes('b -2.00'));
      if (folder === folders[0]) {
        // A folder's settings reach VS Code a while after its window opens, later on a busy
        // machine: the ledger is saved again until they hold (a save asked for is updated
        // even with nothing left to save).
        await until('the folder\'s update on save', async () => {
          if (fs.readFileSync(path.join(folder, name)).includes('|')) return true;
          await save();
          return false;
        }, 60000, 0);
        // The saved file is judged with the folder's switches too: no false warning.
        await until('the balance after the update on save', async () =>
          (await statusBar()).includes('Balance is -1.00'));
        assert.ok(!(await page.$eval('.monaco-workbench', (w) => w.textContent)).includes('without the update'),
                  'a save with the folder\'s switches was said to be without the update');
      }
    }
    const byFolder = folders.map((folder) =>
      fs.readFileSync(path.join(folder, `${path.basename(folder)}.ledger`)).toString());
    const leftExpected = path.join(scratch, 'left-expected');
    fs.mkdirSync(leftExpected);
    fs.writeFileSync(path.join(leftExpected, 'l.txt'), 'a +1.00\nb -2.00\n');
    execFileSync(mivo, ['-v40', 'l.txt', 'l.txt'], { cwd: leftExpected });
    assert.equal(byFolder[0], fs.readFileSync(path.join(leftExpected, 'l.txt')).toString(),
                 'the first folder\'s settings were not used');
    assert.equal(byFolder[1], 'a +1.00\nb -2.00\n', 'the second folder\'s ledger was updated');
    console.log('ok: each folder of a workspace of two has its own settings');
    await page.screenshot({ path: path.join(process.env.MIVO_SCREENSHOTS || scratch, 'vscode.png') });
  } catch (error) {
    console.log(serverLog.slice(-4000));
    const shot = path.join(process.env.MIVO_SCREENSHOTS || os.tmpdir(), 'vscode-failure.png');
    await page.screenshot({ path: shot }).catch(() => {});
    console.log(`the screen at the failure: ${shot}`);
    throw error;
  } finally {
    await browser.close();
    server.kill();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// Times the first update, a save with update on save after one amount changed, and the undo
// of that update, on ledgers of MIVO_BENCH_LINES lines (bench/vscode.sh), beside mivo alone.
// Each time runs from the key that starts it until the screen or the file shows it is done.
async function bench({ page, open, keys, press, type, pick, goTo, statusBar, onDisk }) {
  // The longest the window stood still (no frame drawn) from a step's key until a second after
  // it was done: what the user waits through with no keystroke taken.
  const freezes = [];
  const timed = async (what, start, done) => {
    await page.evaluate(() => {
      window.mivoFreeze = 0;
      window.mivoWatch = true;
      let last = performance.now();
      const tick = (now) => {
        window.mivoFreeze = Math.max(window.mivoFreeze, now - last);
        last = now;
        if (window.mivoWatch) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await start();
    const begun = Date.now();
    await until(what, done, 600000, 20);
    const took = (Date.now() - begun) / 1000;
    await sleep(1000);
    freezes.push(await page.evaluate(() => {
      window.mivoWatch = false;
      return window.mivoFreeze / 1000;
    }));
    return took;
  };
  for (const lines of process.env.MIVO_BENCH_LINES.split(/\s+/).map(Number)) {
    const name = `bench-${lines}.ledger`;
    let text = '          =1000.00\n';
    for (let number = 1; number < lines; ++number) {
      const sign = number % 10 === 0 ? '+' : '-';
      text += `  12/${String((number % 28) + 1).padStart(2, '0')}/26 *{0}item ${String(number).padEnd(24)} ` +
        `${sign}${number % 997}.${String(number % 100).padStart(2, '0')}\n`;
    }
    fs.writeFileSync(path.join(workspace, name), text);
    const folder = fs.mkdtempSync(path.join(scratch, 'alone-'));
    fs.writeFileSync(path.join(folder, 'l.txt'), text);
    const begun = process.hrtime.bigint();
    execFileSync(mivo, ['-b', 'l.txt', 'l.txt'], { cwd: folder });
    const alone = Number(process.hrtime.bigint() - begun) / 1e9;
    // A file this large is shown only when asked.
    await keys('Control', 'p');
    await type(name);
    await pick(name);
    await until('the file', async () => page.evaluate(() => {
      const button = [...document.querySelectorAll('.monaco-button')]
        .find((b) => b.textContent.includes('Open Anyway'));
      if (button) button.click();
      return document.querySelector('.monaco-editor .view-lines') !== null;
    }), 120000);
    await open(name);
    const first = await timed('the first update', async () => {
      await keys('F1');
      await type('mivo: Update balances');
      await pick('mivo: Update balances');
    }, async () => (await statusBar()).includes('Balance is'));
    // An entry near the top: every later balance changes.
    await goTo(10, 1);
    await type('a +1.00 ');
    const before = onDisk(name).length;
    const save = await timed('the save', () => press('Control', 's'),
      async () => onDisk(name).length > before + 1000);
    await until('the balance after the save', async () => (await statusBar()).includes('Balance is'), 60000, 20);
    const undo = await timed('the undo', () => press('Control', 'z'),
      async () => !(await statusBar()).includes('Balance is'));
    const [frozenFirst, frozenSave, frozenUndo] = freezes.splice(0);
    console.log(`${String(lines).padStart(8)} vscode   ${first.toFixed(3).padStart(12)}s ` +
      `${save.toFixed(3).padStart(7)}s ${undo.toFixed(3).padStart(7)}s   ${alone.toFixed(3)}s` +
      `   ${frozenFirst.toFixed(3).padStart(6)}s ${frozenSave.toFixed(3).padStart(6)}s ${frozenUndo.toFixed(3).padStart(6)}s`);
  }
}

main().then(
  () => console.log('VS Code: every test of the extension passed'),
  (error) => {
    console.error(error);
    process.exit(1);
  });
