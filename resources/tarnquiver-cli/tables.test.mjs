// The tool's table reader against the cases the desktop application's reader is checked against
// (tests/fixtures/tables/cases.json, read by tests/training/shared_tables_test.cpp too): the two
// must give the same names and the same cells.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { openTable, cellText } = require('./bundle/tool/tables.js');
const fixtures = path.join(here, '..', '..', 'tests', 'fixtures', 'tables');
const script = path.join(here, 'bundle', 'tarnquiver.js');

async function all(rows) {
  const out = [];
  for await (const row of rows) out.push(row);
  return out;
}

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-tables-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('every shared fixture gives the names and cells the application reads', async () => {
  const cases = JSON.parse(fs.readFileSync(path.join(fixtures, 'cases.json'), 'utf8'));
  const formats = new Set(cases.map((c) => c.source_format));
  for (const f of ['csv', 'tsv', 'json', 'jsonl', 'xlsx', 'xlsm', 'xlsb', 'ods', 'xls']) assert.ok(formats.has(f), f);
  for (const c of cases) {
    const table = await openTable(path.join(fixtures, c.file));
    assert.equal(table.format, c.source_format, c.file);
    assert.deepEqual(table.fieldNames, c.field_names, c.file);
    assert.deepEqual(await all(table.rows()), c.rows, c.file);
  }
});

test('a header name is Unicode letters and numbers, spaces, hyphens and underscores, from the table the application reads', async () => {
  // tests/fixtures/tables/header-names.json: the same cases go through the application's reader.
  const cases = JSON.parse(fs.readFileSync(path.join(fixtures, 'header-names.json'), 'utf8'));
  for (const [name, header] of cases) {
    const table = await openTable('names.csv', Buffer.from(`${name}\nvalue\n`));
    assert.deepEqual(table.fieldNames, [header ? name : 'column_1'], JSON.stringify(name));
  }
});

test('refusals name the limit or the fault in the application\'s words', async (t) => {
  const dir = scratch(t);
  const cases = [
    ['empty-rows.csv', '\n\r\n', /has no columns/],
    ['header-only.csv', 'text,label\n', /has no data rows/],
    ['wide.csv', `${Array.from({ length: 129 }, (_, i) => `c${i}`).join(',')}\n${'1,'.repeat(128)}1\n`, /between 1 and 128 columns/],
    ['latin.csv', Buffer.from('text,label\nok,a\ncaf\xe9,b\n', 'latin1'), /malformed row: invalid UTF-8 in field 1 of the record on line 3/],
    ['broken.json', '{"rows": [', /JSON dataset is malformed/],
    ['scalar.json', '42', /object or array of records/],
    ['notes.docx', 'x', /supports CSV, TSV, JSON/],
    ['fake.xlsx', 'this is not a workbook', /workbook could not be opened|no populated sheets/],
  ];
  for (const [name, content, want] of cases) {
    fs.writeFileSync(path.join(dir, name), content);
    await assert.rejects(openTable(path.join(dir, name)), want, name);
  }
});

test('cell text: trimmed with the application\'s white space, plain digits, JSON for nested values', () => {
  const cases = [
    [null, ''], ['\u00a0 x \u0085', 'x'], ['\ufeffx', '\ufeffx'], [true, 'true'], [1e-7, '0.0000001'],
    [1.5e21, '1500000000000000000000'], [-2.5, '-2.5'], [{ a: [1] }, '{"a":[1]}'],
  ];
  for (const [value, want] of cases) assert.equal(cellText(value), want, JSON.stringify(value));
});

test('inspect-csv reads a workbook, a tab-separated .txt and a short row as the application does', (t) => {
  const dir = scratch(t);
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const inspect = (source) => {
    const r = spawnSync(process.execPath, [script, 'capture-import', 'inspect-csv', '--source', source, '--artifact-root', root, '--json'], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const book = inspect(path.join(fixtures, 'book.xlsx'));
  assert.equal(book.source_format, 'xlsx');
  assert.equal(book.row_count, 4);
  assert.deepEqual(book.columns.map((c) => [c.name, c.profile_kind, c.missing_count]),
    [['id', 'number', 0], ['comment', 'text', 1], ['score', 'number', 1], ['ratio', 'number', 0], ['active', 'category', 1], ['joined', 'number', 1]]);
  const tabbed = inspect(path.join(fixtures, 'tabbed.txt'));
  assert.deepEqual(tabbed.columns.map((c) => c.name), ['review', 'stars', 'user_id']);
  assert.equal(tabbed.columns[2].missing_count, 1);
  const bom = inspect(path.join(fixtures, 'bom-crlf.csv'));
  assert.equal(bom.columns[0].name, 'name');
});

test('an xls workbook of long shared strings split over CONTINUE records is read whole', async () => {
  const table = await openTable(path.join(fixtures, 'long-text.xls'));
  assert.deepEqual(table.fieldNames, ['text', 'n']);
  const letters = Array.from({ length: 20000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  const cyrillic = `${Array.from({ length: 12000 }, (_, i) => String.fromCharCode(0x430 + (i % 32))).join('')}é`;
  assert.deepEqual(await all(table.rows()), [[letters, 1], [cyrillic, 2], ['short é', 3]]);
});

// The delimiter a file uses, whatever its name says, by the application's rule (its reader reads
// the file): ";" with decimal commas (a decimal-comma locale's export) keeps its header and its
// numbers through inspection and preparation; a file that splits as well by "," keeps comma; a
// column of sentences that hold ";" or "," stays one column.
test('a ";" export with decimal commas is read by its own delimiter, from inspection to preparation', async (t) => {
  const sentences = Array.from({ length: 40 }, (_, i) => (i % 3 ? `we came; we saw ${i}` : `and then, at last, ${i}`));
  // Per case: the text, its field names and its first row.
  const cases = [
    ['a,b,c\n1,2,3\n', ['a', 'b', 'c'], ['1', '2', '3']], ['a\tb\n"1,5"\t2\n', ['a', 'b'], ['1,5', '2']],
    ['a|b|c\n1|2,5|3\n', ['a', 'b', 'c'], ['1', '2,5', '3']],
    ['gewicht;einkommen\n72,5;"1.234,56"\n80,1;987\n', ['gewicht', 'einkommen'], ['72,5', '1.234,56']],
    ['a;b,c\n1;2,3\n', ['column_1', 'column_2'], ['a;b', 'c']], ['"x;y",b\n"1;2",3\n', ['column_1', 'column_2'], ['x;y', 'b']],
    ['one\ntwo\n', ['one'], ['two']],
    [`sentence\n${sentences.join('\n')}\n`, ['sentence'], [sentences[0]]],
    [`${sentences.join('\n')}\n`, ['column_1'], [sentences[0]]],
  ];
  for (const [text, names, first] of cases) {
    const table = await openTable('cases.txt', Buffer.from(text));
    assert.deepEqual(table.fieldNames, names, JSON.stringify(text));
    assert.equal(table.format, text.includes('\t') ? 'tsv' : 'csv', JSON.stringify(text));
    assert.deepEqual((await all(table.rows()))[0], first, JSON.stringify(text));
  }
  // Each sentence is one cell, whatever it holds.
  const one = await openTable('sentences.csv', Buffer.from(`sentence\n${sentences.join('\n')}\n`));
  assert.deepEqual(await all(one.rows()), sentences.map((s) => [s]));

  const dir = scratch(t);
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const lines = ['row_id;gewicht;einkommen;region;label'];
  for (let i = 0; i < 60; i += 1) {
    const income = 1000 + 37 * i;
    lines.push(`r${i};${70 + (i % 9)},5;"${Math.floor(income / 1000)}.${String(income % 1000).padStart(3, '0')},50";${['nord', 'süd'][i % 2]};${income > 2100 ? 'hoch' : 'niedrig'}`);
  }
  const source = path.join(dir, 'export.csv');
  fs.writeFileSync(source, `${lines.join('\r\n')}\r\n`);
  const tool = (...args) => {
    const r = spawnSync(process.execPath, [script, 'capture-import', ...args], { encoding: 'utf8', env: { ...process.env, HOME: dir } });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const inspection = tool('inspect-csv', '--source', source, '--artifact-root', root, '--json');
  assert.deepEqual(inspection.columns.map((c) => [c.name, c.profile_kind]),
    [['row_id', 'text'], ['gewicht', 'number'], ['einkommen', 'number'], ['region', 'category'], ['label', 'category']]);
  const prepared = tool('prepare-classification', '--source', source, '--artifact-root', root, '--label-column', 'label',
    '--group-column', 'row_id', '--input-column', 'einkommen', '--input-column', 'gewicht', '--json');
  assert.ok(fs.existsSync(prepared.manifest_path));
});

test('every walk reads the bytes that were hashed, however the file changes after it is opened', async (t) => {
  const dir = scratch(t);
  const crypto = require('node:crypto');
  for (const [name, original, later] of [
    ['changed.csv', Buffer.from('text,label\nfirst,a\nsecond,b\n'), Buffer.from('text,label\nother,c\n')],
    ['changed.xlsx', fs.readFileSync(path.join(fixtures, 'book.xlsx')), Buffer.from('not a workbook any more')],
  ]) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, original);
    const table = await openTable(file);
    const first = await all(table.rows());
    // Written over in place, then cut short: the reader's copy stays as it was hashed.
    fs.writeFileSync(file, later);
    assert.deepEqual(await all(table.rows()), first, name);
    fs.truncateSync(file, 0);
    assert.deepEqual(await all(table.rows()), first, name);
    assert.equal(table.sourceSha256, crypto.createHash('sha256').update(original).digest('hex'), name);
    assert.ok(first.length > 0, name);
    table.close();
  }
});
