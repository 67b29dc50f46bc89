// mivo in VS Code: the program decides, the extension moves text. mivo runs on the ledger's
// text as its file would hold it, in a private temporary folder, and the document is changed
// by one edit (one undo step) to what mivo wrote.

import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import * as vscode from 'vscode';

type Outcome = { text: string; report: string } | { error: string };

let diagnostics: vscode.DiagnosticCollection;
let balance: vscode.StatusBarItem;

export function activate(context: vscode.ExtensionContext): void {
  diagnostics = vscode.languages.createDiagnosticCollection('mivo');
  balance = vscode.window.createStatusBarItem(vscode.StatusBarAlignment.Left, 10);
  balance.name = 'mivo balance';
  balance.command = 'mivo.update';
  context.subscriptions.push(
    diagnostics,
    balance,
    vscode.commands.registerCommand('mivo.update', async () => {
      const editor = vscode.window.activeTextEditor;
      if (editor !== undefined && editor.document.languageId === 'mivo') {
        const edits = await updateEdits(editor.document);
        if (edits.length > 0) {
          await editor.edit((builder) => {
            for (const edit of edits) {
              if (edit.newEol !== undefined) builder.setEndOfLine(edit.newEol);
              else builder.replace(edit.range, edit.newText);
            }
          });
        }
      }
    }),
    // The update's edits join the save; whatever happens, the save goes on.
    vscode.workspace.onWillSaveTextDocument((event) => {
      const document = event.document;
      const settings = vscode.workspace.getConfiguration('mivo', document);
      if (document.languageId === 'mivo' && settings.get<boolean>('updateOnSave', false)) {
        event.waitUntil(updateEdits(document).catch(() => []));
      }
    }),
    vscode.window.onDidChangeActiveTextEditor(showBalanceItem),
    vscode.workspace.onDidCloseTextDocument((document) => diagnostics.delete(document.uri)),
  );
  showBalanceItem(vscode.window.activeTextEditor);
}

export function deactivate(): void {}

function showBalanceItem(editor: vscode.TextEditor | undefined): void {
  if (editor?.document.languageId === 'mivo') {
    if (balance.text === '') balance.text = 'mivo: update';
    balance.show();
  } else {
    balance.hide();
  }
}

// The edits that make the document what mivo writes for it, with the balance shown; none,
// with mivo's message shown, when it fails.
async function updateEdits(document: vscode.TextDocument): Promise<vscode.TextEdit[]> {
  const outcome = await runMivo(document);
  if ('error' in outcome) {
    showFailure(document, outcome.error);
    return [];
  }
  diagnostics.delete(document.uri);
  balance.text = outcome.report;
  balance.show();
  return changedLines(document, outcome.text);
}

async function runMivo(document: vscode.TextDocument): Promise<Outcome> {
  const settings = vscode.workspace.getConfiguration('mivo', document);
  const program = settings.get<string>('path', 'mivo');
  const switches = settings.get<string[]>('switches', []);
  // The bytes the file would hold: the document's own encoding (a UTF-8 mark included), and
  // line ends mivo reads alike.
  const bytes = await vscode.workspace.encode(document.getText(), {
    encoding: document.encoding,
  });
  // A folder of our own, so that nobody else can put a file or a link where mivo writes.
  const folder = await mkdtemp(join(tmpdir(), 'mivo-'));
  try {
    await writeFile(join(folder, 'in.txt'), bytes);
    // Relative names, as a name that begins with "/" would be taken for a switch; the report
    // first, so that a "/" switch does not make "-b" a name.
    const args = ['-b', ...switches, 'in.txt', 'out.txt'];
    const result = await new Promise<{ status: number; out: string; err: string }>((done) => {
      execFile(program, args, { cwd: folder, encoding: 'utf8' }, (error, out, err) => {
        const status = error === null ? 0 : typeof error.code === 'number' ? error.code : -1;
        if (status === -1 && err === '') err = `${program} cannot be run: ${error?.message}`;
        done({ status, out, err });
      });
    });
    if (result.status !== 0) {
      const message = result.err !== '' ? result.err : result.out.replace(/\r/g, '');
      return { error: message !== '' ? message : `mivo ended with status ${result.status}` };
    }
    const written = await readFile(join(folder, 'out.txt'));
    const text = await vscode.workspace.decode(written, { encoding: document.encoding });
    return { text: text.replace(/\r\n/g, '\n'), report: result.out.trim() };
  } finally {
    await rm(folder, { recursive: true, force: true });
  }
}

// The edits that make the document's text `text`, with the line ends made CR LF, as mivo
// writes them. mivo changes the ends of lines (a column taken away, another appended), so
// each changed line gets an edit of its own over the part that differs, and a cursor
// elsewhere stays where it is; a text with other lines is replaced whole.
function changedLines(document: vscode.TextDocument, text: string): vscode.TextEdit[] {
  const edits: vscode.TextEdit[] = [];
  // The line ends first: the undo of a replacement made before them is taken apart wrongly.
  if (document.eol !== vscode.EndOfLine.CRLF) {
    edits.push(vscode.TextEdit.setEndOfLine(vscode.EndOfLine.CRLF));
  }
  const lines = text.split('\n');
  if (lines.length !== document.lineCount) {
    const whole = new vscode.Range(0, 0, document.lineCount, 0);
    edits.push(vscode.TextEdit.replace(document.validateRange(whole), text));
    return edits;
  }
  lines.forEach((line, number) => {
    const old = document.lineAt(number).text;
    if (old === line) return;
    let start = 0;
    while (start < old.length && start < line.length && old[start] === line[start]) ++start;
    let end = 0;
    while (
      end < old.length - start &&
      end < line.length - start &&
      old[old.length - 1 - end] === line[line.length - 1 - end]
    )
      ++end;
    const range = new vscode.Range(number, start, number, old.length - end);
    edits.push(vscode.TextEdit.replace(range, line.slice(start, line.length - end)));
  });
  return edits;
}

function showFailure(document: vscode.TextDocument, message: string): void {
  const found = /amount out of range on line (\d+)\./.exec(message);
  if (found !== null && Number(found[1]) <= document.lineCount) {
    const line = document.lineAt(Number(found[1]) - 1);
    diagnostics.set(document.uri, [
      new vscode.Diagnostic(line.range, message, vscode.DiagnosticSeverity.Error),
    ]);
  }
  void vscode.window.showErrorMessage(`mivo: ${message}`);
}
