'use strict';
// Reads one dropped table the way the desktop application's dataset inspection reads it: delimited
// text (comma or tab, detected from the content when the extension does not settle it), JSON,
// JSON lines and workbooks (xls, xlsx, xlsm, xlsb, ods). The result is the field names and a
// restartable walk over the rows, each row an array of JSON cell values in field order, so the
// callers can profile a table at its full size without holding its rows twice.
//
// Delimited text is read by a port of the application's own reader, because agreeing with it on
// every quoting quirk matters more here than any library's idea of CSV. Workbooks are read by the
// application's own reader program (workbook-reader.js), never here.
const path = require('node:path');
const { isUtf8 } = require('node:buffer');
const { readBounded } = require('../shared/file-reader.js');
const { openWorkbook, WorkbookRefusal, StoredText } = require('./workbook-reader.js');

const MAX_SOURCE_BYTES = 33554432;
const MAX_DATA_ROWS = 250000;
const MAX_COLUMNS = 128;
const DETECTION_LINES = 64;
const HEADER_PROBE_ROWS = 256;
const MAX_DELIMITED_HEADER = 80;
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

function chars(s) {
  let n = 0;
  for (const _ of s) n += 1; // eslint-disable-line no-unused-vars
  return n;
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

// ---- delimited text -------------------------------------------------------------------------

// The delimiters a delimited file may use, comma first: another wins only where it splits the
// first records more consistently than every one before it.
const DELIMITERS = [',', '\t', ';', '|'];

// The delimiter of a delimited text: per candidate, the fields it splits each of the first
// DETECTION_LINES records into, read as the records are read (quotation marks at the start of a
// field hold delimiters and line breaks), scored by (consistency: the most records split into one
// number of fields above one, coverage: the records split at all); the first candidate of the
// highest score wins, so comma keeps every tie. A ";" export with decimal commas splits each
// record into the same fields by ";", and by "," only where its figures have decimals.
function detectDelimiter(text) {
  const counts = DELIMITERS.map((d) => {
    const list = [];
    for (const [record] of delimitedRecords(text, d)) {
      list.push(record.length - 1);
      if (list.length === DETECTION_LINES) break;
    }
    return list;
  });
  const score = (list) => {
    const same = new Map();
    let coverage = 0;
    let consistency = 0;
    for (const c of list) {
      if (c === 0) continue;
      coverage += 1;
      same.set(c, (same.get(c) || 0) + 1);
      consistency = Math.max(consistency, same.get(c));
    }
    return [consistency, coverage];
  };
  let best = 0;
  let bestScore = score(counts[0]);
  for (let k = 1; k < DELIMITERS.length; k += 1) {
    const s = score(counts[k]);
    if (s[0] > bestScore[0] || (s[0] === bestScore[0] && s[1] > bestScore[1])) {
      best = k;
      bestScore = s;
    }
  }
  return DELIMITERS[best];
}

// Records one at a time: double-quote quoting with doubled quotes inside quotes, text after a
// closing quote kept, an unterminated quote taking the rest, CR, LF or CR LF line ends, blank
// lines giving no record. `line` is where the record last returned began.
function* delimitedRecords(text, delimiter) {
  const n = text.length;
  const d = delimiter.charCodeAt(0);
  let pos = 0;
  let line = 1;
  const state = { line: 0 };
  for (;;) {
    while (pos < n) {
      const c = text.charCodeAt(pos);
      if (c !== 10 && c !== 13) break;
      if (c === 13 && text.charCodeAt(pos + 1) === 10) pos += 1;
      pos += 1;
      line += 1;
    }
    if (pos >= n) return;
    state.line = line;
    const record = [];
    for (;;) {
      let field = null;
      if (text.charCodeAt(pos) === 34) {
        field = '';
        pos += 1;
        for (;;) {
          const quote = text.indexOf('"', pos);
          const part = text.slice(pos, quote < 0 ? n : quote);
          for (let i = part.indexOf('\n'); i >= 0; i = part.indexOf('\n', i + 1)) line += 1;
          field += part;
          if (quote < 0) {
            pos = n;
            break;
          }
          pos = quote + 1;
          if (text.charCodeAt(pos) === 34) {
            field += '"';
            pos += 1;
            continue;
          }
          break;
        }
      }
      const start = pos;
      while (pos < n) {
        const c = text.charCodeAt(pos);
        if (c === d || c === 10 || c === 13) break;
        pos += 1;
      }
      record.push(field === null ? text.slice(start, pos) : field + text.slice(start, pos));
      if (pos >= n) break;
      const c = text.charCodeAt(pos);
      pos += 1;
      if (c === d) continue;
      if (c === 13 && text.charCodeAt(pos) === 10) pos += 1;
      line += 1;
      break;
    }
    yield [record, state.line];
  }
}

// Where the first record with bytes that are not UTF-8 is, in the reader's words.
function malformedRecord(bytes, delimiter) {
  let count = 0;
  for (const [record, line] of delimitedRecords(bytes.toString('latin1'), delimiter)) {
    if (count === MAX_DATA_ROWS + 2) break;
    count += 1;
    for (let i = 0; i < record.length; i += 1) {
      if (!isUtf8(Buffer.from(record[i], 'latin1'))) return `invalid UTF-8 in field ${i + 1} of the record on line ${line}`;
    }
  }
  return 'invalid UTF-8';
}

// Unicode Alphabetic and Numeric code points from the table the application reads too, so the
// two readers agree whatever Unicode version this node runtime carries.
let unicodeRanges = null;
function unicodeTable() {
  if (!unicodeRanges) {
    unicodeRanges = { ALPHABETIC: [], NUMERIC: [] };
    // Our own file, shipped beside this one.
    const text = require('node:fs').readFileSync(path.join(__dirname, '..', 'shared', 'unicode-alnum.inc'), 'utf8');
    for (const [, kind, first, last] of text.matchAll(/^(ALPHABETIC|NUMERIC)\((0x[0-9A-F]+), (0x[0-9A-F]+)\)$/gm)) {
      unicodeRanges[kind].push([Number(first), Number(last)]);
    }
  }
  return unicodeRanges;
}

function inRanges(ranges, cp) {
  let lo = 0;
  let hi = ranges.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp < ranges[mid][0]) hi = mid - 1;
    else if (cp > ranges[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

function isHeaderName(candidate) {
  if (candidate === '' || chars(candidate) > MAX_DELIMITED_HEADER) return false;
  const table = unicodeTable();
  let letter = false;
  for (const c of candidate) {
    const cp = c.codePointAt(0);
    const alphabetic = inRanges(table.ALPHABETIC, cp);
    if (alphabetic) letter = true;
    if (!alphabetic && !inRanges(table.NUMERIC, cp) && c !== ' ' && c !== '-' && c !== '_') return false;
  }
  return letter;
}

function openDelimited(bytes, delimiter) {
  const latin = delimiter === null ? bytes.toString('latin1') : null;
  if (delimiter === null) delimiter = detectDelimiter(latin);
  if (!isUtf8(bytes)) refuse(`The delimited dataset contains a malformed row: ${malformedRecord(bytes, delimiter)}`);
  const text = bytes.toString('utf8');
  const records = () => {
    const it = delimitedRecords(text, delimiter);
    return (function* trimmed() {
      for (const [record] of it) yield record.map(trim);
    }());
  };

  // One pass for the count, the width, the first record and the header probe.
  let count = 0;
  let width = 0;
  let first = null;
  const probe = [];
  for (const record of records()) {
    count += 1;
    if (count === MAX_DATA_ROWS + 2) refuse(`Dataset inspection supports at most ${MAX_DATA_ROWS} delimited rows.`);
    if (record.length > width) width = record.length;
    if (first === null) first = record;
    else if (probe.length < HEADER_PROBE_ROWS) probe.push(record);
  }
  if (count === 0 || width === 0) refuse('The dropped delimited dataset has no columns.');
  const candidates = [];
  for (let i = 0; i < width; i += 1) candidates.push((i < first.length ? first[i] : '').replace(/^\ufeff+/, ''));
  let header = new Set(candidates).size === width && candidates.every(isHeaderName);
  for (const record of probe) {
    if (!header) break;
    for (let i = 0; i < width && i < record.length; i += 1) if (record[i] === candidates[i]) header = false;
  }
  let names;
  if (header) names = candidates;
  else if (width === 2) {
    const distinct = [new Set(), new Set()];
    for (const record of records()) {
      for (let i = 0; i < 2 && i < record.length; i += 1) if (record[i] !== '') distinct[i].add(record[i]);
    }
    const [d0, d1] = [distinct[0].size, distinct[1].size];
    const limit = Math.min(Math.max(Math.floor(count / 10), 2), 100);
    if (d0 >= 2 && d0 <= limit && d0 < d1) names = ['target', 'input'];
    else if (d1 >= 2 && d1 <= limit && d1 < d0) names = ['input', 'target'];
    else names = ['column_1', 'column_2'];
  } else names = Array.from({ length: width }, (_, i) => `column_${i + 1}`);
  if (names.length < 1 || names.length > MAX_COLUMNS) {
    refuse(`Delimited dataset inspection supports between 1 and ${MAX_COLUMNS} columns.`);
  }
  const rowCount = header ? count - 1 : count;
  if (rowCount === 0) refuse('The dropped delimited dataset has no data rows.');
  return {
    format: delimiter === '\t' ? 'tsv' : 'csv',
    fieldNames: names,
    rowCount,
    * rows() {
      let skip = header;
      for (const record of records()) {
        if (skip) {
          skip = false;
          continue;
        }
        const row = new Array(names.length);
        for (let i = 0; i < names.length; i += 1) row[i] = i < record.length ? record[i] : '';
        yield row;
      }
    },
  };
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
async function readWorkbook(bytes, ext) {
  const lower = ext.toLowerCase();
  try {
    const book = await openWorkbook(bytes, lower, ext === lower ? WORKBOOKS[lower] : 'any');
    return { format: lower, ...book };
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

// Opens the table at `file` from its bytes (at most 32 MiB); `bytes` may be given when the caller
// has already read them. Fails with a TableError whose message is meant for the user. `rows()`
// walks the rows (asynchronously: `for await`), as often as the caller needs; `runs()` walks them
// as [row, times], a row the sheet repeats once with how often it stands, where a cell may be a
// StoredText (one object for every cell that holds the text): read those cells through cellText.
async function openTable(file, bytes = null) {
  if (bytes === null) {
    try {
      bytes = readBounded(file, { what: 'source', maxBytes: MAX_SOURCE_BYTES });
    } catch (err) {
      if (err.code === 'ENOTREG') refuse('Choose one local source file for training compilation.');
      if (err.code === 'ETOOBIG') refuse(`The source must hold 1 to ${MAX_SOURCE_BYTES} bytes.`);
      refuse(err.message);
    }
    if (bytes.length < 1) refuse(`The source must hold 1 to ${MAX_SOURCE_BYTES} bytes.`);
  }
  const ext = extensionOf(file);
  const lower = ext === null ? null : ext.toLowerCase();
  let table;
  // A .csv file is comma-separated by name only: exports in decimal-comma locales separate by ";".
  if (lower === null || lower === 'txt' || lower === 'csv') table = openDelimited(bytes, null);
  else if (lower === 'tsv' || lower === 'tab') table = openDelimited(bytes, '\t');
  else if (lower === 'json' || lower === 'jsonl' || lower === 'ndjson') table = openJson(bytes, lower);
  else if (WORKBOOKS[lower]) {
    table = await readWorkbook(bytes, ext);
    table.rows = refusing(table.rows.bind(table));
    table.runs = refusing(table.runs.bind(table));
  }
  else refuse('Dataset inspection supports CSV, TSV, JSON, JSONL, NDJSON, XLS, XLSX, XLSB, XLSM, and ODS files here.');
  if (!table.runs) {
    // Each row of a text table stands once.
    const rows = table.rows.bind(table);
    table.runs = async function* runs() {
      for await (const row of rows()) yield [row, 1];
    };
  }
  return { ...table, bytes };
}

module.exports = { openTable, isHeaderName, cellText, trim, plainNumber, detectDelimiter, TableError, StoredText, MAX_SOURCE_BYTES, MAX_DATA_ROWS, MAX_COLUMNS };
