// What the extension decides, apart from the editor so that it can be tried in plain Node: what
// mivo is given, what is refused, what mivo's ending means and which edit makes a document
// what mivo wrote.

// Encodings in which a byte below 128 can be part of a character beyond ASCII (a UTF-16 unit,
// a second byte of Shift JIS, Big5 or GBK): mivo would read it as a bar, a digit or a sign.
// By VS Code's ids for them; its gb2312 reads and writes GBK.
const unreadable = /^(utf16|shiftjis|big5|cp950|gbk|gb2312|gb18030)/i;

export function refusedEncoding(encoding: string): boolean {
  return unreadable.test(encoding);
}

// The names VS Code's status bar gives its encodings, by VS Code's id for each.
const encodingNames: Record<string, string> = {
  big5hkscs: 'Big5-HKSCS',
  cp1125: 'CP 1125',
  cp437: 'CP437',
  cp850: 'CP 850',
  cp852: 'CP 852',
  cp865: 'CP 865',
  cp866: 'CP 866',
  cp950: 'Big5',
  eucjp: 'EUC-JP',
  euckr: 'EUC-KR',
  gb18030: 'GB18030',
  gb2312: 'GB 2312',
  gbk: 'GBK',
  iso885910: 'ISO 8859-10',
  iso885911: 'ISO 8859-11',
  iso885913: 'ISO 8859-13',
  iso885914: 'ISO 8859-14',
  iso885915: 'ISO 8859-15',
  iso885916: 'ISO 8859-16',
  iso88591: 'ISO 8859-1',
  iso88592: 'ISO 8859-2',
  iso88593: 'ISO 8859-3',
  iso88594: 'ISO 8859-4',
  iso88595: 'ISO 8859-5',
  iso88596: 'ISO 8859-6',
  iso88597: 'ISO 8859-7',
  iso88598: 'ISO 8859-8',
  iso88599: 'ISO 8859-9',
  koi8r: 'KOI8-R',
  koi8ru: 'KOI8-RU',
  koi8t: 'KOI8-T',
  koi8u: 'KOI8-U',
  macroman: 'Mac Roman',
  shiftjis: 'Shift JIS',
  utf16be: 'UTF-16 BE',
  utf16le: 'UTF-16 LE',
  utf8: 'UTF-8',
  utf8bom: 'UTF-8 with BOM',
  windows1250: 'Windows 1250',
  windows1251: 'Windows 1251',
  windows1252: 'Windows 1252',
  windows1253: 'Windows 1253',
  windows1254: 'Windows 1254',
  windows1255: 'Windows 1255',
  windows1256: 'Windows 1256',
  windows1257: 'Windows 1257',
  windows1258: 'Windows 1258',
  windows874: 'Windows 874',
};

// An encoding as the user sees it named in VS Code, not by its id ("Shift JIS", not "shiftjis").
export function encodingName(encoding: string): string {
  return encodingNames[encoding] ?? encoding;
}

// Whether every byte below 128 in `bytes` is an ASCII character of `text`: other encodings of
// two bytes (the extensions of EUC-KR and GB2312 among them) may put one in a character.
export function asciiKeptApart(text: string, bytes: Uint8Array): boolean {
  let characters = 0;
  for (let i = 0; i < text.length; ++i) if (text.charCodeAt(i) < 0x80) ++characters;
  let ascii = 0;
  for (const byte of bytes) if (byte < 0x80) ++ascii;
  return ascii === characters;
}

// UTF-8 text becomes bytes here rather than through the editor's encoder, which would carry
// the whole text to the editor's window and back, twice: a large ledger's update would wait on
// it. A UTF-8 document's byte-order mark is not in its text.
export function isUtf8(encoding: string): boolean {
  return encoding === 'utf8' || encoding === 'utf8bom';
}

export function encodeUtf8(text: string, encoding: string): Uint8Array {
  return new TextEncoder().encode(encoding === 'utf8bom' ? `\uFEFF${text}` : text);
}

export function decodeUtf8(bytes: Uint8Array, encoding: string): string {
  const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes);
  return encoding === 'utf8bom' && text.startsWith('\uFEFF') ? text.slice(1) : text;
}

// The text as UTF-8 bytes would bring it back: every character fits, but half of a character
// beyond 16 bits, standing alone, becomes U+FFFD.
export function asUtf8Keeps(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

// Where two texts first differ, as a line and a column counted from 1, with the character of
// `text` there; undefined when they are the same.
export function firstDifference(
  text: string,
  other: string,
): { line: number; column: number; character: string } | undefined {
  if (text === other) return undefined;
  let at = 0;
  while (at < text.length && text[at] === other[at]) ++at;
  // A character beyond the 16-bit range is two units: start at its first.
  if (at > 0 && /[\uDC00-\uDFFF]/.test(text[at] ?? '') && /[\uD800-\uDBFF]/.test(text[at - 1])) {
    --at;
  }
  const before = text.slice(0, at);
  const lineStart = before.lastIndexOf('\n') + 1;
  return {
    line: before.split('\n').length,
    column: Array.from(before.slice(lineStart)).length + 1,
    character: String.fromCodePoint(text.codePointAt(at) ?? 0xfffd),
  };
}

// The name mivo is given for the text: the file's own where mivo cannot take it for a switch
// (a "-" or "/" first, a "?" anywhere), so that its messages name the user's file.
export function fileNameFor(path: string): string {
  const name = displayName(path);
  return /^[^-/\\?][^/\\?]*$/.test(name) && name !== '.' && name !== '..' ? name : 'ledger.txt';
}

// The name the user knows the document by, for messages: the file's own, whatever mivo is given.
export function displayName(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name !== '' ? name : path;
}

// The file is updated in place, as mivo refuses to drop what follows a Ctrl-Z there. A
// relative name, as one that begins with "/" would be taken for a switch; the report first,
// so that a "/" switch does not make "-b" a name.
export function mivoArguments(switches: readonly string[], name: string): string[] {
  return ['-b', ...switches, name, name];
}

// Why the program named cannot be run without a shell, or undefined.
export function refusedProgram(program: string): string | undefined {
  if (/\.(cmd|bat)$/i.test(program)) {
    return `${program} is a .cmd or .bat file, which is run through a shell: set mivo.path to mivo.exe itself`;
  }
  return undefined;
}

export interface Ending {
  status: number | null; // null when the program did not end by itself
  signal: string | null;
  cannotRun?: string; // why it could not be started
  out: string;
  err: string;
}

// mivo's message for a run that failed, or undefined for one that succeeded.
export function failureOf(ending: Ending, program: string, switches: readonly string[]): string | undefined {
  if (ending.cannotRun !== undefined) return `${program} cannot be run: ${ending.cannotRun}`;
  if (ending.signal !== null) return `mivo was stopped (${ending.signal})`;
  if (ending.status === 0) return undefined;
  const text = ending.err !== '' ? ending.err : ending.out;
  if (/^mivo infile outfile/.test(text)) {
    return `mivo refused the switches ${JSON.stringify(switches.join(' '))} (mivo.switches)`;
  }
  const message = text.replace(/\r/g, '').trimEnd();
  return message !== '' ? message : `mivo ended with status ${ending.status}`;
}

export interface LineEdit {
  startLine: number;
  startCharacter: number;
  endLine: number;
  endCharacter: number;
  text: string;
}

// The one edit that makes `lines` (a document's lines) the text `text` (lines joined by LF):
// from the first character that differs to the last, so that what is the same at either end
// stays. One edit is one step for the editor, however many lines it spans. Undefined when
// nothing differs.
export function editFor(lines: readonly string[], text: string): LineEdit | undefined {
  const old = lines.join('\n');
  if (old === text) return undefined;
  let start = 0;
  while (start < old.length && start < text.length && old.charCodeAt(start) === text.charCodeAt(start)) {
    ++start;
  }
  let end = 0;
  while (
    end < old.length - start &&
    end < text.length - start &&
    old.charCodeAt(old.length - 1 - end) === text.charCodeAt(text.length - 1 - end)
  ) {
    ++end;
  }
  // Line and character of an offset into `old`, walking the lines once from the last found.
  let line = 0;
  let lineStart = 0;
  const position = (offset: number): [number, number] => {
    while (line < lines.length - 1 && lineStart + lines[line].length < offset) {
      lineStart += lines[line].length + 1;
      ++line;
    }
    return [line, offset - lineStart];
  };
  const [startLine, startCharacter] = position(start);
  const [endLine, endCharacter] = position(old.length - end);
  return { startLine, startCharacter, endLine, endCharacter, text: text.slice(start, text.length - end) };
}

// The edits that make `lines` (a document's lines) the lines of `text` (joined by LF), each
// within one line, from its first character that differs to its last: what the editor must
// take in is then only the changed columns, and a cursor on a line keeps its place there. A
// line more or fewer at the end (mivo ends the last line) is one edit after the last line.
// Sorted, none overlapping, so that they can be made at once, as one undo step.
export function lineEditsFor(lines: readonly string[], text: string): LineEdit[] {
  const made = text.split('\n');
  const edits: LineEdit[] = [];
  const common = Math.min(lines.length, made.length);
  for (let number = 0; number < common; ++number) {
    const old = lines[number];
    const now = made[number];
    if (old === now) continue;
    let start = 0;
    while (start < old.length && start < now.length && old.charCodeAt(start) === now.charCodeAt(start)) ++start;
    let end = 0;
    while (
      end < old.length - start &&
      end < now.length - start &&
      old.charCodeAt(old.length - 1 - end) === now.charCodeAt(now.length - 1 - end)
    ) {
      ++end;
    }
    edits.push({
      startLine: number,
      startCharacter: start,
      endLine: number,
      endCharacter: old.length - end,
      text: now.slice(start, now.length - end),
    });
  }
  const last = lines.length - 1;
  if (made.length !== lines.length) {
    // The last line both share ends where the lines added or taken away begin; an edit of its
    // own becomes part of that one, as edits may not touch.
    const from = common - 1;
    const own = edits.length > 0 && edits[edits.length - 1].startLine === from ? edits.pop() : undefined;
    const start = own?.startCharacter ?? lines[from].length;
    edits.push({
      startLine: from,
      startCharacter: start,
      endLine: last,
      endCharacter: lines[last].length,
      text: made[from].slice(start) + (made.length > lines.length ? '\n' + made.slice(lines.length).join('\n') : ''),
    });
  }
  return edits;
}

// The edits an update is made by: those of the changed columns while they are few, which VS
// Code takes, and undoes, at once; one edit from the first difference to the last when they are
// many (every balance after an amount changed near the top), as VS Code takes thousands of
// small edits, and their undo, far more slowly than one large one. Empty when nothing differs.
export const fewEdits = 1000;
export function editsFor(lines: readonly string[], text: string): LineEdit[] {
  const edits = lineEditsFor(lines, text);
  if (edits.length <= fewEdits) return edits;
  const whole = editFor(lines, text);
  return whole === undefined ? [] : [whole];
}
