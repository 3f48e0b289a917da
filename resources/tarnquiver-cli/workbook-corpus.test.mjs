// Workbooks written by ordinary writers (openpyxl, xlsxwriter, pandas with each engine, odfpy,
// xlwt; rows with and without their optional references, shared and inline strings, styles,
// repeats), each read on the tool's table road (through the application's reader program) and compared cell by cell with what another reader
// finds in it: the same files and expectations the application's reader is tried on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { openTable } = require('./bundle/tool/tables.js');

const script = path.join(here, '..', '..', 'tests', 'fixtures', 'workbooks', 'writers_corpus.py');

// The corpus for this version of its script: in the build's folder when the build's test run
// names one (shared with the application's test of the same files), else written here for this
// run alone.
function writersCorpus(t) {
  const hash = crypto.createHash('sha256').update(fs.readFileSync(script)).digest('hex').slice(0, 16);
  const shared = process.env.TQ_WORKBOOK_CORPUS;
  const dir = shared ? path.join(shared, hash) : fs.mkdtempSync(path.join(os.tmpdir(), 'tq-corpus-'));
  if (!shared) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  if (fs.existsSync(path.join(dir, 'expected.json'))) return dir;
  const partial = shared ? `${dir}.part-${process.pid}` : dir;
  fs.mkdirSync(partial, { recursive: true });
  const out = spawnSync('/usr/bin/python3', [script, partial], { encoding: 'utf8', timeout: 300000 });
  assert.equal(out.status, 0, out.stderr);
  if (shared) {
    try {
      fs.renameSync(partial, dir);
    } catch {
      // another test that wrote it first wins
    }
    fs.rmSync(partial, { recursive: true, force: true });
  }
  return dir;
}

test('every workbook from an ordinary writer reads as another reader sees it', async (t) => {
  const dir = writersCorpus(t);
  const expected = JSON.parse(fs.readFileSync(path.join(dir, 'expected.json'), 'utf8'));
  assert.ok(expected.length >= 12);
  for (const book of expected) {
    const what = `${book.file} (${book.writer})`;
    const table = await openTable(path.join(dir, book.file));
    assert.deepEqual(table.fieldNames, book.fields, what);
    assert.equal(table.rowCount, book.rows.length, what);
    let r = 0;
    const wrong = [];
    for await (const row of table.rows()) {
      row.forEach((value, c) => {
        if (value !== book.rows[r][c] && wrong.length < 5) wrong.push(`row ${r + 1}, ${book.fields[c]}: ${JSON.stringify(value)}, not ${JSON.stringify(book.rows[r][c])}`);
      });
      r += 1;
    }
    assert.equal(r, book.rows.length, what);
    assert.deepEqual(wrong, [], what);
  }
});
