// mivo in VS Code: the program decides, the extension moves text. mivo runs on the ledger's
// text as its file would hold it, in a private temporary folder, and the document is changed
// to what mivo wrote in one undo step, by edits of the changed columns only, made only to the
// text mivo was given. What is decided is in decide.ts.

import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as vscode from 'vscode';
import {
  asciiKeptApart,
  asUtf8Keeps,
  decodeUtf8,
  encodeUtf8,
  displayName,
  encodingName,
  isUtf8,
  editsFor,
  failureOf,
  fileNameFor,
  firstDifference,
  mivoArguments,
  refusedEncoding,
  refusedProgram,
  type Ending,
  type LineEdit,
} from './decide';

type Outcome = { text: string; report: string } | { error: string } | { cancelled: true };

let diagnostics: vscode.DiagnosticCollection;
let balanceItem: vscode.StatusBarItem;

// What is known of each open ledger, by its URI, for the document it was learnt of: mivo's
// report for its text at one version (a balance is shown only while the text is that text),
// and whether its file was last saved with balances that are not up to date.
interface Known {
  document: vscode.TextDocument;
  balance?: { version: number; report: string };
  staleOnDisk: boolean;
}
const known = new Map<string, Known>();

// Each save of a ledger with update on save, from VS Code's word that it begins until it is
// done. Every save begins with that word, so none outlives the next save of its ledger.
interface Save {
  manual: boolean;
  said: boolean; // why it went without the update has been told
  late: boolean; // VS Code's wait ended before the update was made
}
const saves = new Map<string, Save>();

function knownOf(document: vscode.TextDocument): Known {
  const key = document.uri.toString();
  let entry = known.get(key);
  if (entry === undefined || entry.document !== document) {
    entry = { document, staleOnDisk: false };
    known.set(key, entry);
  }
  return entry;
}

function balanceOf(document: vscode.TextDocument): string | undefined {
  const entry = known.get(document.uri.toString());
  return entry?.document === document && entry.balance?.version === document.version ? entry.balance.report : undefined;
}

function updatesOnSave(document: vscode.TextDocument): boolean {
  return vscode.workspace.getConfiguration('mivo', document).get<boolean>('updateOnSave', false);
}

export function activate(context: vscode.ExtensionContext): void {
  diagnostics = vscode.languages.createDiagnosticCollection('mivo');
  balanceItem = vscode.window.createStatusBarItem('mivo.balance', vscode.StatusBarAlignment.Left, 10);
  balanceItem.name = 'mivo balance';
  balanceItem.command = 'mivo.update';
  context.subscriptions.push(
    diagnostics,
    balanceItem,
    vscode.commands.registerCommand('mivo.update', updateActiveEditor),
    vscode.workspace.onWillSaveTextDocument((event) => {
      const document = event.document;
      const key = document.uri.toString();
      if (document.languageId !== 'mivo' || !updatesOnSave(document)) {
        saves.delete(key);
        return;
      }
      // Only a save the user asked for: an automatic save after a delay or on a change of
      // focus would change the text under the cursor, as the editor's own formatting on save
      // does not.
      const save: Save = { manual: event.reason === vscode.TextDocumentSaveReason.Manual, said: false, late: false };
      saves.set(key, save);
      if (save.manual) event.waitUntil(updateBeforeSave(document, save));
    }),
    vscode.workspace.onDidSaveTextDocument((document) => void checkSave(document)),
    vscode.workspace.onDidChangeTextDocument((event) => {
      if (event.document === vscode.window.activeTextEditor?.document) showBalanceItem();
    }),
    vscode.window.onDidChangeActiveTextEditor((editor) => {
      if (editor?.document.languageId === 'mivo') learnBalanceOnce(editor.document);
      showBalanceItem();
    }),
    // The ledger whose opening woke the extension may be shown before it listens.
    vscode.window.onDidChangeVisibleTextEditors(() => showBalanceItem()),
    vscode.workspace.onDidOpenTextDocument((document) => {
      if (document.languageId === 'mivo') learnBalanceOnce(document);
      showBalanceItem();
    }),
    vscode.workspace.onDidCloseTextDocument((document) => {
      const key = document.uri.toString();
      diagnostics.delete(document.uri);
      if (known.get(key)?.document === document) known.delete(key);
      saves.delete(key);
    }),
  );
  for (const document of vscode.workspace.textDocuments) {
    if (document.languageId === 'mivo') learnBalanceOnce(document);
  }
  showBalanceItem();
}

export function deactivate(): void {}

function showBalanceItem(): void {
  const document = vscode.window.activeTextEditor?.document;
  if (document?.languageId !== 'mivo') {
    balanceItem.hide();
    return;
  }
  const balance = balanceOf(document);
  const entry = known.get(document.uri.toString());
  const stale = entry?.document === document && entry.staleOnDisk;
  if (stale) {
    balanceItem.text = balance !== undefined ? `${balance} $(warning) file not updated` : '$(warning) mivo: file not updated';
    balanceItem.tooltip = updatesOnSave(document)
      ? 'The file was saved without the update: its balances are not up to date. The next save you ask for (Ctrl+S) updates them.'
      : 'The file was saved without the update: its balances are not up to date.';
  } else {
    balanceItem.text = balance ?? 'mivo: update';
    balanceItem.tooltip = balance !== undefined ? 'The balance of the ledger as it stands' : 'Update the balances (mivo: Update balances)';
  }
  balanceItem.show();
}

// A ledger shown again after it was reverted (closed without saving) may be the same document
// at another version: its balance is learnt again, once for each version.
const learnt = new WeakMap<vscode.TextDocument, number>();
function learnBalanceOnce(document: vscode.TextDocument): void {
  if (learnt.get(document) === document.version || balanceOf(document) !== undefined) return;
  learnt.set(document, document.version);
  void learnBalance(document);
}

// The balance of a ledger just opened, when its text holds every balance up to date (as mivo
// would write it), so that the status bar shows it; mivo runs beside the editor, not in it.
async function learnBalance(document: vscode.TextDocument): Promise<void> {
  const version = document.version;
  const outcome = await runMivo(document).catch(() => undefined);
  if (outcome === undefined || !('text' in outcome) || document.isClosed || document.version !== version) return;
  if (document.eol === vscode.EndOfLine.CRLF && outcome.text === document.getText().replace(/\r\n/g, '\n')) {
    knownOf(document).balance = { version, report: outcome.report };
    showBalanceItem();
  }
}

async function updateActiveEditor(): Promise<void> {
  const editor = vscode.window.activeTextEditor;
  if (editor === undefined || editor.document.languageId !== 'mivo') return;
  const document = editor.document;
  const name = displayName(document.uri.path);
  // A new file is a document only until it is saved: there is nothing to refuse yet.
  if (document.uri.scheme !== 'untitled' && vscode.workspace.fs.isWritableFileSystem(document.uri.scheme) === false) {
    showFailure(document, `${name} is read-only here; nothing was changed`);
    return;
  }
  const version = document.version;
  const outcome = await withLateProgress((token) => runMivo(document, token));
  if ('cancelled' in outcome) return;
  if ('error' in outcome) {
    showFailure(document, outcome.error);
    return;
  }
  // Edits are made against the text as it stood when mivo read it: text typed meanwhile
  // would be lost.
  if (document.version !== version) {
    void vscode.window.showWarningMessage(
      `mivo: ${name} changed while mivo ran, so nothing was changed; update it again.`,
    );
    return;
  }
  const selections = editor.selections;
  const edits = editsFor(lines(document), outcome.text);
  if (edits.length > 0 || document.eol !== vscode.EndOfLine.CRLF) {
    // The editor refuses an edit of a text that changed since it was read.
    const applied = await editor.edit((builder) => {
      if (document.eol !== vscode.EndOfLine.CRLF) builder.setEndOfLine(vscode.EndOfLine.CRLF);
      for (const edit of edits) builder.replace(rangeOf(edit), edit.text);
    });
    if (!applied && document.version !== version) {
      void vscode.window.showWarningMessage(
        `mivo: ${name} changed while mivo ran, so nothing was changed; update it again.`,
      );
      return;
    }
    // A read-only editor takes an edit without a change: what counts is the text it holds.
    if (!applied || editsFor(lines(document), outcome.text).length > 0) {
      showFailure(document, `${name} is read-only in the editor, or it did not take the update; nothing was changed`);
      return;
    }
    keepSelections(editor, selections);
  }
  succeeded(document, outcome.report);
}

// Each cursor keeps its line and column: one at the end of an entry stays before the new
// column, one in a changed column is not carried to its end, and one on a last line that had
// no line end stays on it.
function keepSelections(editor: vscode.TextEditor, selections: readonly vscode.Selection[]): void {
  const document = editor.document;
  editor.selections = selections.map(
    (selection) =>
      new vscode.Selection(document.validatePosition(selection.anchor), document.validatePosition(selection.active)),
  );
}

// VS Code waits about 1.5 s for all that runs before a save, and drops a listener that takes
// longer more than a few times: the update gives up in time instead, and says so at once.
const saveBudget = 1200;

// Runs `work`, showing a notification with a cancel button only once it has run for half a
// second: a quick update would only flash one up.
async function withLateProgress<T>(work: (token: vscode.CancellationToken) => Promise<T>): Promise<T> {
  const stop = new vscode.CancellationTokenSource();
  const running = work(stop.token);
  let shown: NodeJS.Timeout | undefined;
  const late = new Promise<void>((resolve) => (shown = setTimeout(resolve, 500)));
  try {
    const first = await Promise.race([running.then(() => true), late.then(() => false)]);
    if (first) return await running;
    return await vscode.window.withProgress(
      { location: vscode.ProgressLocation.Notification, title: 'mivo: updating', cancellable: true },
      (_progress, token) => {
        token.onCancellationRequested(() => stop.cancel());
        return running;
      },
    );
  } finally {
    clearTimeout(shown);
    stop.dispose();
  }
}

// The update of a ledger before VS Code saves it. The extension makes the edits itself, rather
// than handing them to VS Code for the save: VS Code would make them to whatever the document
// holds by then, text typed since mivo read it included, and mix the two. Made here they are
// refused unless the document is still the text mivo was given. The wait VS Code is given
// ends in time whatever mivo does, so that VS Code never stops calling the extension.
function updateBeforeSave(document: vscode.TextDocument, save: Save): Promise<void> {
  const work = updateForSave(document, save).catch((error: unknown) => {
    save.said = true;
    showFailure(document, String(error), `${displayName(document.uri.path)} is saved without the update: `);
  });
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<void>(
    (done) =>
      (timer = setTimeout(() => {
        save.late = true;
        done();
      }, saveBudget + 150)),
  );
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

async function updateForSave(document: vscode.TextDocument, save: Save): Promise<void> {
  const name = displayName(document.uri.path);
  const givenUp = (why: string): void => {
    save.said = true;
    void vscode.window.showWarningMessage(`mivo: ${name} is saved without the update, ${why}`);
  };
  const slow = 'as mivo took longer than VS Code lets a save wait. Run "mivo: Update balances" and save again.';
  const changed = 'as it changed while mivo ran: what you typed is kept. Save again to update it.';
  const started = Date.now();
  const version = document.version;
  const stop = new vscode.CancellationTokenSource();
  const late = setTimeout(() => stop.cancel(), saveBudget);
  let outcome: Outcome;
  try {
    outcome = await runMivo(document, stop.token);
  } finally {
    clearTimeout(late);
    stop.dispose();
  }
  if ('cancelled' in outcome) return givenUp(slow);
  if ('error' in outcome) {
    save.said = true;
    showFailure(document, outcome.error, `${name} is saved without the update: `);
    return;
  }
  if (document.version !== version) return givenUp(changed);
  const crlf = document.eol === vscode.EndOfLine.CRLF;
  if (crlf && outcome.text === document.getText().replace(/\r\n/g, '\n')) {
    succeeded(document, outcome.report);
    return;
  }
  if (Date.now() - started > saveBudget) return givenUp(slow);
  const given = lines(document);
  const cursors = vscode.window.visibleTextEditors
    .filter((editor) => editor.document === document)
    .map((editor) => ({ editor, selections: editor.selections }));
  // The line ends first, in an undo step of their own: VS Code garbles the text when an undo
  // takes back line ends changed in the same step as an edit.
  if (!crlf) {
    const eol = new vscode.WorkspaceEdit();
    eol.set(document.uri, [vscode.TextEdit.setEndOfLine(vscode.EndOfLine.CRLF)]);
    if (!(await vscode.workspace.applyEdit(eol))) return givenUp(changed);
    // What is typed meanwhile reaches this side before or after the line ends: the lines
    // themselves must still be those mivo was given.
    const now = lines(document);
    if (now.length !== given.length || now.some((line, number) => line !== given[number])) return givenUp(changed);
  }
  const edits = editsFor(given, outcome.text);
  let updated = document.version;
  if (edits.length > 0) {
    const update = new vscode.WorkspaceEdit();
    update.set(document.uri, edits.map((edit) => vscode.TextEdit.replace(rangeOf(edit), edit.text)));
    // A workspace edit carries the version of the document it was made for, and VS Code
    // refuses it when the document has changed since.
    const before = document.version;
    if (!(await vscode.workspace.applyEdit(update))) return givenUp(changed);
    // The edit is one step of the document's version, which a large document may reach this
    // side only after VS Code's word that the edit was made.
    updated = before + 1;
  }
  for (const { editor, selections } of cursors) {
    if (editor.document === document) keepSelections(editor, selections);
  }
  diagnostics.delete(document.uri);
  knownOf(document).balance = { version: updated, report: outcome.report };
  showBalanceItem();
}

// After a save of a ledger with update on save, whether the file holds balances up to date
// is told by mivo itself run over the saved file, since other steps of the save (trimming
// white space, another formatter) may change the text after the update, and an automatic
// save is not updated. A file left with stale balances is marked so until a save mends it.
async function checkSave(document: vscode.TextDocument): Promise<void> {
  if (document.languageId !== 'mivo') return;
  const key = document.uri.toString();
  const save = saves.get(key);
  saves.delete(key);
  if (!updatesOnSave(document)) return;
  const version = document.version;
  const report = await reportOfSavedFile(document);
  if (document.isClosed) return;
  const entry = knownOf(document);
  if (report !== undefined) {
    entry.staleOnDisk = false;
    if (document.version === version) entry.balance = { version, report };
  } else {
    entry.staleOnDisk = true;
    if (save?.manual === true && !save.said && save.late) {
      void vscode.window.showWarningMessage(
        `mivo: ${displayName(document.uri.path)} was saved before the update was made: the ` +
          'document holds it now. Save again.',
      );
    } else if (save?.manual === true && !save.said) {
      void vscode.window.showWarningMessage(
        `mivo: ${displayName(document.uri.path)} was saved with balances that are not up to date: ` +
          'another step of the save changed it after the update (another formatter on save?). ' +
          'Run "mivo: Update balances" and save again.',
      );
    }
  }
  showBalanceItem();
}

// mivo's report when the saved file is what mivo makes of it, else undefined.
async function reportOfSavedFile(document: vscode.TextDocument): Promise<string | undefined> {
  let saved: Uint8Array;
  try {
    saved = await vscode.workspace.fs.readFile(document.uri);
  } catch {
    return undefined;
  }
  const settings = vscode.workspace.getConfiguration('mivo', document);
  const outcome = await runProgram(settings.get<string>('path', 'mivo'),
    settings.get<string[]>('switches', []), fileNameFor(document.uri.path), saved);
  if ('error' in outcome || 'cancelled' in outcome) return undefined;
  return Buffer.compare(Buffer.from(outcome.written), Buffer.from(saved)) === 0 ? outcome.report : undefined;
}

function succeeded(document: vscode.TextDocument, report: string): void {
  diagnostics.delete(document.uri);
  knownOf(document).balance = { version: document.version, report };
  showBalanceItem();
}

function lines(document: vscode.TextDocument): string[] {
  const all: string[] = [];
  for (let number = 0; number < document.lineCount; ++number) all.push(document.lineAt(number).text);
  return all;
}

function rangeOf(edit: LineEdit): vscode.Range {
  return new vscode.Range(edit.startLine, edit.startCharacter, edit.endLine, edit.endCharacter);
}

async function runMivo(document: vscode.TextDocument, token?: vscode.CancellationToken): Promise<Outcome> {
  const settings = vscode.workspace.getConfiguration('mivo', document);
  const program = settings.get<string>('path', 'mivo');
  const switches = settings.get<string[]>('switches', []);
  const name = displayName(document.uri.path);
  const refusal = refusedProgram(program);
  if (refusal !== undefined) return { error: refusal };
  if (refusedEncoding(document.encoding)) {
    return {
      error:
        `${name} is written in ${encodingName(document.encoding)}, which mivo cannot read: a byte of a ` +
        'character there can look like ASCII. mivo reads UTF-8, Latin-1 and the other ' +
        'encodings that keep ASCII apart.',
    };
  }
  // The bytes the file would hold: the document's own encoding (a UTF-8 mark included), and
  // line ends mivo reads alike. The encoder puts a stand-in for a character the encoding
  // cannot hold, so the text must come back from the bytes unchanged.
  const text = document.getText();
  const encoding = document.encoding;
  const utf8 = isUtf8(encoding);
  const bytes = utf8 ? encodeUtf8(text, encoding) : await vscode.workspace.encode(text, { encoding });
  const lost = firstDifference(text, utf8 ? asUtf8Keeps(text) : await vscode.workspace.decode(bytes, { encoding }));
  if (lost !== undefined) {
    return {
      error:
        `${name}: line ${lost.line}, column ${lost.column} holds "${lost.character}", which ` +
        `${encodingName(document.encoding)} cannot hold; nothing was changed.`,
    };
  }
  if (!utf8 && !asciiKeptApart(text, bytes)) {
    return {
      error: `${name} holds a character whose bytes in ${encodingName(document.encoding)} look like ASCII, which mivo cannot read.`,
    };
  }
  const ran = await runProgram(program, switches, fileNameFor(document.uri.path), bytes, token);
  if ('error' in ran || 'cancelled' in ran) return ran;
  const updated = utf8 ? decodeUtf8(ran.written, encoding) : await vscode.workspace.decode(ran.written, { encoding });
  return { text: updated.replace(/\r\n/g, '\n'), report: ran.report };
}

// Runs mivo over `bytes` as the file `name`, in a folder of our own, so that nobody else can
// put a file or a link where mivo writes.
async function runProgram(
  program: string,
  switches: readonly string[],
  name: string,
  bytes: Uint8Array,
  token?: vscode.CancellationToken,
): Promise<{ written: Uint8Array; report: string } | { error: string } | { cancelled: true }> {
  const refusal = refusedProgram(program);
  if (refusal !== undefined) return { error: refusal };
  const folder = await mkdtemp(join(tmpdir(), 'mivo-'));
  try {
    await writeFile(join(folder, name), bytes);
    const stop = new AbortController();
    const cancelled = token?.onCancellationRequested(() => stop.abort());
    if (token?.isCancellationRequested) stop.abort();
    const ending = await new Promise<Ending & { aborted: boolean }>((done) => {
      execFile(
        program,
        mivoArguments(switches, name),
        { cwd: folder, encoding: 'utf8', signal: stop.signal, maxBuffer: 1 << 20 },
        (error, out, err) => {
          const failure = error as (NodeJS.ErrnoException & { signal?: string | null }) | null;
          done({
            aborted: stop.signal.aborted,
            status: failure === null ? 0 : typeof failure.code === 'number' ? failure.code : null,
            signal: failure?.signal ?? null,
            cannotRun:
              failure !== null && typeof failure.code === 'string' && !stop.signal.aborted
                ? failure.message
                : undefined,
            out,
            err,
          });
        },
      );
    });
    cancelled?.dispose();
    if (ending.aborted) return { cancelled: true };
    const error = failureOf(ending, program, switches);
    if (error !== undefined) return { error };
    return { written: await readFile(join(folder, name)), report: ending.out.trim() };
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

// mivo's message at its line, and in a notification after `about` (what became of a save).
function showFailure(document: vscode.TextDocument, message: string, about = ''): void {
  const entry = known.get(document.uri.toString());
  if (entry?.document === document) entry.balance = undefined;
  showBalanceItem();
  const found = /amount out of range on line (\d+)\./.exec(message);
  if (found !== null && Number(found[1]) <= document.lineCount) {
    const line = document.lineAt(Number(found[1]) - 1);
    diagnostics.set(document.uri, [
      new vscode.Diagnostic(line.range, message, vscode.DiagnosticSeverity.Error),
    ]);
  }
  void vscode.window.showErrorMessage(`mivo: ${about}${message}`);
}
