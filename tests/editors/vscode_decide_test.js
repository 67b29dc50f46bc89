// The VS Code extension's decisions, in plain Node (node --test), from the compiled
// decide.js named by MIVO_DECIDE.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const decide = require(process.env.MIVO_DECIDE);

test('encodings are named as VS Code names them', () => {
  assert.equal(decide.encodingName('shiftjis'), 'Shift JIS');
  assert.equal(decide.encodingName('cp950'), 'Big5');
  assert.equal(decide.encodingName('iso88591'), 'ISO 8859-1');
  assert.equal(decide.encodingName('someday'), 'someday');
});

test('encodings whose bytes mivo cannot read as text are refused', () => {
  // Every id VS Code gives such an encoding.
  for (const encoding of ['utf16le', 'utf16be', 'shiftjis', 'big5hkscs', 'cp950', 'gbk', 'gb2312', 'gb18030']) {
    assert.ok(decide.refusedEncoding(encoding), encoding);
  }
  for (const encoding of ['utf8', 'utf8bom', 'iso88591', 'windows1252', 'eucjp', 'euckr', 'koi8r']) {
    assert.ok(!decide.refusedEncoding(encoding), encoding);
  }
});

test('a byte below 128 that is not an ASCII character is seen', () => {
  const enc = (...bytes) => Uint8Array.from(bytes);
  assert.ok(decide.asciiKeptApart('a\u00e9', enc(0x61, 0xe9)));
  assert.ok(decide.asciiKeptApart('\u00e9', enc(0xef, 0xbb, 0xbf, 0xc3, 0xa9)));
  // Shift JIS "po" is 0x83 0x7C: its second byte would be read as a bar.
  assert.ok(!decide.asciiKeptApart('\u30dd', enc(0x83, 0x7c)));
});

test('UTF-8 made here, with the mark where the file has one, and back', () => {
  const bytes = (text) => Array.from(Buffer.from(text, 'latin1'));
  assert.deepStrictEqual(Array.from(decide.encodeUtf8('\u00e9', 'utf8')), bytes('\xc3\xa9'));
  assert.deepStrictEqual(Array.from(decide.encodeUtf8('\u00e9', 'utf8bom')), bytes('\xef\xbb\xbf\xc3\xa9'));
  assert.strictEqual(decide.decodeUtf8(Buffer.from('\xef\xbb\xbfa', 'latin1'), 'utf8bom'), 'a');
  // A mark in a file without one is text of its own.
  assert.strictEqual(decide.decodeUtf8(Buffer.from('\xef\xbb\xbfa', 'latin1'), 'utf8'), '\uFEFFa');
  assert.ok(decide.isUtf8('utf8bom') && !decide.isUtf8('iso88591'));
  // Half a character beyond 16 bits, alone, is what UTF-8 cannot hold.
  assert.strictEqual(decide.asUtf8Keeps('\u{1F4B0}a'), '\u{1F4B0}a');
  assert.deepStrictEqual(decide.firstDifference('ok\nx\uD83D', decide.asUtf8Keeps('ok\nx\uD83D')), {
    line: 2,
    column: 2,
    character: '\uD83D',
  });
  assert.strictEqual(decide.asUtf8Keeps('\uDCB0\uD83D\uDCB0'), '\uFFFD\uD83D\uDCB0');
});

test('the first character lost by an encoding is named by line and column', () => {
  assert.strictEqual(decide.firstDifference('same\ntext', 'same\ntext'), undefined);
  assert.deepStrictEqual(decide.firstDifference('caf\u00e9\n5\u20ac tip', 'caf\u00e9\n5? tip'), {
    line: 2,
    column: 2,
    character: '\u20ac',
  });
  // A character beyond 16 bits is one column, named whole, even where only its second half
  // differs; the first character of all is column 1.
  assert.deepStrictEqual(decide.firstDifference('\u{1F600}\u{1F4B0}x', '\u{1F600}?x'), {
    line: 1,
    column: 2,
    character: '\u{1F4B0}',
  });
  assert.deepStrictEqual(decide.firstDifference('a\u{1F600}', 'a\u{1F601}'), {
    line: 1,
    column: 2,
    character: '\u{1F600}',
  });
  assert.deepStrictEqual(decide.firstDifference('\u20ac1', '?1'), { line: 1, column: 1, character: '\u20ac' });
  assert.deepStrictEqual(decide.firstDifference('\u{1F600}', '\u{1F601}'), {
    line: 1,
    column: 1,
    character: '\u{1F600}',
  });
});

test('mivo is given the file name, in place, unless it could be taken for a switch', () => {
  assert.deepStrictEqual(decide.mivoArguments(['-*'], decide.fileNameFor('/home/a/book.txt')), [
    '-b', '-*', 'book.txt', 'book.txt',
  ]);
  for (const [path, name] of [['/a/-v20.txt', 'ledger.txt'], ['/a/why?.txt', 'ledger.txt'],
    ['/a/Kasse \u00fc.txt', 'Kasse \u00fc.txt'], ['/a/', 'ledger.txt'],
    ['/a/(2011) checkbook.ledger', '(2011) checkbook.ledger'], ['/a/.ledger', '.ledger'], ['/a/..', 'ledger.txt']]) {
    assert.strictEqual(decide.fileNameFor(path), name, path);
  }
  // Messages name the file as the user knows it, whatever mivo is given.
  for (const [path, name] of [['/a/-v20.txt', '-v20.txt'], ['/a/why?.txt', 'why?.txt'],
    ['/a/(2011) checkbook.ledger', '(2011) checkbook.ledger'], ['Untitled-1', 'Untitled-1']]) {
    assert.strictEqual(decide.displayName(path), name, path);
  }
  assert.match(decide.refusedProgram('C:\\tools\\mivo.cmd'), /\.cmd or \.bat file/);
  assert.match(decide.refusedProgram('C:\\tools\\MIVO.BAT'), /\.cmd or \.bat file/);
  assert.strictEqual(decide.refusedProgram('C:\\tools\\mivo.exe'), undefined);
});

test('how mivo ended is told in words', () => {
  const end = (fields) => ({ status: 0, signal: null, out: '', err: '', ...fields });
  const cases = [
    [end({ out: 'Balance is 1.00\n' }), undefined],
    [end({ status: 2, err: 'book.txt cannot be read.\n' }), 'book.txt cannot be read.'],
    [end({ status: null, signal: 'SIGKILL' }), 'mivo was stopped (SIGKILL)'],
    [end({ status: null, cannotRun: 'spawn mivo ENOENT' }), 'mivo cannot be run: spawn mivo ENOENT'],
    [end({ status: 3, out: 'mivo infile outfile     Jan\r\nTakes a file like\r\n' }),
      'mivo refused the switches "-x" (mivo.switches)'],
    [end({ status: 4 }), 'mivo ended with status 4'],
  ];
  for (const [ending, message] of cases) {
    assert.strictEqual(decide.failureOf(ending, 'mivo', ['-x']), message, JSON.stringify(ending));
  }
});

test('one edit from the first difference to the last, or none', () => {
  const lines = ['=0', 'rent -5.00', 'note', 'pay +9.00'];
  assert.strictEqual(decide.editFor(lines, lines.join('\n')), undefined);
  const cases = [
    // A column appended to one line: an insertion at its end.
    ['=0\nrent -5.00 |  -5.00\nnote\npay +9.00',
      { startLine: 1, startCharacter: 10, endLine: 1, endCharacter: 10, text: ' |  -5.00' }],
    // Two lines apart: one edit over both, what lies between kept in it.
    ['=0\nrent -5.00 | -5\nnote\npay +9.00 | 4',
      { startLine: 1, startCharacter: 10, endLine: 3, endCharacter: 9, text: ' | -5\nnote\npay +9.00 | 4' }],
    // A line fewer at the end.
    ['=0\nrent -5.00\nnote',
      { startLine: 2, startCharacter: 4, endLine: 3, endCharacter: 9, text: '' }],
    // From the very first character.
    ['=1\nrent -5.00\nnote\npay +9.00',
      { startLine: 0, startCharacter: 1, endLine: 0, endCharacter: 2, text: '1' }],
    ['x=0\nrent -5.00\nnote\npay +9.00',
      { startLine: 0, startCharacter: 0, endLine: 0, endCharacter: 0, text: 'x' }],
  ];
  for (const [text, edit] of cases) {
    assert.deepStrictEqual(decide.editFor(lines, text), edit, text);
    // Applying the edit gives the text.
    const old = lines.join('\n');
    const offset = (line, character) =>
      lines.slice(0, line).reduce((sum, l) => sum + l.length + 1, 0) + character;
    const made = old.slice(0, offset(edit.startLine, edit.startCharacter)) + edit.text +
      old.slice(offset(edit.endLine, edit.endCharacter));
    assert.strictEqual(made, text);
  }
});

test('edits of the changed columns only, each within its line, that make the text', () => {
  const lines = ['=0', 'rent -5.00', 'note', 'pay +9.00    |   1.00'];
  assert.deepStrictEqual(decide.lineEditsFor(lines, lines.join('\n')), []);
  const apply = (old, edits) => {
    // From the last to the first, so that each edit's place is that of the old text.
    const text = old.slice();
    for (const edit of [...edits].reverse()) {
      const joined = text.join('\n');
      const offset = (line, character) => text.slice(0, line).reduce((sum, l) => sum + l.length + 1, 0) + character;
      const made = joined.slice(0, offset(edit.startLine, edit.startCharacter)) + edit.text +
        joined.slice(offset(edit.endLine, edit.endCharacter));
      text.splice(0, text.length, ...made.split('\n'));
    }
    return text.join('\n');
  };
  const cases = [
    // A column appended: an insertion at the line's end, where a cursor at the end stays before it.
    ['=0\nrent -5.00 |  -5.00\nnote\npay +9.00    |   1.00',
      [{ startLine: 1, startCharacter: 10, endLine: 1, endCharacter: 10, text: ' |  -5.00' }]],
    // Two lines apart: an edit each, the line between untouched.
    ['=0\nrent -5.00 | -5\nnote\npay +9.00    |   4.00',
      [{ startLine: 1, startCharacter: 10, endLine: 1, endCharacter: 10, text: ' | -5' },
        { startLine: 3, startCharacter: 17, endLine: 3, endCharacter: 18, text: '4' }]],
    // mivo ends a last line that had no line end: one insertion after it.
    ['=0\nrent -5.00\nnote\npay +9.00    |   1.00\n',
      [{ startLine: 3, startCharacter: 21, endLine: 3, endCharacter: 21, text: '\n' }]],
    // A line fewer at the end, the last kept line changed too: one edit over both.
    ['=0\nrent -5.00\nnotes',
      [{ startLine: 2, startCharacter: 4, endLine: 3, endCharacter: 21, text: 's' }]],
    ['=0\nrent -5.00\nnote',
      [{ startLine: 2, startCharacter: 4, endLine: 3, endCharacter: 21, text: '' }]],
    // A column taken away, and a line emptied.
    ['=0\nrent -5.00\n\npay +9.00',
      [{ startLine: 2, startCharacter: 0, endLine: 2, endCharacter: 4, text: '' },
        { startLine: 3, startCharacter: 9, endLine: 3, endCharacter: 21, text: '' }]],
  ];
  for (const [text, edits] of cases) {
    assert.deepStrictEqual(decide.lineEditsFor(lines, text), edits, text);
    assert.strictEqual(apply(lines, edits), text, text);
  }
  // Every edit stays within its own line but the one at the end, and they come in order.
  const old = Array.from({ length: 50 }, (_, i) => `x${i} -${i}.00${i % 3 === 0 ? '   |  9.99' : ''}`);
  const made = old.map((line, i) => (i % 4 === 0 ? line : `${line.replace(/ +\|.*/, '')} | ${i}`)).join('\n') + '\n';
  const edits = decide.lineEditsFor(old, made);
  assert.strictEqual(apply(old, edits), made);
  for (let i = 1; i < edits.length; ++i) assert.ok(edits[i].startLine > edits[i - 1].endLine);
});

test('many changed lines are one edit, few an edit each', () => {
  const old = Array.from({ length: decide.fewEdits + 1 }, (_, i) => `x -${i}.00`);
  const few = old.map((line, i) => (i < decide.fewEdits ? `${line} | ${i}` : line)).join('\n');
  assert.strictEqual(decide.editsFor(old, few).length, decide.fewEdits);
  const all = old.map((line, i) => `${line} | ${i}`).join('\n');
  assert.deepStrictEqual(decide.editsFor(old, all), [decide.editFor(old, all)]);
  assert.deepStrictEqual(decide.editsFor(old, old.join('\n')), []);
});
