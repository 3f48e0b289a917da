'use strict';
// Reads the cells of an xlsb workbook (BIFF12 records in a ZIP package) as its parts inflate, one
// record at a time, without holding a part: the sheet list, the shared strings, the date formats of
// the cell styles, and one sheet's cells as the application reads them (whole numbers stored as
// such, numbers under a date format as serial days, booleans, error text, texts and shared
// strings).
const { entries, Refusal, LIMITS } = require('./workbook-scan.js');
const { TagReader, inflate, attributes, Unsupported, isDateFormat } = require('./xlsx-stream.js');

const ROW_HDR = 0;
const SST_ITEM = 19;
const FMT = 44;
const XF = 47;
const CELL_RSTRING = 62;
const BUNDLE_SH = 156;
const BEGIN_CELL_XFS = 617;
const END_CELL_XFS = 618;
// The short forms of the cell records (12 to 18) carry no column: theirs is the one after the
// previous cell's in the row.
const FULL_FORM = { 12: 1, 13: 2, 14: 3, 15: 4, 16: 5, 17: 6, 18: 7 };
const ERRORS = { 0x00: '#NULL!', 0x07: '#DIV/0!', 0x0f: '#VALUE!', 0x17: '#REF!', 0x1d: '#NAME?', 0x24: '#NUM!', 0x2b: '#DATA!' };
const BUILTIN_DATES = (id) => (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);

function opened(why) {
  return new Refusal(`The dropped workbook could not be opened: ${why}`);
}

// Calls `visit(type, data)` for each record of a part as it inflates; one record past the
// per-value limit is refused before it is gathered.
function* recordSteps(entry, strings, visit) {
  let state = 0; // 0: in a type, 1: in a size, 2: in the data
  let value = 0;
  let shift = 0;
  let count = 0;
  let type = 0;
  let size = 0;
  let data = null;
  let filled = 0;
  let chunks;
  try {
    chunks = inflate(entry);
  } catch (err) {
    if (err instanceof Unsupported) throw opened(`the part ${entry.name} could not be read: ${err.message}`);
    throw err;
  }
  const next = () => {
    try {
      return chunks.next();
    } catch (err) {
      if (err instanceof Unsupported) throw opened(`the part ${entry.name} could not be read: ${err.message}`);
      throw err;
    }
  };
  for (let step = next(); !step.done; step = next()) {
    const chunk = step.value;
    let at = 0;
    while (at < chunk.length) {
      if (state === 2) {
        const n = Math.min(size - filled, chunk.length - at);
        chunk.copy(data, filled, at, at + n);
        filled += n;
        at += n;
        if (filled === size) {
          visit(type, data);
          state = 0;
        }
        continue;
      }
      const b = chunk[at];
      at += 1;
      value += (b & 0x7f) * 2 ** shift;
      shift += 7;
      count += 1;
      if (b & 0x80) {
        if (count === (state === 0 ? 2 : 4)) throw opened(`${entry.name} holds a damaged record`);
        continue;
      }
      if (state === 0) {
        type = value;
        state = 1;
      } else {
        if (value > LIMITS.valueBytes) {
          const what = strings ? 'a shared string' : (type >= 1 && type <= 18) || type === CELL_RSTRING ? 'a cell' : 'a record';
          throw opened(`${what} in ${entry.name} holds more than ${LIMITS.valueBytes} bytes, the most one workbook value may hold`);
        }
        size = value;
        if (size === 0) {
          visit(type, Buffer.alloc(0));
          state = 0;
        } else {
          data = Buffer.allocUnsafe(size);
          filled = 0;
          state = 2;
        }
      }
      value = 0;
      shift = 0;
      count = 0;
    }
    yield;
  }
  if (state !== 0 || count !== 0) throw opened(`${entry.name} ends inside a record`);
}

function readRecords(entry, strings, visit) {
  for (const _ of recordSteps(entry, strings, visit)) { /* eslint-disable-line no-unused-vars */ }
}

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// Little-endian fields of one record's data; a field past its end fails the read.
class Fields {
  constructor(data) {
    this.data = data;
    this.at = 0;
  }

  need(n) {
    if (this.data.length - this.at < n) throw new Error('a record is shorter than its fields');
  }

  u8() {
    this.need(1);
    this.at += 1;
    return this.data[this.at - 1];
  }

  u16() {
    this.need(2);
    this.at += 2;
    return this.data.readUInt16LE(this.at - 2);
  }

  u32() {
    this.need(4);
    this.at += 4;
    return this.data.readUInt32LE(this.at - 4);
  }

  f64() {
    this.need(8);
    this.at += 8;
    return this.data.readDoubleLE(this.at - 8);
  }

  // A length-prefixed UTF-16LE string; a nullable one of length 0xFFFFFFFF is empty.
  wide() {
    const chars = this.u32();
    if (chars === 0xffffffff) return '';
    if ((this.data.length - this.at) / 2 < chars) throw new Error('a string runs past the end of its record');
    const s = this.data.toString('utf16le', this.at, this.at + chars * 2);
    this.at += chars * 2;
    return s.replace(LONE_SURROGATE, '\ufffd');
  }
}

// The relationships of the workbook part by id.
function relationships(entry) {
  const out = new Map();
  if (!entry) return out;
  const reader = new TagReader(entry.name, (r, text, lt, gt, name, closing) => {
    if (closing || name !== 'Relationship') return;
    const a = attributes(text, lt, gt);
    if (a.TargetMode === 'External' || a.Id === undefined) return;
    out.set(a.Id, { type: a.Type || '', target: a.Target || '' });
  }, { markup: true });
  try {
    for (const chunk of inflate(entry)) reader.feed(chunk);
  } catch (err) {
    if (err instanceof Unsupported) throw opened(`${entry.name} could not be read: ${err.message}`);
    throw err;
  }
  return out;
}

function joinPath(base, target) {
  const out = [];
  for (const p of (target.startsWith('/') ? target.slice(1) : `${base}/${target}`).split('/')) {
    if (p === '..') out.pop();
    else if (p !== '.' && p !== '') out.push(p);
  }
  return out.join('/');
}

// The package's sheets ({ name, entry }), shared strings and, by cell style, whether its number
// format shows a date.
function openXlsb(bytes) {
  const byName = new Map(entries(bytes).map((e) => [e.name, e]));
  const book = byName.get('xl/workbook.bin');
  if (!book) throw opened('the archive has no xl/workbook.bin');
  const rels = relationships(byName.get('xl/_rels/workbook.bin.rels'));
  const sheets = [];
  const fail = (part, err) => {
    if (err instanceof Refusal) throw err;
    throw opened(`${part}: ${err.message}`);
  };
  try {
    readRecords(book, false, (type, data) => {
      if (type !== BUNDLE_SH) return;
      const f = new Fields(data);
      f.u32(); // visibility
      f.u32(); // tab id
      const rel = rels.get(f.wide());
      const name = f.wide();
      const worksheet = rel && /\/worksheet$/.test(rel.type);
      sheets.push({ name, entry: worksheet ? byName.get(joinPath('xl', rel.target)) || null : null, part: worksheet ? joinPath('xl', rel.target) : null });
    });
  } catch (err) {
    fail('xl/workbook.bin', err);
  }
  let stringsPart = 'xl/sharedStrings.bin';
  let stylesPart = 'xl/styles.bin';
  for (const rel of rels.values()) {
    if (/\/sharedStrings$/.test(rel.type)) stringsPart = joinPath('xl', rel.target);
    if (/\/styles$/.test(rel.type)) stylesPart = joinPath('xl', rel.target);
  }
  const strings = [];
  const stringsEntry = byName.get(stringsPart);
  if (stringsEntry) {
    try {
      readRecords(stringsEntry, true, (type, data) => {
        if (type !== SST_ITEM) return;
        const f = new Fields(data);
        f.u8(); // rich-text and phonetic flags: the runs that follow are not needed
        strings.push(f.wide());
      });
    } catch (err) {
      fail(stringsPart, err);
    }
  }
  const formats = new Map();
  const xfFormats = [];
  const stylesEntry = byName.get(stylesPart);
  if (stylesEntry) {
    let inXfs = false;
    try {
      readRecords(stylesEntry, false, (type, data) => {
        const f = new Fields(data);
        if (type === FMT) {
          const id = f.u16();
          formats.set(id, f.wide());
        } else if (type === BEGIN_CELL_XFS) inXfs = true;
        else if (type === END_CELL_XFS) inXfs = false;
        else if (type === XF && inXfs) {
          f.u16(); // parent
          xfFormats.push(f.u16());
        }
      });
    } catch (err) {
      fail(stylesPart, err);
    }
  }
  const dates = xfFormats.map((id) => (formats.has(id) ? isDateCode(formats.get(id)) : BUILTIN_DATES(id)));
  return { sheets, strings, dates };
}

// Whether a custom format code shows a date, as the application decides it: the first section
// only, quoted text, escapes and bracketed colours or conditions passed over, [h], [mm] and [ss]
// counting.
function isDateCode(code) {
  let quoted = false;
  for (let i = 0; i < code.length; i += 1) {
    const c = code[i];
    if (quoted) {
      if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    else if (c === ';') return false;
    else if (c === '\\' || c === '_' || c === '*') i += 1;
    else if (c === '[') {
      const close = code.indexOf(']', i);
      if (close < 0) return false;
      const inside = code.slice(i + 1, close);
      if (/^[hHmMsS]+$/.test(inside)) return true;
      i = close;
    } else if ('dmyhsDMYHS'.includes(c)) return true;
  }
  return false;
}

function rkNumber(rk) {
  const div100 = rk & 1;
  if (rk & 2) return { whole: true, div100, value: (rk | 0) >> 2 };
  const b = Buffer.alloc(8);
  b.writeUInt32LE((rk & ~3) >>> 0, 4);
  return { whole: false, div100, value: b.readDoubleLE(0) };
}

// Streams one sheet: `cell(row, column, value, date)` for each cell holding a value, in the order
// the records hold them (`date`: a number shown as a date); pauses (yields) after each piece.
function* xlsbSteps(book, sheet, cell) {
  if (!sheet.entry) {
    if (sheet.part) throw opened(`the archive has no ${sheet.part}`);
    return;
  }
  let row = 0;
  let nextCol = 0;
  const date = (style) => book.dates[style & 0xffffff] === true;
  yield* recordSteps(sheet.entry, false, (type, data) => {
    try {
      if (type === ROW_HDR) {
        row = new Fields(data).u32();
        nextCol = 0;
        return;
      }
      const short = FULL_FORM[type];
      const full = short === undefined && ((type >= 1 && type <= 11) || type === CELL_RSTRING) ? type : short;
      if (full === undefined) return;
      const f = new Fields(data);
      const col = short === undefined ? f.u32() : nextCol;
      nextCol = col + 1;
      const style = f.u32();
      let value = null;
      let isDate = false;
      switch (full) {
        case 2: {
          const rk = rkNumber(f.u32());
          isDate = date(style);
          value = rk.whole && !rk.div100 && !isDate ? rk.value : rk.div100 ? rk.value / 100 : rk.value;
          break;
        }
        case 5: case 9:
          value = f.f64();
          isDate = date(style);
          break;
        case 4: case 10: value = f.u8() !== 0; break;
        case 3: case 11: value = ERRORS[f.u8()] || '#N/A'; break;
        case 6: case 8: value = f.wide(); break;
        case CELL_RSTRING:
          f.u8();
          value = f.wide();
          break;
        case 7: {
          const index = f.u32();
          if (index >= book.strings.length) throw new Refusal(`shared string ${index} does not exist`);
          value = book.strings[index];
          break;
        }
        default: return;
      }
      if (value === '' || value === null) return;
      if (typeof value === 'number' && !Number.isFinite(value) && !isDate) return;
      cell(row, col, value, isDate);
    } catch (err) {
      if (err instanceof Refusal) throw new Refusal(`The workbook sheet ${sheet.name} could not be read: ${err.message}`);
      throw new Refusal(`The workbook sheet ${sheet.name} could not be read: ${err.message}`);
    }
  });
}

module.exports = { openXlsb, xlsbSteps, isDateCode };
