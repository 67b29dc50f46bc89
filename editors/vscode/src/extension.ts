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
const awaitedSaves = new Map<string, { text: string; report: string }>();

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
        event.waitUntil(editsBeforeSave(document).catch(() => []));
      }
    }),
    vscode.workspace.onDidSaveTextDocument(checkSave),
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
  const version = document.version;
  const outcome = await vscode.window.withProgress(
    { location: vscode.ProgressLocation.Notification, title: 'mivo: updating', cancellable: true },
    (_progress, token) => runMivo(document, token),
  );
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
    if (!applied) {
      showFailure(document, 'the editor did not take the update; nothing was changed');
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

async function editsBeforeSave(document: vscode.TextDocument): Promise<vscode.TextEdit[]> {
  const version = document.version;
  const outcome = await runMivo(document);
  if ('cancelled' in outcome) return [];
  if ('error' in outcome) {
    showFailure(document, outcome.error);
    return [];
  }
  if (document.version !== version) return [];
  awaitedSaves.set(document.uri.toString(), outcome);
  const edits: vscode.TextEdit[] = [];
  if (document.eol !== vscode.EndOfLine.CRLF) {
    edits.push(vscode.TextEdit.setEndOfLine(vscode.EndOfLine.CRLF));
  }
  const edit = editFor(lines(document), outcome.text);
  if (edit !== undefined) edits.push(vscode.TextEdit.replace(rangeOf(edit), edit.text));
  return edits;
}

function checkSave(document: vscode.TextDocument): void {
  const key = document.uri.toString();
  const awaited = awaitedSaves.get(key);
  if (awaited === undefined) return;
  awaitedSaves.delete(key);
  if (document.getText().replace(/\r\n/g, '\n') === awaited.text) {
    succeeded(document, awaited.report);
  } else {
    forgetBalance(document);
    void vscode.window.showWarningMessage(
      `mivo: ${fileNameFor(document.uri.path)} was saved without the update, as mivo took ` +
        'longer than VS Code waits for a save. Run "mivo: Update balances" and save again.',
    );
  }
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
        `${name} is written in ${document.encoding}, which mivo cannot read: a byte of a ` +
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
        `${document.encoding} cannot hold; nothing was changed.`,
    };
  }
  if (!utf8 && !asciiKeptApart(text, bytes)) {
    return {
      error: `${name} holds a character whose bytes in ${document.encoding} look like ASCII, which mivo cannot read.`,
    };
  }
  // A folder of our own, so that nobody else can put a file or a link where mivo writes.
  const folder = await mkdtemp(join(tmpdir(), 'mivo-'));
  try {
    await writeFile(join(folder, name), bytes);
    const stop = new AbortController();
    const cancelled = token?.onCancellationRequested(() => stop.abort());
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
    const written = await readFile(join(folder, name));
    const updated = utf8 ? decodeUtf8(written, encoding) : await vscode.workspace.decode(written, { encoding });
    return { text: updated.replace(/\r\n/g, '\n'), report: ending.out.trim() };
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
