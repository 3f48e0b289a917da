// The streamed xlsx reader gives every cell kind as the workbook library does (ISO date cells
// excepted: their text is kept), cells out of order are kept by place, and packages off its plain
// path go to the library unchanged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { openWorkbook, TableError } = require('./bundle/tool/tables.js');
const { streamXlsx, Unsupported } = require('./bundle/tool/xlsx-stream.js');
const { zip } = require('./test-support/zip.js');


const MAIN = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
// A workbook of `sheets` ([name, sheetData markup]), with shared strings and styles when given.
function book({ sheets, strings = null, styles = null }) {
  const over = (part, type) => `<Override PartName="${part}" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.${type}+xml"/>`;
  const parts = [
    ['[Content_Types].xml', `<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">${over('/xl/workbook.xml', 'sheet.main')}`
      + `${sheets.map((_, i) => over(`/xl/worksheets/sheet${i + 1}.xml`, 'worksheet')).join('')}`
      + `${strings === null ? '' : over('/xl/sharedStrings.xml', 'sharedStrings')}${styles === null ? '' : over('/xl/styles.xml', 'styles')}</Types>`],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>`],
    ['xl/workbook.xml', `<?xml version="1.0"?><workbook xmlns="${MAIN}" xmlns:r="${REL}"><sheets>`
      + `${sheets.map(([name], i) => `<sheet name="${name}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join('')}</sheets></workbook>`],
    ['xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">`
      + `${sheets.map((_, i) => `<Relationship Id="rId${i + 1}" Type="${REL}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join('')}`
      + `${strings === null ? '' : `<Relationship Id="rS" Type="${REL}/sharedStrings" Target="sharedStrings.xml"/>`}</Relationships>`],
    ...sheets.map(([, data], i) => [`xl/worksheets/sheet${i + 1}.xml`, `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="${MAIN}"><dimension ref="A1"/><sheetData>${data}</sheetData><pageMargins left="0.7"/></worksheet>`]),
  ];
  if (strings !== null) parts.push(['xl/sharedStrings.xml', `<?xml version="1.0"?><sst xmlns="${MAIN}" count="${strings.length}" uniqueCount="${strings.length}">${strings.map((s) => `<si>${s}</si>`).join('')}</sst>`]);
  if (styles !== null) parts.push(['xl/styles.xml', `<?xml version="1.0"?><styleSheet xmlns="${MAIN}">${styles}</styleSheet>`]);
  return zip(parts);
}

function read(bytes, streaming) {
  try {
    const t = openWorkbook('x.xlsx', bytes, 'xlsx', { streaming });
    return { fieldNames: t.fieldNames, rowCount: t.rowCount, rows: [...t.rows()] };
  } catch (err) {
    if (err instanceof TableError) return { refused: err.message };
    throw err;
  }
}

function streams(bytes) {
  try {
    streamXlsx(bytes, { begin() {}, cell() {}, end: () => false });
    return true;
  } catch (err) {
    if (err instanceof Unsupported) return false;
    throw err;
  }
}

const STYLES = '<numFmts count="4"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd"/><numFmt numFmtId="165" formatCode="0.0&quot;d&quot;"/>'
  + '<numFmt numFmtId="166" formatCode="[h]:mm"/><numFmt numFmtId="167" formatCode="[&gt;100]0;0.00"/></numFmts>'
  + '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>'
  + '<cellXfs count="8"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/><xf numFmtId="164"/><xf numFmtId="165"/>'
  + '<xf numFmtId="166"/><xf numFmtId="22"/><xf numFmtId="4"/><xf numFmtId="167"/></cellXfs>';
const RICH = '<r><rPr><b/></rPr><t xml:space="preserve">bold </t></r><r><t>run</t></r><rPh sb="0" eb="1"><t>PH</t></rPh>';
const SST = ['<t>name</t>', '<t>kind</t>', '<t>when</t>', '<t xml:space="preserve">  padded  </t>', RICH, '<t>a &amp; b &lt;c&gt; &#233;t&#xE9; _x0041_</t>',
  '<t>caf\u00e9 \u2603 \ud83d\ude00</t>', '<t></t>', '<t>line\r\nbreak</t>', '<t>dup</t>'];
const head = '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>';
const row = (r, ...cells) => `<row r="${r}">${cells.map((c, i) => c.replace('<c', `<c r="${String.fromCharCode(65 + i)}${r}"`)).join('')}</row>`;

// [what, workbook, streamed?, expected rows when they differ from the library's]
const CASES = [
  ['shared, rich, escaped and empty strings; numbers; booleans; errors', book({
    strings: SST, styles: STYLES, sheets: [['Data', head
      + row(2, '<c t="s"><v>3</v></c>', '<c t="s"><v>4</v></c>', '<c><v>1.5e-7</v></c>')
      + row(3, '<c t="s"><v>5</v></c>', '<c t="s"><v>6</v></c>', '<c><v>-12345678901234567890</v></c>')
      + row(4, '<c t="s"><v>7</v></c>', '<c t="s"><v>8</v></c>', '<c t="b"><v>1</v></c>')
      + row(5, '<c t="b"><v>0</v></c>', '<c t="e"><v>#DIV/0!</v></c>', '<c t="e"></c>')
      + row(6, '<c t="str"><v>form&amp;ula\r\n</v></c>', '<c t="str"><v></v></c>', '<c><v>NaN</v></c>')
      + row(7, '<c t="inlineStr"><is><t>in &amp; line</t></is></c>', `<c t="inlineStr"><is>${RICH}</is></c>`, '<c t="inlineStr"></c>')
      + row(8, '<c t="s"><v>9</v></c>', '<c t="x"><v>1</v></c>', '<c><f>A1</f></c>')]],
  }), true],
  ['numbers under date, time, text and number formats', book({
    styles: STYLES, sheets: [['Data', '<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>'
      + [1, 2, 3, 4, 5, 6, 7, 0, 99].map((s, i) => row(i + 2, `<c s="${s}"><v>45306.25</v></c>`, `<c s="${s}"><v>${i - 3}</v></c>`)).join('')]],
  }), true],
  ['no references, a header not unique, the used range away from A1', book({
    sheets: [['Empty', '<row r="1"><c r="A1" t="inlineStr"><is><t></t></is></c></row>'],
      ['Second', '<row r="3"><c r="C3"><v>1</v></c><c><v>1</v></c></row><row><c r="C4"><v>2</v></c><c><v>3</v></c></row><row r="9"/><row r="10"><c r="D10"><v>4</v></c></row>']],
  }), true],
  ['a sheet name with an entity and no data rows', book({ sheets: [['A &amp; B', row(1, '<c t="inlineStr"><is><t>only</t></is></c>')]] }), true],
  ['no populated sheet', book({ sheets: [['Empty', '<row r="1"><c r="A1"/></row>']] }), true],
  ['wider than the column limit', book({ sheets: [['Wide', `${row(1, '<c><v>1</v></c>')}<row r="2"><c r="EZ2"><v>2</v></c></row>`]] }), true],
  ['an ISO date cell keeps its text', book({
    sheets: [['D', row(1, '<c t="inlineStr"><is><t>when</t></is></c>') + row(2, '<c t="d"><v>2024-03-01T12:00:00</v></c>')]],
  }), true, { fieldNames: ['when'], rowCount: 1, rows: [['2024-03-01T12:00:00']] }],
  ['a sheet that inflates over many slices', book({
    strings: SST, styles: STYLES, sheets: [['Big', head + Array.from({ length: 30000 }, (_, i) => row(i + 2, `<c s="${i % 8}"><v>${(i * 7919) % 100003 / 7}</v></c>`,
      `<c t="s"><v>${i % 10}</v></c>`, `<c t="inlineStr"><is><t>r${(i * 104729) % 999983}</t></is></c>`)).join('')]],
  }), true],
  ['CDATA in a sheet goes to the library', book({ sheets: [['C', row(1, '<c t="str"><v><![CDATA[a<b]]></v></c>') + row(2, '<c><v>1</v></c>')]] }), false],
  // Out of order, cells are kept by place, a later cell at a place winning.
  ['rows out of order', book({ sheets: [['O', row(2, '<c><v>2</v></c>') + row(1, '<c t="inlineStr"><is><t>h</t></is></c>')]] }), true],
  ['a cell placed in another row', book({ sheets: [['P', '<row r="1"><c r="A1"><v>1</v></c><c r="B5"><v>2</v></c></row>']] }), true],
  ['a place filled twice keeps the later cell', book({ sheets: [['T', row(1, '<c t="inlineStr"><is><t>h</t></is></c>') + row(2, '<c><v>1</v></c>') + row(2, '<c><v>7</v></c>')]] }), true,
    { fieldNames: ['h'], rowCount: 1, rows: [[7]] }],
  ['a missing shared string goes to the library', book({ strings: ['<t>x</t>'], sheets: [['S', row(1, '<c t="s"><v>5</v></c>')]] }), false],
];

test('the streamed reader gives each cell kind as the library does, and leaves the rest to it', () => {
  for (const [what, bytes, streamed, expected] of CASES) {
    assert.equal(streams(bytes), streamed, what);
    assert.deepEqual(read(bytes, true), expected || read(bytes, false), what);
  }
});

test('every workbook fixture reads the same streamed as through the library', () => {
  const fixtures = path.join(here, '..', '..', 'tests', 'fixtures', 'tables');
  for (const file of ['book.xlsx', 'book.xlsm']) {
    const bytes = fs.readFileSync(path.join(fixtures, file));
    assert.equal(streams(bytes), true, file);
    const ext = file.slice(file.lastIndexOf('.') + 1);
    const t = (streaming) => {
      const table = openWorkbook(file, bytes, ext, { streaming });
      return [table.fieldNames, table.rowCount, [...table.rows()]];
    };
    assert.deepEqual(t(true), t(false), file);
  }
});
