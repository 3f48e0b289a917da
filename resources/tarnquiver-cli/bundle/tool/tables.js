'use strict';
// Reads one dropped table the way the desktop application's dataset inspection reads it: delimited
// text (tab-separated when the extension says so, otherwise split by the delimiter its first
// records are split by), JSON, JSON lines and workbooks (xls, xlsx, xlsm, xlsb, ods). The result
// is the field names and a restartable walk over the rows, each row an array of JSON cell values
// in field order, so the callers can profile a table at its full size without holding its rows
// twice.
//
// Delimited text and workbooks are read by the application's own reader program
// (workbook-reader.js), never here: one reader and one delimiter rule for both.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { isUtf8 } = require('node:buffer');
const { readBounded, snapshotBounded } = require('../shared/file-reader.js');
const { openWorkbook, WorkbookRefusal, StoredText } = require('./workbook-reader.js');

const MAX_SOURCE_BYTES = 33554432;
const MAX_DATA_ROWS = 250000;
const MAX_COLUMNS = 128;
const FIELD_NAME_RECORDS = 2000;
const MAX_FIELD_NAME_CHARS = 120;
// The reader's format for each workbook extension written in lower case.
const WORKBOOKS = { xls: 'xls', xlsx: 'xlsx', xlsm: 'xlsx', xlsb: 'xlsb', ods: 'ods' };

class TableError extends Error {}

function refuse(message) {
  throw new TableError(message);
}

// The application's white space: Unicode White_Space, which is not JavaScript's (no U+FEFF,
// but U+0085).
const EDGE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const SPACE = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;
function trim(s) {
  // Most texts have nothing to trim: looking at their two ends costs nothing, however long they are.
  if (s === '' || (!SPACE.test(s[0]) && !SPACE.test(s[s.length - 1]))) return s;
  return s.replace(EDGE_SPACE, '');
}

function cutChars(s, max) {
  let out = '';
  let n = 0;
  for (const c of s) {
    if (n === max) break;
    out += c;
    n += 1;
  }
  return out;
}

// Shortest text that reads back to the same number, in plain digits (no exponent).
function plainNumber(n) {
  const s = String(n);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(s);
  if (!m) return s;
  const digits = m[2] + (m[3] || '');
  const exp = Number(m[4]);
  if (exp < 0) return `${m[1]}0.${'0'.repeat(-exp - 1)}${digits}`;
  return m[1] + (digits.length - 1 <= exp ? digits + '0'.repeat(exp - digits.length + 1) : `${digits.slice(0, exp + 1)}.${digits.slice(exp + 1)}`);
}

// The text a consumer of rows sees for one cell: trimmed strings, "true"/"false", numbers in
// plain digits, JSON for anything nested, "" for a missing value.
function cellText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return trim(value);
  // A text many cells hold is trimmed once.
  if (value instanceof StoredText) {
    if (value.trimmed === undefined) value.trimmed = trim(value.text);
    return value.trimmed;
  }
  if (typeof value === 'boolean') return value ? 'true' : 'false';
  if (typeof value === 'number') return Number.isFinite(value) ? plainNumber(value) : '';
  return JSON.stringify(value);
}

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// ---- JSON and JSON lines --------------------------------------------------------------------

function fieldNames(records) {
  const names = new Set();
  const n = Math.min(records.length, FIELD_NAME_RECORDS);
  for (let i = 0; i < n && names.size < MAX_COLUMNS; i += 1) {
    const r = records[i];
    if (r === null || typeof r !== 'object' || Array.isArray(r)) continue;
    for (const key of Object.keys(r).sort(byteOrder)) {
      if (names.size >= MAX_COLUMNS) break;
      names.add(cutChars(key, MAX_FIELD_NAME_CHARS));
    }
  }
  return [...names].sort(byteOrder);
}

function isCount(v) {
  return Number.isInteger(v) && v >= 0;
}

function isBenchmarkReport(o) {
  if (typeof o.dataset_name !== 'string' || trim(o.dataset_name) === '') return false;
  if (typeof o.score !== 'number') return false;
  const summary = o.perf_metrics && o.perf_metrics.summary;
  const count = isCount(o.num) ? o.num : summary && typeof summary === 'object' && isCount(summary.n_samples) ? summary.n_samples : null;
  if (!count) return false;
  return Object.hasOwn(o, 'metrics') || Object.hasOwn(o, 'perf_metrics');
}

function openJson(bytes, format) {
  if (!isUtf8(bytes)) refuse('The dropped JSON dataset must be UTF-8.');
  const text = bytes.toString('utf8');
  let records = [];
  if (format === 'json') {
    let root;
    try {
      root = JSON.parse(text);
    } catch {
      return refuse('The dropped JSON dataset is malformed.');
    }
    if (Array.isArray(root)) records = root;
    else if (root !== null && typeof root === 'object') {
      if (isBenchmarkReport(root)) refuse('This JSON file is an evaluation report, not a table of rows.');
      const key = ['examples', 'data', 'rows', 'records', 'items'].find((k) => Array.isArray(root[k]) && Object.hasOwn(root, k));
      records = key ? root[key] : [root];
    } else refuse('The dropped JSON must contain an object or array of records.');
    if (records.length === 0) refuse('The dropped JSON dataset has no records.');
    if (records.length > MAX_DATA_ROWS) refuse(`Dataset inspection supports at most ${MAX_DATA_ROWS} JSON records.`);
  } else {
    for (let start = 0; start < text.length;) {
      let end = text.indexOf('\n', start);
      if (end < 0) end = text.length;
      let line = text.slice(start, end);
      start = end + 1;
      if (line.endsWith('\r')) line = line.slice(0, -1);
      if (trim(line) === '') continue;
      if (records.length === MAX_DATA_ROWS) refuse(`Dataset inspection supports at most ${MAX_DATA_ROWS} JSONL rows.`);
      try {
        records.push(JSON.parse(line));
      } catch {
        records.push(null);
      }
    }
  }
  const names = fieldNames(records);
  if (names.length === 0) refuse('The JSON records hold no named fields to read as columns.');
  return {
    format,
    fieldNames: names,
    rowCount: records.length,
    * rows() {
      for (const r of records) {
        const object = r !== null && typeof r === 'object' && !Array.isArray(r) ? r : {};
        yield names.map((name) => (Object.hasOwn(object, name) ? object[name] : null));
      }
    },
  };
}

// ---- the entry ------------------------------------------------------------------------------

function extensionOf(file) {
  const name = path.basename(file);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? null : name.slice(dot + 1);
}

// A workbook through the application's reader, as the application chooses the reader: the
// extension's when it is written in lower case, else the first reader that opens the file.
async function readWorkbook(bytes, ext, head) {
  const lower = ext.toLowerCase();
  try {
    const book = await openWorkbook(bytes, lower, ext === lower ? WORKBOOKS[lower] : 'any', head);
    return { format: lower, ...book };
  } catch (err) {
    if (err instanceof WorkbookRefusal) refuse(err.message);
    throw err;
  }
}

// Delimited text through the same reader, which settles its delimiter from the extension as
// written (`ext`, null for none) or from its first records, and answers 'csv' or 'tsv'.
async function readDelimited(bytes, ext, head) {
  try {
    return await openWorkbook(bytes, ext ?? '', 'delimited', head);
  } catch (err) {
    if (err instanceof WorkbookRefusal) refuse(err.message);
    throw err;
  }
}

// A walk over a workbook's rows whose refusals (a reader that fails on a later walk) are the
// table's.
function refusing(walk) {
  return async function* refusingWalk() {
    try {
      yield* walk();
    } catch (err) {
      if (err instanceof WorkbookRefusal) refuse(err.message);
      throw err;
    }
  };
}

function sourceRefusal(err) {
  if (err.code === 'ENOTREG') refuse('Choose one local source file for training compilation.');
  if (err.code === 'ETOOBIG') refuse(`The source must hold 1 to ${MAX_SOURCE_BYTES} bytes.`);
  refuse(err.message);
}

// Opens the table at `file` (at most 32 MiB). Fails with a TableError whose message is meant for
// the user. `sourceSha256` is the hash of the bytes every walk reads. `rows()` walks the rows
// (asynchronously: `for await`), as often as the caller needs; `runs()` walks them as [row, times],
// a row the sheet repeats once with how often it stands, where a cell may be a StoredText (one
// object for every cell that holds the text): read those cells through cellText. `close()` lets
// go of the source once no walk is wanted. `bytes` may be given when the caller holds them already.
// `copy()` is that copy ({ fd, size, sha256 }), or null when the bytes are held instead: with the
// head this table read (its field names and row count) it opens the table again, by
// `openTable(file, null, { copy, head })`, refused as damaged unless it reads the same head. A
// table opened so only borrows the copy: its owner closes it.
async function openTable(file, bytes = null, again = null) {
  const ext = extensionOf(file);
  const lower = ext === null ? null : ext.toLowerCase();
  const json = lower === 'json' || lower === 'jsonl' || lower === 'ndjson';
  const read = !json && (lower === null || lower === 'txt' || lower === 'csv' || lower === 'tsv' || lower === 'tab' || WORKBOOKS[lower]);
  // The reader takes a workbook or delimited text from a copy of our own that nothing else can
  // change, so this process does not hold the file while the reader holds what it reads of it,
  // and every walk reads the bytes that were hashed.
  let source = again !== null ? again.copy : null;
  if (read && bytes === null && source === null) {
    try {
      source = snapshotBounded(file, { what: 'source', maxBytes: MAX_SOURCE_BYTES });
    } catch (err) {
      sourceRefusal(err);
    }
    if (source !== null && source.size < 1) {
      fs.closeSync(source.fd);
      refuse(`The source must hold 1 to ${MAX_SOURCE_BYTES} bytes.`);
    }
  }
  if (source === null && bytes === null) {
    try {
      bytes = readBounded(file, { what: 'source', maxBytes: MAX_SOURCE_BYTES });
    } catch (err) {
      sourceRefusal(err);
    }
    if (bytes.length < 1) refuse(`The source must hold 1 to ${MAX_SOURCE_BYTES} bytes.`);
  }
  const input = source !== null ? { fd: source.fd } : bytes;
  const sourceSha256 = source !== null ? source.sha256 : crypto.createHash('sha256').update(bytes).digest('hex');
  if (!json && !read) refuse('Dataset inspection supports CSV, TSV, JSON, JSONL, NDJSON, XLS, XLSX, XLSB, XLSM, and ODS files here.');
  let table;
  try {
    if (json) table = openJson(bytes, lower);
    else {
      const head = again !== null ? again.head : null;
      table = WORKBOOKS[lower] ? await readWorkbook(input, ext, head) : await readDelimited(input, ext, head);
      table.rows = refusing(table.rows.bind(table));
      table.runs = refusing(table.runs.bind(table));
    }
  } catch (err) {
    if (source !== null && again === null) fs.closeSync(source.fd);
    throw err;
  }
  if (!table.runs) {
    // Each row of a JSON table stands once.
    const rows = table.rows.bind(table);
    table.runs = async function* runs() {
      for await (const row of rows()) yield [row, 1];
    };
  }
  const closeReader = table.close ? table.close.bind(table) : () => {};
  return {
    ...table,
    sourceSha256,
    close() {
      closeReader();
      if (source !== null && again === null) fs.closeSync(source.fd);
      source = null;
    },
    copy() {
      return source === null ? null : { ...source };
    },
  };
}

module.exports = { openTable, cellText, trim, plainNumber, TableError, StoredText, MAX_SOURCE_BYTES, MAX_DATA_ROWS, MAX_COLUMNS };
