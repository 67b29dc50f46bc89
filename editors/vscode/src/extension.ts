// mivo in VS Code: the program decides, the extension moves text. mivo runs on the ledger's
// text as its file would hold it, in a private temporary folder, and the document is changed
// by one edit (one undo step) to what mivo wrote. What is decided is in decide.ts.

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
  encodingName,
  isUtf8,
  editFor,
  failureOf,
  fileNameFor,
  firstDifference,
  mivoArguments,
  refusedEncoding,
  refusedProgram,
  type Ending,
} from './decide';

type Outcome = { text: string; report: string } | { error: string } | { cancelled: true };

let diagnostics: vscode.DiagnosticCollection;
let balanceItem: vscode.StatusBarItem;
// The balance of each ledger as its text stands, by the document's URI.
const balances = new Map<string, string>();
// The text and balance an update on save asked for, until the save is done: VS Code drops
// the edits of a save participant that takes too long, and the save must then say so.
const awaitedSaves = new Map<
  string,
  { report: string; cursors: { editor: vscode.TextEditor; selections: readonly vscode.Selection[]; lineCount: number }[] }
>();

export function activate(context: vscode.ExtensionContext): void {
  diagnostics = vscode.languages.createDiagnosticCollection('mivo');
  balanceItem = vscode.window.createStatusBarItem(vscode.StatusBarAlignment.Left, 10);
  balanceItem.name = 'mivo balance';
  balanceItem.command = 'mivo.update';
  context.subscriptions.push(
    diagnostics,
    balanceItem,
    vscode.commands.registerCommand('mivo.update', updateActiveEditor),
    // Only a save the user asked for: an automatic save after a delay or on a change of focus
    // would change the text under the cursor, as the editor's own formatting on save does not.
    vscode.workspace.onWillSaveTextDocument((event) => {
      const document = event.document;
      const settings = vscode.workspace.getConfiguration('mivo', document);
      if (
        document.languageId === 'mivo' &&
        event.reason === vscode.TextDocumentSaveReason.Manual &&
        settings.get<boolean>('updateOnSave', false)
      ) {
        // A listener that fails is dropped by VS Code like one that is late: never fail.
        event.waitUntil(editsBeforeSave(document).catch(() => []));
      }
    }),
    vscode.workspace.onDidSaveTextDocument((document) => void checkSave(document)),
    vscode.workspace.onDidChangeTextDocument((event) => {
      // An undo or a redo takes the text away from the balance shown.
      if (event.reason !== undefined && event.contentChanges.length > 0) {
        forgetBalance(event.document);
      }
    }),
    vscode.window.onDidChangeActiveTextEditor(showBalanceItem),
    vscode.workspace.onDidCloseTextDocument((document) => {
      diagnostics.delete(document.uri);
      balances.delete(document.uri.toString());
    }),
  );
  showBalanceItem(vscode.window.activeTextEditor);
}

export function deactivate(): void {}

function showBalanceItem(editor: vscode.TextEditor | undefined = vscode.window.activeTextEditor): void {
  if (editor?.document.languageId === 'mivo') {
    balanceItem.text = balances.get(editor.document.uri.toString()) ?? 'mivo: update';
    balanceItem.show();
  } else {
    balanceItem.hide();
  }
}

function forgetBalance(document: vscode.TextDocument): void {
  if (balances.delete(document.uri.toString())) showBalanceItem();
}

async function updateActiveEditor(): Promise<void> {
  const editor = vscode.window.activeTextEditor;
  if (editor === undefined || editor.document.languageId !== 'mivo') return;
  const document = editor.document;
  const name = fileNameFor(document.uri.path);
  if (vscode.workspace.fs.isWritableFileSystem(document.uri.scheme) === false) {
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
      'mivo: the ledger changed while mivo ran, so nothing was changed; update it again.',
    );
    return;
  }
  const selections = editor.selections;
  const lineCount = document.lineCount;
  const edit = editFor(lines(document), outcome.text);
  if (edit !== undefined || document.eol !== vscode.EndOfLine.CRLF) {
    const applied = await editor.edit((builder) => {
      if (document.eol !== vscode.EndOfLine.CRLF) builder.setEndOfLine(vscode.EndOfLine.CRLF);
      if (edit !== undefined) builder.replace(rangeOf(edit), edit.text);
    });
    // A read-only editor takes an edit without a change: what counts is the text it holds.
    if (!applied || editFor(lines(document), outcome.text) !== undefined) {
      showFailure(document, `${name} is read-only in the editor, or it did not take the update; nothing was changed`);
      return;
    }
    // Each cursor keeps its line and column: one at the end of an entry stays before the new
    // column, and one in a line the edit spans is not carried to its end.
    if (document.lineCount === lineCount) {
      editor.selections = selections.map(
        (selection) =>
          new vscode.Selection(
            document.validatePosition(selection.anchor),
            document.validatePosition(selection.active),
          ),
      );
    }
  }
  succeeded(document, outcome.report);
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

async function editsBeforeSave(document: vscode.TextDocument): Promise<vscode.TextEdit[]> {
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
  if ('cancelled' in outcome) {
    forgetBalance(document);
    void vscode.window.showWarningMessage(
      `mivo: ${fileNameFor(document.uri.path)} is saved without the update, as mivo took longer ` +
        'than VS Code lets a save wait. Run "mivo: Update balances" and save again.',
    );
    return [];
  }
  if ('error' in outcome) {
    showFailure(document, outcome.error);
    return [];
  }
  if (document.version !== version) return [];
  // The save's edits carry a cursor inside them to their end: each is put back after it.
  const cursors = vscode.window.visibleTextEditors
    .filter((editor) => editor.document === document)
    .map((editor) => ({ editor, selections: editor.selections, lineCount: document.lineCount }));
  awaitedSaves.set(document.uri.toString(), { report: outcome.report, cursors });
  const edits: vscode.TextEdit[] = [];
  if (document.eol !== vscode.EndOfLine.CRLF) {
    edits.push(vscode.TextEdit.setEndOfLine(vscode.EndOfLine.CRLF));
  }
  const edit = editFor(lines(document), outcome.text);
  if (edit !== undefined) edits.push(vscode.TextEdit.replace(rangeOf(edit), edit.text));
  return edits;
}

// After a save the update was asked for: the cursors go back, and whether the file holds the
// update is told by mivo itself run over the saved file, since other steps of the save
// (trimming white space or final newlines) may change the text after the update.
async function checkSave(document: vscode.TextDocument): Promise<void> {
  const key = document.uri.toString();
  const awaited = awaitedSaves.get(key);
  if (awaited === undefined) return;
  awaitedSaves.delete(key);
  for (const { editor, selections, lineCount } of awaited.cursors) {
    if (editor.document === document && document.lineCount === lineCount) {
      editor.selections = selections.map(
        (selection) =>
          new vscode.Selection(
            document.validatePosition(selection.anchor),
            document.validatePosition(selection.active),
          ),
      );
    }
  }
  const report = await reportOfSavedFile(document);
  if (report !== undefined) {
    succeeded(document, report);
  } else {
    forgetBalance(document);
    void vscode.window.showWarningMessage(
      `mivo: ${fileNameFor(document.uri.path)} was saved without the update. Run ` +
        '"mivo: Update balances" and save again.',
    );
  }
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
  balances.set(document.uri.toString(), report);
  showBalanceItem();
}

function lines(document: vscode.TextDocument): string[] {
  const all: string[] = [];
  for (let number = 0; number < document.lineCount; ++number) all.push(document.lineAt(number).text);
  return all;
}

function rangeOf(edit: {
  startLine: number;
  startCharacter: number;
  endLine: number;
  endCharacter: number;
}): vscode.Range {
  return new vscode.Range(edit.startLine, edit.startCharacter, edit.endLine, edit.endCharacter);
}

async function runMivo(document: vscode.TextDocument, token?: vscode.CancellationToken): Promise<Outcome> {
  const settings = vscode.workspace.getConfiguration('mivo', document);
  const program = settings.get<string>('path', 'mivo');
  const switches = settings.get<string[]>('switches', []);
  const name = fileNameFor(document.uri.path);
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
  const ran = await runProgram(program, switches, name, bytes, token);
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

function showFailure(document: vscode.TextDocument, message: string): void {
  forgetBalance(document);
  const found = /amount out of range on line (\d+)\./.exec(message);
  if (found !== null && Number(found[1]) <= document.lineCount) {
    const line = document.lineAt(Number(found[1]) - 1);
    diagnostics.set(document.uri, [
      new vscode.Diagnostic(line.range, message, vscode.DiagnosticSeverity.Error),
    ]);
  }
  void vscode.window.showErrorMessage(`mivo: ${message}`);
}
