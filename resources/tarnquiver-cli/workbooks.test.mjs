// Workbooks within memory: a small file that inflates to far more rows, cells or bytes than the
// limits is refused before the workbook library reads it, in a tool whose heap is kept small;
// and the library is the tool's locked dependency.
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

function inspect(t, name, bytes) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-workbook-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  const started = Date.now();
  // A small heap: a workbook read whole past its limits would not fit in it.
  const out = spawnSync(process.execPath, ['--max-old-space-size=160', script, 'capture-import', 'inspect-csv', '--source', file, '--artifact-root', root, '--json'], {
    env: { ...process.env, HOME: dir }, encoding: 'utf8', timeout: 300000,
  });
  return { ...out, seconds: (Date.now() - started) / 1000 };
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
    ['a part that inflates past its cap', 'strings.xlsx', zip(xlsxParts(await sheetOf(3), [['xl/sharedStrings.xml',
      await deflated(async (write) => {
        const mib = 'x'.repeat(1 << 20);
        for (let i = 0; i < 600; i += 1) await write(mib);
      })]])), /its part xl\/sharedStrings.xml inflates to more than 536870912 bytes/],
  ];
  for (const [name, file, bytes, message] of cases) {
    assert.ok(bytes.length < 2 * 1024 * 1024, `${name}: ${bytes.length} bytes`);
    const out = inspect(t, file, bytes);
    assert.equal(out.status, 2, `${name}: ${out.signal} ${out.stderr}`);
    assert.match(out.stderr, message, name);
    assert.equal(out.stderr.trim().split('\n').length, 1, name);
  }
  // At the limit it is read.
  const limit = inspect(t, 'limit.xlsx', zip(xlsxParts(await sheetOf(250000))));
  assert.equal(limit.status, 0, limit.stderr);
  assert.equal(JSON.parse(limit.stdout).row_count, 250000);
});

test('the workbook library is the tool\'s locked dependency, loaded from its own node_modules', () => {
  const lock = JSON.parse(fs.readFileSync(path.join(here, 'package-lock.json'), 'utf8'));
  const pkg = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8'));
  const locked = lock.packages['node_modules/@e965/xlsx'];
  assert.equal(pkg.dependencies['@e965/xlsx'], locked.version);
  assert.match(locked.integrity, /^sha512-/);
  const resolved = require.resolve('@e965/xlsx/dist/xlsx.full.min.js');
  assert.ok(resolved.startsWith(path.join(here, 'node_modules') + path.sep), resolved);
  assert.equal(require('@e965/xlsx/dist/xlsx.full.min.js').version, locked.version);
  assert.ok(!fs.existsSync(path.join(here, 'bundle', 'vendor')));
});
