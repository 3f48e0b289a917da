'use strict';
// Reads one dropped table the way the desktop application's dataset inspection reads it: delimited
// text (comma or tab, detected from the content when the extension does not settle it), JSON,
// JSON lines and workbooks (xls, xlsx, xlsm, xlsb, ods). The result is the field names and a
// restartable walk over the rows, each row an array of JSON cell values in field order, so the
// callers can profile a table at its full size without holding its rows twice.
//
// Delimited text is read by a port of the application's own reader, because agreeing with it on
// every quoting quirk matters more here than any library's idea of CSV. xlsx, xlsm, xlsb and ods
// sheets are streamed (xlsx-stream.js, xlsb-stream.js, ods-stream.js), xls records walked once
// (xls-stream.js); the SheetJS library (Apache-2.0) reads only what those leave to it.
const path = require('node:path');
const { isUtf8 } = require('node:buffer');
const { spawnSync } = require('node:child_process');
const { readBounded } = require('../shared/file-reader.js');
const { openXlsx, sheetSteps, Unsupported } = require('./xlsx-stream.js');
const { openXlsb, xlsbSteps } = require('./xlsb-stream.js');
const { openOds, odsRows } = require('./ods-stream.js');
const { Refusal, ExpansionBudget, HeldBudget, LIMITS, entries } = require('./workbook-scan.js');
const { readXls } = require('./xls-stream.js');

const MAX_SOURCE_BYTES = 33554432;
const MAX_DATA_ROWS = 250000;
const MAX_COLUMNS = 128;
const DETECTION_LINES = 64;
const HEADER_PROBE_ROWS = 256;
const MAX_DELIMITED_HEADER = 80;
const MAX_WORKBOOK_HEADER = 120;
const FIELD_NAME_RECORDS = 2000;
const MAX_FIELD_NAME_CHARS = 120;
const WORKBOOKS = { xls: 'xls', xlsx: 'xlsx', xlsm: 'xlsx', xlsb: 'xlsb', ods: 'ods' };

class TableError extends Error {}

function refuse(message) {
  throw new TableError(message);
}

// The application's white space: Unicode White_Space, which is not JavaScript's (no U+FEFF,
// but U+0085).
const EDGE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
function trim(s) {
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

// ---- workbooks ------------------------------------------------------------------------------

// The workbook library is a locked dependency of the tool (package.json, package-lock.json),
// installed beside it by scripts/setup.sh; it is loaded only when a workbook is opened.
let sheetjs = null;
function workbookLibrary() {
  if (!sheetjs) {
    try {
      sheetjs = require('@e965/xlsx/dist/xlsx.full.min.js');
    } catch (err) {
      if (err.code !== 'MODULE_NOT_FOUND') throw err;
      refuse('The dropped workbook could not be opened: the workbook reader is not installed beside the Tarnquiver CLI (run scripts/setup.sh).');
    }
  }
  return sheetjs;
}

const ERRORS = { 0: '#NULL!', 7: '#DIV/0!', 15: '#VALUE!', 23: '#REF!', 29: '#NAME?', 36: '#NUM!', 42: '#N/A', 43: '#GETTING_DATA', 44: '#SPILL!', 47: '#DATA!' };

// An OpenDocument date as its stored text: the date alone at midnight, else date and time.
function isoText(date) {
  const iso = date.toISOString().replace(/\.000Z$|Z$/, '');
  return iso.endsWith('T00:00:00') ? iso.slice(0, 10) : iso;
}

// One workbook cell as the application records it: numbers, booleans and text as themselves,
// dates as the text they are stored as (serial days in plain digits), errors as their display
// text, empty cells as null.
function workbookCell(X, cell) {
  if (!cell) return null;
  switch (cell.t) {
    case 'n':
      if (!Number.isFinite(cell.v)) return null;
      if (!cell.z || !X.SSF.is_date(cell.z)) return cell.v;
      return plainNumber(cell.v);
    case 'b': return Boolean(cell.v);
    case 's': return cell.v === undefined || cell.v === '' ? null : String(cell.v);
    case 'd': return cell.v instanceof Date ? isoText(cell.v) : String(cell.v);
    case 'e': return cell.w || ERRORS[cell.v] || '#VALUE!';
    default: return null;
  }
}

// What a workbook costs when read (a ZIP package inflated, an xls's strings), measured in a child
// that streams it (see workbook-scan.js) and is killed at a deadline: a refusal there comes before
// any reader, the stream or the library, spends the memory.
const SCAN_DEADLINE_MS = 120000;
function measureWorkbook(bytes) {
  const out = spawnSync(process.execPath, [path.join(__dirname, 'workbook-scan.js'), String(bytes.length)], {
    input: bytes, encoding: 'utf8', timeout: SCAN_DEADLINE_MS, killSignal: 'SIGKILL', maxBuffer: 1024 * 1024,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let answer = null;
  try {
    answer = out.status === 0 ? JSON.parse(out.stdout) : null;
  } catch {
    answer = null;
  }
  if (!answer) {
    const why = out.error && out.error.code === 'ETIMEDOUT' ? `it was not measured within ${SCAN_DEADLINE_MS / 1000} s` : 'it could not be measured';
    refuse(`The dropped workbook could not be opened: ${why}`);
  }
  if (!answer.ok) refuse(String(answer.message));
  return answer;
}

const XML_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
function xmlText(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, e) => {
    if (e[0] !== '#') return XML_ENTITIES[e] ?? whole;
    const cp = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return cp <= 0x10ffff ? String.fromCodePoint(cp) : whole;
  });
}

function xmlAttributes(tag) {
  const out = {};
  for (const [, name, , value] of tag.matchAll(/([\w:.-]+)\s*=\s*(["'])(.*?)\2/g)) out[name] = xmlText(value);
  return out;
}

// The cells of an xlsx sheet stored as ISO 8601 text (type "d"), keyed "row,column" from 0, with
// that text. The application keeps such a cell's text, while the library reads it as serial
// days; its parts are read from the package as the library kept them.
function isoDateCells(book, sheetName) {
  // The sheet's relationship id, whatever prefix the package gives its namespace.
  const relationOf = (a) => a[Object.keys(a).find((k) => /^[\w.-]+:id$/.test(k))];
  const cells = new Map();
  const files = book.files;
  if (!files) return cells;
  const part = (name) => {
    const file = files[name.replace(/^\//, '')];
    if (!file || !file.content) return null;
    const c = file.content;
    return Buffer.from(c.buffer, c.byteOffset, c.length);
  };
  const text = (name) => {
    const bytes = part(name);
    return bytes ? bytes.toString('utf8') : null;
  };
  const joined = (folder, target) => (target.startsWith('/') ? target.slice(1) : path.posix.normalize(path.posix.join(folder, target)));
  const root = text('_rels/.rels') || '';
  const office = [...root.matchAll(/<(?:\w+:)?Relationship\b[^>]*>/g)].map((m) => xmlAttributes(m[0])).find((a) => /\/officeDocument$/.test(a.Type || ''));
  const workbookPart = office ? joined('', office.Target) : 'xl/workbook.xml';
  const folder = path.posix.dirname(workbookPart);
  const workbook = text(workbookPart);
  const rels = text(path.posix.join(folder, '_rels', `${path.posix.basename(workbookPart)}.rels`));
  if (!workbook || !rels) return cells;
  const sheet = [...workbook.matchAll(/<(?:\w+:)?sheet\b[^>]*>/g)].map((m) => xmlAttributes(m[0])).find((a) => a.name === sheetName);
  const rel = sheet && [...rels.matchAll(/<(?:\w+:)?Relationship\b[^>]*>/g)].map((m) => xmlAttributes(m[0])).find((a) => a.Id === relationOf(sheet));
  const bytes = rel && rel.Target ? part(joined(folder, rel.Target)) : null;
  // Most sheets hold no such cell: nothing more is read then.
  if (!bytes || !bytes.includes('t="d"') && !bytes.includes("t='d'")) return cells;
  const xml = bytes.toString('utf8');
  const starts = /<(?:\w+:)?c\b[^>]*>/g;
  for (let m = starts.exec(xml); m; m = starts.exec(xml)) {
    const tag = m[0];
    if (tag.endsWith('/>')) continue;
    const a = xmlAttributes(tag);
    if (a.t !== 'd') continue;
    const ref = /^([A-Z]{1,3})([0-9]+)$/.exec(a.r || '');
    const close = /<\/(?:\w+:)?c>/g;
    close.lastIndex = starts.lastIndex;
    const end = close.exec(xml)?.index ?? -1;
    if (!ref || end < 0) continue;
    const value = /<(?:\w+:)?v\b[^>]*>([\s\S]*?)<\/(?:\w+:)?v>/.exec(xml.slice(starts.lastIndex, end));
    if (!value || value[1] === '') continue;
    let column = 0;
    for (const ch of ref[1]) column = column * 26 + ch.charCodeAt(0) - 64;
    cells.set(`${Number(ref[2]) - 1},${column - 1}`, xmlText(value[1]));
  }
  return cells;
}

function displayText(value) {
  if (value === null) return '';
  if (typeof value === 'number') return plainNumber(value);
  return String(value);
}

// A sheet read as a stream of its cells, measured in one pass: its used range, the cells of its top
// row and how many rows hold a value. `steps(cell)` walks every cell holding a value, as
// `cell(row, column, value, date)`, pausing (yielding) after each piece; `cell` answers true to
// stop the walk. The rows are streamed again whenever they are walked, so no sheet is ever held:
// only a sheet of at most KEPT_ROWS rows is kept from the measuring pass (so that a few long cells
// are read once), and a sheet whose cells come out of order (a row before one already read, a
// place filled twice) is kept whole, a later cell at a place replacing the earlier one, against
// what reading one sheet may hold. Null when the sheet holds no value.
const KEPT_ROWS = 64;
function streamedTable(name, steps) {
  const budget = new ExpansionBudget(name);
  const held = new HeldBudget(name);
  const used = { name, top: Infinity, bottom: -1, left: Infinity, right: -1, rows: 0, topCells: [] };
  let kept = [];
  let keptRows = 0;
  let keptLast = -1;
  let ordered = true;
  let lastRow = -1;
  let lastCol = -1;
  const shown = (value, date) => (date ? plainNumber(value) : value);
  // A place: the cell and its array, a little more for a Map's entry; a text once, however many
  // places hold it (a shared string is one string), with its entry in the set that tells.
  const texts = new Set();
  const cost = (v) => {
    if (typeof v !== 'string' || texts.has(v)) return 64;
    texts.add(v);
    return 64 + 40 + 2 * v.length;
  };
  const run = (visit) => {
    for (const _ of steps(visit)) { /* eslint-disable-line no-unused-vars */ }
  };
  let sparse = null;
  // Kept whole, by row and column, a later cell at a place replacing the earlier one.
  const place = (r, c, v) => {
    let row = sparse.get(r);
    if (!row) {
      row = new Map();
      sparse.set(r, row);
      held.take(64);
    }
    if (!row.has(c)) held.take(cost(v));
    row.set(c, v);
  };
  try {
    run((r, c, value, date) => {
      budget.value(value);
      if (ordered && (r < lastRow || (r === lastRow && c <= lastCol))) {
        ordered = false;
        // The cells so far are all kept: the sheet is kept whole from here on, in this pass.
        if (kept !== null) {
          sparse = new Map();
          for (const [kr, kc, kv] of kept) place(kr, kc, kv);
        }
        kept = null;
      }
      lastRow = r;
      lastCol = c;
      if (r > used.bottom) used.rows += 1;
      used.top = Math.min(used.top, r);
      used.bottom = Math.max(used.bottom, r);
      used.left = Math.min(used.left, c);
      used.right = Math.max(used.right, c);
      if (sparse) place(r, c, shown(value, date));
      if (ordered && r === used.top) used.topCells.push([c, shown(value, date)]);
      if (kept !== null) {
        if (r > keptLast && keptRows >= KEPT_ROWS) {
          kept = null;
        } else {
          if (r > keptLast) keptRows += 1;
          keptLast = r;
          held.take(cost(value));
          kept.push([r, c, shown(value, date)]);
        }
      }
      // Past the row limit the sheet is refused whatever follows.
      return used.bottom - used.top > MAX_DATA_ROWS;
    });
    if (used.bottom < 0) return null;
    if (!ordered && !sparse && used.bottom - used.top <= MAX_DATA_ROWS && used.right - used.left < MAX_COLUMNS) {
      sparse = new Map();
      run((r, c, value, date) => {
        place(r, c, shown(value, date));
        return false;
      });
    }
  } catch (err) {
    if (err instanceof Refusal) refuse(err.message);
    throw err;
  }
  const width = () => used.right - used.left + 1;
  if (sparse) {
    used.rows = sparse.size;
    used.topCells = [...sparse.get(used.top)];
  }
  const rowOf = (cells) => {
    const out = new Array(width()).fill(null);
    for (const [c, v] of cells) out[c - used.left] = v;
    return out;
  };
  return {
    ...used,
    topRow: () => rowOf(used.topCells),
    // The rows holding a value from `from` rows below the top on, each spread over the used
    // columns.
    * filled(from) {
      if (sparse) {
        for (const r of [...sparse.keys()].sort((a, b) => a - b)) {
          if (r >= used.top + from) yield rowOf(sparse.get(r));
        }
        return;
      }
      if (kept !== null) {
        let row = null;
        let at = -1;
        for (const [r, c, value] of kept) {
          if (r < used.top + from) continue;
          if (r !== at) {
            if (row) yield row;
            row = new Array(width()).fill(null);
            at = r;
          }
          row[c - used.left] = value;
        }
        if (row) yield row;
        return;
      }
      const ready = [];
      let row = null;
      let at = -1;
      for (const _ of steps((r, c, value, date) => { // eslint-disable-line no-unused-vars
        if (r < used.top + from) return r > used.bottom;
        if (r !== at) {
          if (row) ready.push(row);
          row = new Array(width()).fill(null);
          at = r;
        }
        row[c - used.left] = shown(value, date);
        return r > used.bottom;
      })) {
        for (let i = 0; i < ready.length; i += 1) yield ready[i];
        ready.length = 0;
      }
      if (row) yield row;
    },
  };
}

// The first populated sheet among `sheets`, each walked by `stepsOf(sheet)`; refused when none is.
function firstPopulated(sheets, stepsOf) {
  for (const sheet of sheets) {
    const table = streamedTable(sheet.name, (visit) => stepsOf(sheet, visit));
    if (table) return table;
  }
  return refuse('The dropped workbook has no populated sheets.');
}

// The first populated sheet of an xlsx or xlsm workbook, or null when the package is not one the
// stream takes, and the library reads it instead.
function streamedXlsx(bytes) {
  let book;
  try {
    book = openXlsx(bytes);
  } catch (err) {
    if (err instanceof Unsupported) return null;
    if (err instanceof Refusal) refuse(err.message);
    throw err;
  }
  try {
    return firstPopulated(book.sheets, (sheet, visit) => (sheet.chart ? [][Symbol.iterator]()
      : sheetSteps(sheet.entry, book.strings, book.dates, visit, sheet.name)));
  } catch (err) {
    if (err instanceof Unsupported) return null;
    throw err;
  }
}

function streamedXlsb(bytes) {
  let book;
  try {
    book = openXlsb(bytes);
  } catch (err) {
    if (err instanceof Refusal) refuse(err.message);
    throw err;
  }
  return firstPopulated(book.sheets, (sheet, visit) => xlsbSteps(book, sheet, visit));
}

// The first populated table of an ods workbook: its repeated rows and cells counted, not walked.
function streamedOds(bytes) {
  let opened;
  try {
    opened = openOds(bytes);
  } catch (err) {
    if (err instanceof Refusal) refuse(err.message);
    throw err;
  }
  const { entry, used } = opened;
  if (!used) refuse('The dropped workbook has no populated sheets.');
  const width = used.right - used.left + 1;
  return {
    ...used,
    topRow() {
      const out = new Array(Math.min(width, MAX_COLUMNS + 1)).fill(null);
      for (const [c, cols, value] of used.topCells) {
        for (let k = c; k < c + cols && k - used.left < out.length; k += 1) out[k - used.left] = value;
      }
      return out;
    },
    * filled(from) {
      try {
        yield* odsRows(entry, used, from);
      } catch (err) {
        if (err instanceof Refusal) refuse(err.message);
        throw err;
      }
    },
  };
}

// The field names and rows of a sheet's used range: `rowAt(r)` gives the row `r` rows below the
// range's top (all null when empty), `filled(from)` the rows holding a value from that one on.
function sheetTable(format, used, rowAt, filled, rowsHolding = null) {
  const height = used.bottom - used.top + 1;
  const width = used.right - used.left + 1;
  if (height > MAX_DATA_ROWS + 1) refuse(`Dataset inspection supports at most ${MAX_DATA_ROWS} workbook rows.`);
  if (width < 1 || width > MAX_COLUMNS) refuse(`Workbook inspection supports between 1 and ${MAX_COLUMNS} columns.`);
  if (used.expanded > LIMITS.expandedBytes) {
    refuse(`The workbook sheet ${used.name} could not be read: the sheet's cells expand into more than ${LIMITS.expandedBytes} bytes, the most one sheet may expand into`);
  }
  let names = rowAt(0).map((v, i) => {
    const name = cutChars(trim(displayText(v)), MAX_WORKBOOK_HEADER);
    return name === '' ? `column_${i + 1}` : name;
  });
  const header = new Set(names).size === width && !names.some((n) => n.startsWith('column_'));
  if (!header) names = Array.from({ length: width }, (_, i) => `column_${i + 1}`);
  let rowCount = 0;
  if (rowsHolding !== null) rowCount = rowsHolding - (header ? 1 : 0);
  else for (const _ of filled(header ? 1 : 0)) rowCount += 1; // eslint-disable-line no-unused-vars
  if (rowCount === 0) refuse(`Workbook sheet ${used.name} has no data rows.`);
  return {
    format,
    fieldNames: names,
    rowCount,
    rows: () => filled(header ? 1 : 0),
  };
}

// The sheets of an xls workbook read by the linear record walk (xls-stream.js), or null when the
// workbook is one it leaves to the library (an older version, encrypted, or laid out in a way it
// does not follow). A damaged compound document is refused as the measure would refuse it.
function legacySheets(X, bytes, maxRows) {
  try {
    return readXls(bytes, maxRows, X.SSF.get_table(), (cell) => workbookCell(X, cell)).sheets;
  } catch (err) {
    if (err instanceof Refusal) refuse(err.message);
    return null;
  }
}

function openWorkbook(file, bytes, extension, { streaming = true } = {}) {
  // The library opens almost anything (plain text as a one-sheet book); the application's readers
  // open only a ZIP package or, for xls, a compound document.
  const zip = bytes.length >= 4 && bytes.readUInt32BE(0) === 0x504b0304;
  const compound = bytes.length >= 8 && bytes.readUInt32BE(0) === 0xd0cf11e0 && bytes.readUInt32BE(4) === 0xa1b11ae1;
  const kind = WORKBOOKS[extension.toLowerCase()];
  if (extension === extension.toLowerCase() ? !(kind === 'xls' ? compound : zip) : !(zip || compound)) {
    refuse(`The dropped workbook could not be opened: the file is not an ${kind} workbook`);
  }
  const measured = measureWorkbook(bytes);
  const format = extension.toLowerCase();
  // The package's reader: the extension's when it is written in lower case, as the application
  // chooses, else the one whose parts the package holds.
  let reader = kind;
  if (zip && extension !== format) {
    let names = [];
    try {
      names = entries(bytes).map((e) => e.name);
    } catch {
      names = [];
    }
    reader = names.includes('xl/workbook.bin') ? 'xlsb' : names.includes('content.xml') ? 'ods' : 'xlsx';
  }
  // OpenDocument keeps dates as ISO text, which the library gives back only as dates; the
  // other formats keep serial days under a date style.
  const ods = reader === 'ods' || bytes.includes('application/vnd.oasis.opendocument.spreadsheet');
  // Packages are streamed and xls records walked; the library reads only what the streams leave
  // to it, and holds every cell of what it reads.
  if (streaming && zip) {
    const streamed = reader === 'ods' ? streamedOds(bytes) : reader === 'xlsb' ? streamedXlsb(bytes) : streamedXlsx(bytes);
    if (streamed) return sheetTable(format, streamed, () => streamed.topRow(), (from) => streamed.filled(from), streamed.rows);
  }
  if (zip && measured.cells > LIMITS.cells) {
    refuse(`The dropped workbook holds more than ${LIMITS.cells} filled cells in one sheet; save the rows you need as CSV and drop that instead.`);
  }
  const X = workbookLibrary();
  // No sheet is read past the row limit, whatever the measure above let through.
  const sheetRows = MAX_DATA_ROWS + 2;
  let book = null;
  let sheets = compound ? legacySheets(X, bytes, sheetRows) : null;
  // The record walk holds each cell as its value already; the library's rows hold its cells.
  const valueOf = sheets ? (v) => v ?? null : (cell) => workbookCell(X, cell);
  if (!sheets) {
    try {
      book = X.read(bytes, {
        type: 'buffer', dense: true, cellNF: true, cellDates: ods, cellHTML: false, cellFormula: false, sheetStubs: false, raw: true,
        sheetRows, bookFiles: !ods,
      });
    } catch (e) {
      return refuse(`The dropped workbook could not be opened: ${e.message}`);
    }
    sheets = book.SheetNames.map((name) => ({ name, data: () => (book.Sheets[name] && book.Sheets[name]['!data']) || [] }));
  }
  let used = null;
  for (const sheet of sheets) {
    const { name } = sheet;
    let data;
    // The used range: the rectangle from the first to the last row and column holding a value.
    let top = Infinity; let bottom = -1; let left = Infinity; let right = -1;
    // A value the library or the record walk placed in many cells (a repeated row, one shared
    // string) costs its size in each once the rows are walked.
    const budget = new ExpansionBudget(name);
    try {
      // The record walk reads a sheet's cells here, and refuses a damaged one (a string cut short,
      // a shared string that is not there) as it reads.
      data = sheet.data();
      data.forEach((row, r) => {
        if (!row) return;
        row.forEach((cell, c) => {
          const value = valueOf(cell);
          if (value === null) return;
          budget.value(value);
          top = Math.min(top, r); bottom = Math.max(bottom, r);
          left = Math.min(left, c); right = Math.max(right, c);
        });
      });
    } catch (err) {
      if (err instanceof Refusal) refuse(err.message);
      throw err;
    }
    if (bottom < 0) continue;
    used = { name, data, top, bottom, left, right };
    break;
  }
  if (!used) refuse('The dropped workbook has no populated sheets.');
  const isoCells = book ? isoDateCells(book, used.name) : new Map();
  if (book) delete book.files;
  const width = used.right - used.left + 1;
  const height = used.bottom - used.top + 1;
  const rowAt = (r) => {
    const row = used.data[used.top + r] || [];
    const out = new Array(width);
    for (let c = 0; c < width; c += 1) {
      out[c] = isoCells.size ? isoCells.get(`${used.top + r},${used.left + c}`) ?? valueOf(row[used.left + c])
        : valueOf(row[used.left + c]);
    }
    return out;
  };
  return sheetTable(format, used, rowAt, function* filled(from) {
    for (let r = from; r < height; r += 1) {
      const row = rowAt(r);
      if (row.some((v) => v !== null)) yield row;
    }
  });
}

// ---- the entry ------------------------------------------------------------------------------

function extensionOf(file) {
  const name = path.basename(file);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? null : name.slice(dot + 1);
}

// Opens the table at `file` from its bytes (at most 32 MiB); `bytes` may be given when the caller
// has already read them. Fails with a TableError whose message is meant for the user.
function openTable(file, bytes = null) {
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
  else if (WORKBOOKS[lower]) table = openWorkbook(file, bytes, ext);
  else refuse('Dataset inspection supports CSV, TSV, JSON, JSONL, NDJSON, XLS, XLSX, XLSB, XLSM, and ODS files here.');
  return { ...table, bytes };
}

module.exports = { openTable, openWorkbook, isHeaderName, cellText, trim, plainNumber, detectDelimiter, TableError, MAX_SOURCE_BYTES, MAX_DATA_ROWS, MAX_COLUMNS };
