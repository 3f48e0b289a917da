// Workbooks through the application's reader program: a small file that inflates to far more
// rows, cells or bytes than the limits, or to one value larger than a cell may hold, is refused in
// the application's words, and the tool (whose heap is kept small here) holds no sheet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const require = createRequire(import.meta.url);
const { zip } = require('./test-support/zip.js');
const hostile = require('./test-support/hostile-workbooks.js');
const { readerProgram, READER } = require('./bundle/tool/workbook-reader.js');

// Deflates what `produce` writes, as a stream, so a part of hundreds of megabytes is never held.
async function deflated(produce) {
  const stream = zlib.createDeflateRaw({ level: 9 });
  const out = [];
  let crc = 0;
  let size = 0;
  stream.on('data', (c) => out.push(c));
  const done = new Promise((resolve) => stream.on('end', resolve));
  await produce(async (text) => {
    const bytes = Buffer.from(text);
    crc = zlib.crc32(bytes, crc);
    size += bytes.length;
    if (!stream.write(bytes)) await new Promise((resolve) => stream.once('drain', resolve));
  });
  stream.end();
  await done;
  return { deflated: Buffer.concat(out), crc, size: size >>> 0 };
}


function xlsxParts(sheet, extra = []) {
  return [
    ['[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="xml" ContentType="application/xml"/>'
      + '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      + '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>'],
    ['_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>'],
    ['xl/workbook.xml', '<?xml version="1.0"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      + 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>'],
    ['xl/_rels/workbook.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'],
    ['xl/worksheets/sheet1.xml', sheet],
    ...extra,
  ];
}

// A sheet of `rows` rows after a header, two cells each, streamed (rows without a reference
// repeat every 100, as a bomb's do, so the file stays small).
async function sheetOf(rows) {
  return deflated(async (write) => {
      await write('<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
        + '<row><c t="inlineStr"><is><t>amount</t></is></c><c t="inlineStr"><is><t>label</t></is></c></row>');
      let batch = '';
      for (let r = 2; r <= rows + 1; r += 1) {
        batch += `<row><c><v>${r % 100}</v></c><c><v>${r % 2}</v></c></row>`;
        if (batch.length > 1 << 20) {
          await write(batch);
          batch = '';
        }
      }
      await write(`${batch}</sheetData></worksheet>`);
  });
}

function inspect(t, name, bytes, env = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-workbook-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  const started = Date.now();
  const peaks = path.join(dir, 'peaks');
  // A small heap: a workbook read whole past its limits would not fit in it.
  const out = spawnSync(process.execPath, ['--max-old-space-size=160', script, 'capture-import', 'inspect-csv', '--source', file, '--artifact-root', root, '--json'], {
    env: {
      ...process.env, HOME: dir, ...env, TQ_PEAK_FILE: peaks,
      NODE_OPTIONS: `--require ${path.join(here, 'test-support', 'peak-memory.js')}`,
    },
    encoding: 'utf8', timeout: 300000,
  });
  // The largest resident set of the tool and of the child that measured the workbook (each
  // node process and worker thread reports it as it ends).
  const peakMiB = fs.existsSync(peaks)
    ? Math.max(...fs.readFileSync(peaks, 'utf8').trim().split('\n').map((l) => Number(l.split(' ')[1]) / 1024)) : NaN;
  return { ...out, seconds: (Date.now() - started) / 1000, peakMiB, processes: fs.existsSync(peaks) ? fs.readFileSync(peaks, 'utf8').trim().split('\n').length : 0 };
}

test('a workbook that inflates past the limits is refused before it is read, with the limit named', async (t) => {
  const ods = (rows) => zip([
    ['mimetype', 'application/vnd.oasis.opendocument.spreadsheet'],
    ['META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
      + '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
      + '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>'],
    ['styles.xml', '<?xml version="1.0"?><office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"/>'],
    ['content.xml', '<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
      + '<office:body><office:spreadsheet><table:table table:name="Data">'
      + '<table:table-row><table:table-cell office:value-type="string"><text:p>amount</text:p></table:table-cell></table:table-row>'
      + `<table:table-row table:number-rows-repeated="${rows}"><table:table-cell office:value-type="float" office:value="1"><text:p>1</text:p></table:table-cell></table:table-row>`
      + '</table:table></office:spreadsheet></office:body></office:document-content>'],
  ]);
  const cases = [
    // About 1 MB on disk, about 140 MB of sheet markup: three million rows.
    ['three million rows in a small xlsx', 'bomb.xlsx', zip(xlsxParts(await sheetOf(3000000))), /at most 250000 workbook rows/],
    ['one row more than the limit', 'over.xlsx', zip(xlsxParts(await sheetOf(250001))), /at most 250000 workbook rows/],
    ['a million repeated rows in an ods', 'bomb.ods', ods(1000000), /at most 250000 workbook rows/],
    // 600 MiB of blanks inside the table: refused by what a part may inflate into, however well it
    // compresses.
    ['a part that inflates past what a part may', 'strings.xlsx', zip(xlsxParts(await sheetOf(3), [['xl/sharedStrings.xml',
      await hugePart('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">', 600 * 1024 * 1024, '</sst>', ' ')]])),
    /zip member "xl\/sharedStrings.xml" is larger than 536870912 bytes/],
    // 600 MiB of one letter where no element is open: a token the XML parser would scan again with
    // each piece, refused once it passes what one value may hold.
    ['text outside the root element', 'loose.xlsx', zip(xlsxParts(await sheetOf(3), [['xl/sharedStrings.xml',
      await deflated(async (write) => {
        const mib = 'x'.repeat(1 << 20);
        for (let i = 0; i < 600; i += 1) await write(mib);
      })]])), /its part "xl\/sharedStrings.xml" is not well-formed XML: it holds more than 8388608 bytes of text outside its root element/],
  ];
  for (const [name, file, bytes, message] of cases) {
    assert.ok(bytes.length < 2 * 1024 * 1024, `${name}: ${bytes.length} bytes`);
    const out = inspect(t, file, bytes);
    assert.equal(out.status, 2, `${name}: ${out.signal} ${out.stderr}`);
    assert.match(out.stderr, message, name);
    assert.equal(out.stderr.trim().split('\n').length, 1, name);
  }
  // At the limit it is read, and so is a part that compresses as well as deflate can (40 MiB of
  // blank markup around three rows, about 1,000:1): how well a part compresses refuses nothing.
  const limit = inspect(t, 'limit.xlsx', zip(xlsxParts(await sheetOf(250000))));
  assert.equal(limit.status, 0, limit.stderr);
  assert.equal(JSON.parse(limit.stdout).row_count, 250000);
  const blank = await hugePart(`${SHEET_HEAD}${HEADER}`, 40 * 1024 * 1024, `${LAST}</sheetData></worksheet>`, ' ');
  const squeezed = inspect(t, 'squeezed.xlsx', zip(xlsxParts(blank)));
  assert.equal(squeezed.status, 0, squeezed.stderr);
  assert.equal(JSON.parse(squeezed.stdout).row_count, 1);
});

// A part holding `head`, `size` bytes of one repeated character, then `tail`, deflated as it is
// written.
function hugePart(head, size, tail, unit = 'x') {
  return deflated(async (write) => {
    await write(head);
    const mib = unit.repeat((1 << 20) / Buffer.byteLength(unit));
    for (let left = size; left > 0; left -= 1 << 20) await write(left >= 1 << 20 ? mib : mib.slice(0, left / Buffer.byteLength(unit)));
    await write(tail);
  });
}

const HEADER = '<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c><c r="B1" t="inlineStr"><is><t>label</t></is></c></row>';
const LAST = '<row r="3"><c r="A3" t="inlineStr"><is><t>short</t></is></c><c r="B3" t="inlineStr"><is><t>b</t></is></c></row>';
const SHEET_HEAD = '<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>';

const { varint, record, wide } = hostile;
const xlsbRow = (r) => { const d = Buffer.alloc(11); d.writeUInt32LE(r); return record(0, d); };
const xlsbText = (col, text) => { const d = Buffer.alloc(8); d.writeUInt32LE(col); return record(6, Buffer.concat([d, wide(text)])); };
const xlsbShared = (col, i) => { const d = Buffer.alloc(12); d.writeUInt32LE(col); d.writeUInt32LE(i, 8); return record(7, d); };

// An xlsb package: its first sheet's records, and shared strings when given (parts as `zip` takes them).
function xlsb(sheet, strings = null) {
  const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
  const book = Buffer.concat([record(131), record(143), record(156, Buffer.concat([Buffer.from([0, 0, 0, 0, 1, 0, 0, 0]), wide('rId1'), wide('Data')])), record(144), record(132)]);
  const asPart = (b) => ({ deflated: zlib.deflateRawSync(b), crc: zlib.crc32(b), size: b.length });
  return zip([
    ['[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      + '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      + '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
      + '<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/>'
      + '<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/></Types>'],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${rel}/officeDocument" Target="xl/workbook.bin"/></Relationships>`],
    ['xl/workbook.bin', asPart(book)],
    ['xl/_rels/workbook.bin.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + `<Relationship Id="rId1" Type="${rel}/worksheet" Target="worksheets/sheet1.bin"/>`
      + `<Relationship Id="rId2" Type="${rel}/sharedStrings" Target="sharedStrings.bin"/></Relationships>`],
    ['xl/worksheets/sheet1.bin', sheet.deflated ? sheet : asPart(sheet)],
    ...(strings ? [['xl/sharedStrings.bin', strings.deflated ? strings : asPart(strings)]] : []),
  ]);
}

function odsWith(content) {
  return zip([
    ['mimetype', 'application/vnd.oasis.opendocument.spreadsheet'],
    ['META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
      + '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
      + '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>'],
    ['content.xml', content],
  ]);
}

test('one value larger than a cell may hold is refused while measuring, in every format, the limit named', async (t) => {
  const MB = 100 * 1024 * 1024; // what a workbook library reading it whole would spend gigabytes on
  const cell = (r, text) => `<table:table-row><table:table-cell office:value-type="string"><text:p>${r}</text:p></table:table-cell></table:table-row>`;
  const odsHead = '<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    + `<office:body><office:spreadsheet><table:table table:name="Data">${cell('text')}`
    + '<table:table-row><table:table-cell office:value-type="string"><text:p>';
  const odsTail = `</text:p></table:table-cell></table:table-row>${cell('short')}</table:table></office:spreadsheet></office:body></office:document-content>`;
  const sharedSheet = `${SHEET_HEAD}${HEADER}<row r="2"><c r="A2" t="s"><v>0</v></c><c r="B2" t="inlineStr"><is><t>a</t></is></c></row>${LAST}</sheetData></worksheet>`;
  // The huge xlsb cell: a BrtCellSt record whose text is MB bytes of UTF-16.
  const xlsbHead = Buffer.concat([record(129), record(145), xlsbRow(0), xlsbText(0, 'text'), xlsbText(1, 'label'), xlsbRow(1),
    varint(6), varint(12 + MB), Buffer.alloc(8), (() => { const n = Buffer.alloc(4); n.writeUInt32LE(MB / 2); return n; })()]);
  const xlsbTail = Buffer.concat([xlsbText(1, 'a'), xlsbRow(2), xlsbText(0, 'short'), xlsbText(1, 'b'), record(146), record(130)]);
  const limit = /more than 8388608 bytes, the most one workbook value may hold/;
  const cases = [
    ['an inline string', 'inline.xlsx', zip(xlsxParts(await hugePart(`${SHEET_HEAD}${HEADER}<row r="2"><c r="A2" t="inlineStr"><is><t>`, MB,
      `</t></is></c></row>${LAST}</sheetData></worksheet>`))), /a cell in xl\/worksheets\/sheet1.xml holds/],
    ['one shared string', 'shared.xlsx', zip(xlsxParts(sharedSheet, [['xl/sharedStrings.xml',
      await hugePart('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>', MB, '</t></si></sst>')]])),
    /a shared string in xl\/sharedStrings.xml holds/],
    ['a rich shared string of many small runs', 'runs.xlsx', zip(xlsxParts(sharedSheet, [['xl/sharedStrings.xml',
      await hugePart('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si>', MB, '</si></sst>', '<r><t>run</t></r>')]])),
    /a shared string in xl\/sharedStrings.xml holds/],
    ['an ods cell', 'huge.ods', odsWith(await hugePart(odsHead, MB, odsTail)), /a cell in content.xml holds/],
    ['an xlsb cell', 'huge.xlsb', xlsb(await deflated(async (write) => {
      await write(xlsbHead);
      const mib = Buffer.alloc(1 << 20, 0x41);
      for (let left = MB; left > 0; left -= 1 << 20) await write(mib);
      await write(xlsbTail);
    })), /a cell in xl\/worksheets\/sheet1.bin holds/],
    ['an xlsb shared string', 'shared.xlsb', xlsb(Buffer.concat([record(129), record(145), xlsbRow(0), xlsbText(0, 'text'), xlsbRow(1), xlsbShared(0, 0), record(146), record(130)]),
      await deflated(async (write) => {
        await write(Buffer.concat([record(159, Buffer.alloc(8)), varint(19), varint(5 + MB), Buffer.from([0]), (() => { const n = Buffer.alloc(4); n.writeUInt32LE(MB / 2); return n; })()]));
        const mib = Buffer.alloc(1 << 20, 0x41);
        for (let left = MB; left > 0; left -= 1 << 20) await write(mib);
        await write(record(160));
      })), /a shared string in xl\/sharedStrings.bin holds/],
  ];
  for (const [name, file, bytes, where] of cases) {
    assert.ok(bytes.length < 2 * 1024 * 1024, `${name}: ${bytes.length} bytes`);
    const out = inspect(t, file, bytes);
    assert.equal(out.status, 2, `${name}: ${out.signal} ${out.stderr}`);
    assert.match(out.stderr, limit, name);
    assert.match(out.stderr, where, name);
    assert.equal(out.stderr.trim().split('\n').length, 1, name);
    // The tool stays near a bare node's size: the reader holds what is read.
    assert.ok(out.peakMiB < 150, `${name}: peak ${out.peakMiB} MiB`);
  }

  // A value of exactly the limit is read: the markup around it is not counted. One byte more is not.
  const LIMIT = 8 * 1024 * 1024;
  const atLimit = inspect(t, 'limit.xlsx', zip(xlsxParts(await hugePart(`${SHEET_HEAD}${HEADER}<row r="2"><c r="A2" t="inlineStr"><is><t>`, LIMIT,
    `</t></is></c></row>${LAST}</sheetData></worksheet>`))));
  assert.equal(atLimit.status, 0, atLimit.stderr);
  assert.equal(JSON.parse(atLimit.stdout).columns[0].max_chars, LIMIT);
  const past = inspect(t, 'past.xlsx', zip(xlsxParts(await hugePart(`${SHEET_HEAD}${HEADER}<row r="2"><c r="A2" t="inlineStr"><is><t>`, LIMIT + 1,
    `</t></is></c></row>${LAST}</sheetData></worksheet>`, 'x'))));
  assert.equal(past.status, 2, past.stderr);
  assert.match(past.stderr, limit);
});

// A value the sheet places many times (a shared string, a repeated ods row) is held once on the
// whole road and reaches the tool once, and still counts for every row and cell it stands in.
test('one value used many times is held once, and counts for each place it stands in', async (t) => {
  const SEVEN = 7 * 1024 * 1024;
  let rows = '';
  for (let r = 2; r <= 81; r += 1) rows += `<row r="${r}"><c r="A${r}" t="s"><v>0</v></c></row>`;
  const shared = zip(xlsxParts(`${SHEET_HEAD}<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row>${rows}</sheetData></worksheet>`,
    [['xl/sharedStrings.xml', await hugePart('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>', SEVEN, '</t></si></sst>')]]));
  const odsHead = '<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    + '<office:body><office:spreadsheet><table:table table:name="Data">';
  const tail = '</table:table></office:spreadsheet></office:body></office:document-content>';
  const cell = (v) => `<table:table-cell office:value-type="string"><text:p>${v}</text:p></table:table-cell>`;
  const repeated = odsWith(await hugePart(`${odsHead}<table:table-row>${cell('text')}</table:table-row>`
    + '<table:table-row table:number-rows-repeated="80"><table:table-cell office:value-type="string"><text:p>', SEVEN,
  `</text:p></table:table-cell></table:table-row>${tail}`));
  for (const [name, file, bytes] of [['one shared string in 80 rows', 'shared.xlsx', shared], ['an ods row repeated 80 times', 'rows.ods', repeated]]) {
    assert.ok(bytes.length < 1024 * 1024, `${name}: ${bytes.length} bytes`);
    const out = inspect(t, file, bytes);
    assert.equal(out.status, 0, `${name}: ${out.stderr}`);
    const read = JSON.parse(out.stdout);
    assert.equal(read.row_count, 80, name);
    assert.deepEqual([read.columns[0].unique_count, read.columns[0].missing_count, read.columns[0].max_chars], [1, 0, SEVEN], name);
    assert.ok(out.peakMiB < 300, `${name}: peak ${out.peakMiB} MiB`);
  }
  // Two rows the sheet repeats 10 and 5 times count for each row they stand in.
  const two = odsWith(`${odsHead}<table:table-row>${cell('text')}${cell('label')}</table:table-row>`
    + `<table:table-row table:number-rows-repeated="10">${cell('first text')}${cell('alpha')}</table:table-row>`
    + `<table:table-row table:number-rows-repeated="5">${cell('second text')}${cell('beta')}</table:table-row>${tail}`);
  const out = inspect(t, 'two.ods', two);
  assert.equal(out.status, 0, out.stderr);
  const read = JSON.parse(out.stdout);
  assert.equal(read.row_count, 15);
  const label = read.columns.find((c) => c.name === 'label');
  assert.deepEqual([label.profile_kind, label.unique_count, label.profile_bars], ['category', 2, [1, 0.5]]);
});

// Each prepared split file is bounded; a table whose splits could not fit is refused in words as
// its rows are read, and one whose train split would not is refused before the split is built:
// never left to run out of memory or past what one string may hold.
test('a prepared dataset whose splits would not fit their files is refused in words', async (t) => {
  const SEVEN = 7 * 1024 * 1024;
  const strings = await hugePart('<?xml version="1.0"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>', SEVEN, '</t></si></sst>');
  // Each row: the one 7 MiB shared text, an id of its own (so every input differs), a label.
  const book = (rows) => {
    let xml = '<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c><c r="B1" t="inlineStr"><is><t>id</t></is></c>'
      + '<c r="C1" t="inlineStr"><is><t>label</t></is></c></row>';
    for (let r = 2; r <= rows + 1; r += 1) {
      xml += `<row r="${r}"><c r="A${r}" t="s"><v>0</v></c><c r="B${r}" t="inlineStr"><is><t>r${r}</t></is></c>`
        + `<c r="C${r}" t="inlineStr"><is><t>${r % 2 ? 'yes' : 'no'}</t></is></c></row>`;
    }
    return zip(xlsxParts(`${SHEET_HEAD}${xml}</sheetData></worksheet>`, [['xl/sharedStrings.xml', strings]]));
  };
  for (const [name, rows, heap, want] of [
    ['more than the three files hold', 60, 160, 'tarnquiver: the prepared splits would be larger than 768 MiB together, more than their three files may hold; use fewer rows or input columns, or shorter text\n'],
    ['a train split past its file', 40, 1024, 'tarnquiver: the train split would be larger than 256 MiB; use fewer rows or input columns, or shorter text\n'],
  ]) {
    const inspected = inspect(t, 'long.xlsx', book(rows));
    assert.equal(inspected.status, 0, inspected.stderr);
    const { source_path: source, artifact_path: artifact } = JSON.parse(inspected.stdout);
    const out = spawnSync(process.execPath, [`--max-old-space-size=${heap}`, script, 'capture-import', 'prepare-classification', '--source', source,
      '--artifact-root', path.dirname(artifact), '--input-column', 'text', '--input-column', 'id', '--label-column', 'label', '--group-column', 'id', '--json'],
    { env: process.env, encoding: 'utf8', timeout: 300000 });
    assert.equal(out.status, 2, `${name}: ${out.stderr}`);
    assert.equal(out.stderr, want, name);
  }
});

// Files made to cost far more than their size, each read whole: a repeated row is read once and
// handed on for each repeat, an empty run costs its count in arithmetic, a place filled again
// holds its last cell, a text many cells name is held once.
test('workbooks that cost far more than their size are read whole within a bounded peak', (t) => {
  const cases = [
    ['a 1.2 KB ods row of 128 numbers repeated 250,000 times', 'numbers.ods', hostile.repeatedRowOds(250000), 250000],
    ['an ods row of a billion empty cells', 'empty.ods', hostile.emptyRunOds(1000000000), 1],
    ['cell A2 placed two million times under A1:B2', 'placed.xlsx', hostile.replacedCellXlsx(2000000), 1],
    ['one 7 MiB ods cell in a row repeated 36 times', 'long.ods', hostile.repeatedTextOds(7 << 20, 36), 36],
    ['an xlsb string of 3.5 million characters named 40 times', 'named.xlsb', hostile.sharedStringXlsb(3500000, 40), 40],
  ];
  for (const [name, file, bytes, rows] of cases) {
    const out = inspect(t, file, bytes);
    assert.equal(out.status, 0, `${name}: ${out.stderr}`);
    assert.equal(JSON.parse(out.stdout).row_count, rows, name);
    assert.ok(out.peakMiB < 200, `${name}: peak ${out.peakMiB} MiB`);
  }
});


test('the reader is the application\'s program, found by override, beside the application or on PATH, and named when missing', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-reader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const app = path.join(dir, 'app');
  const onPath = path.join(dir, 'bin');
  for (const d of [app, onPath]) {
    fs.mkdirSync(d);
    fs.writeFileSync(path.join(d, READER), '#!/bin/sh\n', { mode: 0o755 });
  }
  const empty = path.join(dir, 'empty');
  fs.mkdirSync(empty);
  const named = path.join(app, READER);
  const cases = [
    ['the override first', { TARNQUIVER_WORKBOOK_READER: named, TARNQUIVER_APP_DIR: empty, PATH: onPath }, named],
    ['then the application\'s folder', { TARNQUIVER_APP_DIR: app, PATH: onPath }, named],
    ['then PATH, absolute entries only', { PATH: `.:${empty}:${onPath}` }, path.join(onPath, READER)],
    ['an override that is not a program', { TARNQUIVER_WORKBOOK_READER: path.join(empty, READER), PATH: onPath }, /named by TARNQUIVER_WORKBOOK_READER .* is not a program that can be run/],
    ['an application folder without it', { TARNQUIVER_APP_DIR: empty, PATH: onPath }, /tarnquiver-workbook-read is missing beside the application .*; reinstall Tarnquiver Desktop/],
    ['nowhere', { PATH: empty }, /the workbook reader tarnquiver-workbook-read was not found .*; install Tarnquiver Desktop, or name its tarnquiver-workbook-read in TARNQUIVER_WORKBOOK_READER/],
  ];
  for (const [name, env, want] of cases) {
    if (typeof want === 'string') assert.equal(readerProgram(env), want, name);
    else assert.throws(() => readerProgram(env), want, name);
  }
  // Through the command, in words, exit status 2.
  const book = path.join(here, '..', '..', 'tests', 'fixtures', 'tables', 'book.xlsx');
  const out = inspect(t, 'book.xlsx', fs.readFileSync(book), { TARNQUIVER_WORKBOOK_READER: '', TARNQUIVER_APP_DIR: empty });
  assert.equal(out.status, 2, out.stderr);
  assert.match(out.stderr, /^tarnquiver: The dropped workbook could not be opened: tarnquiver-workbook-read is missing beside the application/);
});

test('files the tool once read on its own are read, or refused, as the application reads them', async (t) => {
  const odsHead = '<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
    + '<office:body><office:spreadsheet><table:table table:name="Data">'
    + '<table:table-row><table:table-cell office:value-type="string"><text:p>text</text:p></table:table-cell></table:table-row>';
  const odsTail = '</table:table></office:spreadsheet></office:body></office:document-content>';
  // One cell of 8,000 space runs of 1,024 each: 8 MiB of spaces from a file of about a kilobyte.
  const flood = odsWith(`${odsHead}<table:table-row><table:table-cell office:value-type="string"><text:p>${'<text:s text:c="1024"/>'.repeat(8000)}</text:p></table:table-cell></table:table-row>${odsTail}`);
  const flooded = inspect(t, 'flood.ods', flood);
  assert.ok(flooded.seconds < 20, `${flooded.seconds} s`);
  assert.equal(flooded.status === 0 || /could not be|expand/.test(flooded.stderr), true, flooded.stderr);
  // A relationship part without the sheet's target: refused in words, not as an internal error.
  const parts = xlsxParts(`${SHEET_HEAD}${HEADER}${LAST}</sheetData></worksheet>`)
    .map(([name, body]) => [name, name === 'xl/_rels/workbook.xml.rels' ? '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1"/></Relationships>' : body]);
  const damaged = inspect(t, 'rels.xlsx', zip(parts));
  assert.equal(damaged.status, 2, damaged.stderr);
  assert.match(damaged.stderr, /^tarnquiver: The (dropped workbook could not be opened|workbook sheet|dropped workbook has no populated sheets)/);
  assert.doesNotMatch(damaged.stderr, /internal error/);
  // Rows in reverse order are read whole.
  let rows = '';
  for (let r = 2000; r >= 2; r -= 1) rows += `<row r="${r}"><c r="A${r}"><v>${r}</v></c><c r="B${r}" t="inlineStr"><is><t>${r % 3}</t></is></c></row>`;
  const reversed = inspect(t, 'reversed.xlsx', zip(xlsxParts(`${SHEET_HEAD}${HEADER}${rows}</sheetData></worksheet>`)));
  assert.equal(reversed.status, 0, reversed.stderr);
  assert.equal(JSON.parse(reversed.stdout).row_count, 1999);
});

// Answered in the application's words (never as an internal error), at once: a reader that ended
// is not waited for past what it wrote, whatever child of it still holds its answer open.
test('a reader that fails, or answers what does not add up, is answered in words', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-fake-reader-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const book = fs.readFileSync(path.join(here, '..', '..', 'tests', 'fixtures', 'tables', 'book.xlsx'));
  const damaged = /^tarnquiver: The dropped workbook could not be opened: its reader answered with a damaged table$/m;
  const cases = [
    ['a crash', 'cat >/dev/null\nkill -SEGV $$\n', /could not be opened: its reader ended with signal SIGSEGV; the file may be damaged/],
    ['its own words', 'cat >/dev/null\necho "The dropped workbook could not be opened: said so" >&2\nexit 1\n', /^tarnquiver: The dropped workbook could not be opened: said so$/m],
    ['its words on several lines', 'cat >/dev/null\nprintf "first line\\nsecond line\\n" >&2\nexit 1\n', /^tarnquiver: first line$/m],
    ['no head', 'cat >/dev/null\necho "not json"\n', damaged],
    ['a null head', 'cat >/dev/null\necho null\n', damaged],
    ['a head of no rows', 'cat >/dev/null\necho \'{"field_names":["a"],"row_count":0}\'\n', damaged],
    ['an answer cut after its head', 'cat >/dev/null\necho \'{"field_names":["a"],"row_count":1}\'\n', damaged],
    ['a child holding the answer open', 'cat >/dev/null\nsetsid sleep 10 &\necho \'{"field_names":["a"],"row_count":1}\'\n', damaged],
    ['a repeat before any row', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":2}\\n{"repeat":1}\\n[1]\\n\'\n', damaged],
    ['a row of another width', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n[1,2]\\n\'\n', damaged],
    ['fewer rows than its head', 'cat >/dev/null\necho \'{"field_names":["a"],"row_count":3}\'\necho \'[1]\'\n', damaged],
    ['a row cut short', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n[1\'\n', damaged],
    ['a cell naming a text never sent', 'cat >/dev/null\necho \'{"field_names":["a"],"row_count":1}\'\necho \'[{"stored":0}]\'\n', damaged],
    ['a text sent twice', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n{"stored":0,"bytes":1,"uses":1}\\nx\\n{"stored":0,"bytes":1,"uses":1}\\ny\\n[{"stored":0}]\\n\'\n', damaged],
    ['a text cut short', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n{"stored":0,"bytes":5,"uses":1}\\nab\'\n', damaged],
    ['a text named more often than it said', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":2}\\n{"stored":0,"bytes":1,"uses":1}\\nx\\n[{"stored":0}]\\n[{"stored":0}]\\n\'\n', damaged],
    ['a text named less often than it said', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n{"stored":0,"bytes":1,"uses":2}\\nx\\n[{"stored":0}]\\n\'\n', damaged],
    ['a text longer than it said', 'cat >/dev/null\nprintf \'{"field_names":["a"],"row_count":1}\\n{"stored":0,"bytes":1,"uses":1}\\nxy\\n[{"stored":0}]\\n\'\n', damaged],
    // A number column's histogram takes a second walk, which must read the table the first read.
    ...[['another column', '{"field_names":["b"],"row_count":3}'], ['another row count', '{"field_names":["a"],"row_count":4}\\n[4]']]
      .map(([what, head]) => [`a second walk that reads ${what}`,
        `cat >/dev/null\nif [ -e "$0.ran" ]; then printf '${head}\\n[1]\\n[2]\\n[3]\\n'; else : >"$0.ran"; printf '{"field_names":["a"],"row_count":3}\\n[1]\\n[2]\\n[3]\\n'; fi\n`,
        damaged]),
  ];
  for (const [name, script, want] of cases) {
    const reader = path.join(dir, `${name.replace(/\W+/g, '-')}`);
    fs.writeFileSync(reader, `#!/bin/sh\n${script}`, { mode: 0o755 });
    const out = inspect(t, 'book.xlsx', book, { TARNQUIVER_WORKBOOK_READER: reader });
    assert.equal(out.status, 2, `${name}: ${out.stderr}`);
    assert.match(out.stderr, want, name);
    assert.equal(out.stderr.trim().split('\n').length, 1, name);
    assert.ok(out.seconds < 5, `${name}: ${out.seconds} s`);
  }
});
