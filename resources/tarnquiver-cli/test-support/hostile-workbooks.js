'use strict';
// Small workbooks made to cost far more than their size, for the workbook tests: a row repeated
// by its markup, runs of empty cells, one place filled many times, one text named by many cells.
const zlib = require('node:zlib');
const { zip } = require('./zip.js');

const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const ODS_HEAD = '<?xml version="1.0"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
  + 'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
  + '<office:body><office:spreadsheet><table:table table:name="Data">';
const ODS_TAIL = '</table:table></office:spreadsheet></office:body></office:document-content>';

// A part deflated from the pieces `produce` yields, so that a large one is never held as text.
function deflatedPart(produce) {
  const out = [];
  let crc = 0;
  let size = 0;
  for (const piece of produce()) {
    const bytes = Buffer.from(piece);
    crc = zlib.crc32(bytes, crc);
    size += bytes.length;
    out.push(zlib.deflateRawSync(bytes, { finishFlush: zlib.constants.Z_SYNC_FLUSH }));
  }
  out.push(zlib.deflateRawSync(Buffer.alloc(0)));
  return { deflated: Buffer.concat(out), crc: crc >>> 0, size: size >>> 0 };
}

function ods(content) {
  return zip([
    ['mimetype', 'application/vnd.oasis.opendocument.spreadsheet'],
    ['META-INF/manifest.xml', '<?xml version="1.0"?><manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
      + '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/></manifest:manifest>'],
    ['content.xml', content],
  ]);
}

function xlsx(sheet, strings = null) {
  return zip([
    ['[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`],
    ['xl/workbook.xml', `<?xml version="1.0"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>`],
    ['xl/_rels/workbook.xml.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + `<Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.xml"/>`
      + `<Relationship Id="rId2" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`],
    ['xl/worksheets/sheet1.xml', sheet],
    ...(strings ? [['xl/sharedStrings.xml', strings]] : []),
  ]);
}

// 128 header names, then one row of 128 cells repeated `rows` times by its markup: a number
// ("0.5") or, with `text`, the text "0.5". About 1.2 KB.
function repeatedRowOds(rows, text = false) {
  const names = Array.from({ length: 128 }, (_, i) => `<table:table-cell office:value-type="string"><text:p>c${i}</text:p></table:table-cell>`).join('');
  const cell = text ? '<table:table-cell office:value-type="string" table:number-columns-repeated="128"><text:p>0.5</text:p></table:table-cell>'
    : '<table:table-cell office:value-type="float" office:value="0.5" table:number-columns-repeated="128"><text:p>0.5</text:p></table:table-cell>';
  return ods(`${ODS_HEAD}<table:table-row>${names}</table:table-row><table:table-row table:number-rows-repeated="${rows}">${cell}</table:table-row>${ODS_TAIL}`);
}

// A header, a data row, and a run of `empty` empty cells in each: a few hundred bytes.
function emptyRunOds(empty) {
  const run = `<table:table-cell table:number-columns-repeated="${empty}"/>`;
  return ods(`${ODS_HEAD}<table:table-row><table:table-cell office:value-type="string"><text:p>name</text:p></table:table-cell>${run}</table:table-row>`
    + `<table:table-row><table:table-cell office:value-type="string"><text:p>a</text:p></table:table-cell>${run}</table:table-row>${ODS_TAIL}`);
}

// A sheet whose dimension says A1:B2 and whose cell A2 is placed `times` times, the last one
// holding `times`.
function replacedCellXlsx(times) {
  const sheet = deflatedPart(function* pieces() {
    yield `<?xml version="1.0"?><worksheet xmlns="${MAIN}"><dimension ref="A1:B2"/><sheetData>`
      + '<row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c><c r="B1" t="inlineStr"><is><t>m</t></is></c></row><row r="2">';
    const batch = 100000;
    for (let i = 1; i <= times; i += batch) {
      let s = '';
      for (let k = i; k < Math.min(i + batch, times + 1); k += 1) s += `<c r="A2"><v>${k}</v></c>`;
      yield s;
    }
    yield '<c r="B2"><v>2</v></c></row></sheetData></worksheet>';
  });
  return xlsx(sheet);
}

// One shared text of `length` bytes named by `rows` x `cols` cells under a header.
function sharedTextXlsx(length, rows, cols) {
  const letters = (c) => String.fromCharCode(65 + c);
  const sheet = deflatedPart(function* pieces() {
    yield `<?xml version="1.0"?><worksheet xmlns="${MAIN}"><sheetData><row r="1">`
      + `${Array.from({ length: cols }, (_, c) => `<c r="${letters(c)}1" t="inlineStr"><is><t>h${c}</t></is></c>`).join('')}</row>`;
    let s = '';
    for (let r = 2; r <= rows + 1; r += 1) {
      s += `<row r="${r}">${Array.from({ length: cols }, (_, c) => `<c r="${letters(c)}${r}" t="s"><v>0</v></c>`).join('')}</row>`;
      if (s.length > 1 << 20) {
        yield s;
        s = '';
      }
    }
    yield `${s}</sheetData></worksheet>`;
  });
  return xlsx(sheet, `<?xml version="1.0"?><sst xmlns="${MAIN}"><si><t>${'t'.repeat(length - 1)}!</t></si></sst>`);
}

// One ods cell of `length` bytes in a row repeated `rows` times.
function repeatedTextOds(length, rows) {
  return ods(`${ODS_HEAD}<table:table-row><table:table-cell office:value-type="string"><text:p>text</text:p></table:table-cell></table:table-row>`
    + `<table:table-row table:number-rows-repeated="${rows}"><table:table-cell office:value-type="string"><text:p>${'w'.repeat(length)}</text:p></table:table-cell></table:table-row>${ODS_TAIL}`);
}

// BIFF12 records: a type and a size of 7 bits a byte, then the data.
function varint(v) {
  const out = [];
  do {
    out.push((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
    v = Math.floor(v / 0x80);
  } while (v > 0);
  return Buffer.from(out);
}
const record = (type, data = Buffer.alloc(0)) => Buffer.concat([varint(type), varint(data.length), data]);
function wide(text) {
  const chars = Buffer.from(text, 'utf16le');
  const n = Buffer.alloc(4);
  n.writeUInt32LE(chars.length / 2);
  return Buffer.concat([n, chars]);
}

// An xlsb whose one shared string of `chars` characters is named by `rows` cells under a header.
function sharedStringXlsb(chars, rows) {
  const row = (r) => { const d = Buffer.alloc(11); d.writeUInt32LE(r); return record(0, d); };
  const text = (col, s) => { const d = Buffer.alloc(8); d.writeUInt32LE(col); return record(6, Buffer.concat([d, wide(s)])); };
  const named = (col, i) => { const d = Buffer.alloc(12); d.writeUInt32LE(col); d.writeUInt32LE(i, 8); return record(7, d); };
  const cells = [row(0), text(0, 'text')];
  for (let r = 1; r <= rows; r += 1) cells.push(row(r), named(0, 0));
  const sheet = Buffer.concat(cells);
  const strings = Buffer.concat([record(159), record(19, Buffer.concat([Buffer.from([0]), wide('s'.repeat(chars))])), record(160)]);
  const book = Buffer.concat([record(131), record(143), record(156, Buffer.concat([Buffer.from([0, 0, 0, 0, 1, 0, 0, 0]), wide('rId1'), wide('Data')])), record(144), record(132)]);
  const part = (b) => ({ deflated: zlib.deflateRawSync(b), crc: zlib.crc32(b), size: b.length });
  return zip([
    ['[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.bin"/></Relationships>`],
    ['xl/workbook.bin', part(book)],
    ['xl/_rels/workbook.bin.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
      + `<Relationship Id="rId1" Type="${REL}/worksheet" Target="worksheets/sheet1.bin"/>`
      + `<Relationship Id="rId2" Type="${REL}/sharedStrings" Target="sharedStrings.bin"/></Relationships>`],
    ['xl/worksheets/sheet1.bin', part(sheet)],
    ['xl/sharedStrings.bin', part(strings)],
  ]);
}

module.exports = { repeatedRowOds, emptyRunOds, replacedCellXlsx, sharedTextXlsx, repeatedTextOds, sharedStringXlsb, varint, record, wide };
