'use strict';
// Measures what opening a workbook (xlsx, xlsm, xlsb, ods, xls) would cost before a reader
// spends the memory: every part of a ZIP package is inflated as a stream and dropped as it goes,
// the inflated bytes are counted against caps, and the bytes of each cell and each shared string
// are counted, so that one value of hundreds of megabytes is refused as soon as it passes the
// per-value limit; an xls workbook (not compressed, so no larger than the file) has its strings'
// declared sizes checked. No part is refused for how well it compresses: deflate cannot pass about
// 1,000:1, and ordinary writers come near that on sheets of repeated values. The filled cells of
// each xlsx sheet are counted too, for a sheet the workbook library would have to read whole.
//
// Run as a program it reads the workbook's bytes on standard input (their number as its argument)
// and prints one JSON line, {"ok":true} or {"ok":false,"message":...}, so that a synchronous
// reader can ask it in a child that it kills at a deadline.
const zlib = require('node:zlib');

const MiB = 1024 * 1024;
const LIMITS = {
  rows: 250001, // a header row and 250,000 data rows
  // Filled cells in one sheet that the workbook library, which holds every cell, may read; the
  // streamed readers hold none and are not bound by it.
  cells: 12000000,
  partBytes: 512 * MiB,
  totalBytes: 1024 * MiB,
  tagBytes: MiB, // one start tag, attributes included
  // One cell's or shared string's bytes as stored: far above any honest cell (the common
  // spreadsheet programs stop a cell at 32,767 characters), far below what would strain memory.
  valueBytes: 8 * MiB,
  // What one sheet's cells may expand into when their rows are walked, counted as they are
  // produced: a text's bytes, eight for any other value, each time a value is placed (one shared
  // string in many cells, a repeated row). 250,000 rows of 128 numbers fit.
  expandedBytes: 256 * MiB,
  // What reading one sheet holds beside the stream: rows kept from a first pass, the cells of a
  // sheet whose cells come out of order.
  heldBytes: 256 * MiB,
};

function expansionRefusal(sheet, part) {
  const why = `the sheet's cells expand into more than ${LIMITS.expandedBytes} bytes, the most one sheet may expand into`;
  return new Refusal(sheet !== null ? `The workbook sheet ${sheet} could not be read: ${why}`
    : `The dropped workbook could not be opened: in ${part}, ${why}`);
}

// Counts what one sheet's cells expand into against LIMITS.expandedBytes; the sheet is named by
// its name, or (null) by its part.
class ExpansionBudget {
  constructor(sheet, part = null) {
    this.sheet = sheet;
    this.part = part;
    this.spent = 0;
  }

  // `bytes` of one value (at least eight), placed `copies` times.
  spend(bytes, copies = 1) {
    this.spent += Math.max(bytes, 8) * copies;
    if (this.spent > LIMITS.expandedBytes) throw expansionRefusal(this.sheet, this.part);
  }

  // A cell's value as a reader gives it.
  value(v) {
    if (v === null || v === undefined) return;
    this.spend(typeof v === 'string' ? Buffer.byteLength(v) : 8);
  }
}
// Counts what reading one sheet holds against LIMITS.heldBytes, before it is held.
class HeldBudget {
  constructor(sheet) {
    this.sheet = sheet;
    this.held = 0;
  }

  take(bytes) {
    this.held += bytes;
    if (this.held > LIMITS.heldBytes) {
      throw new Refusal(`The workbook sheet ${this.sheet} could not be read: reading the sheet takes more than ${LIMITS.heldBytes} bytes of memory, the most reading one sheet may hold`);
    }
  }
}

// Tests lower the per-value limit to try formats whose cells cannot reach the real one (an xls
// string holds at most 65,535 characters); nothing raises it.
const lowered = Number(process.env.TARNQUIVER_WORKBOOK_VALUE_LIMIT);
if (Number.isInteger(lowered) && lowered > 0 && lowered < LIMITS.valueBytes) LIMITS.valueBytes = lowered;

function valueRefusal(what, part) {
  return new Refusal(`The dropped workbook could not be opened: ${what} in ${part} holds more than ${LIMITS.valueBytes} bytes, the most one workbook value may hold`);
}

// The local name of the tag whose name starts at `start` (any namespace prefix dropped), and
// where the name ends.
function tagName(text, start, gt) {
  let end = start;
  while (end < gt) {
    const c = text.charCodeAt(end);
    if (c === 32 || c === 9 || c === 10 || c === 13 || c === 47) break;
    end += 1;
  }
  const name = text.slice(start, end);
  const colon = name.indexOf(':');
  return { name: colon >= 0 ? name.slice(colon + 1) : name, end };
}

class Refusal extends Error {}

// The ZIP's entries from its central directory: name, method, sizes and data offset.
function entries(bytes) {
  const min = Math.max(0, bytes.length - 65557);
  let eocd = -1;
  for (let i = bytes.length - 22; i >= min; i -= 1) {
    if (bytes.readUInt32LE(i) === 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) throw new Refusal('The dropped workbook could not be opened: its ZIP directory is missing');
  const count = bytes.readUInt16LE(eocd + 10);
  let at = bytes.readUInt32LE(eocd + 16);
  if (count === 0xffff || at === 0xffffffff) throw new Refusal('The dropped workbook could not be opened: ZIP64 workbooks are not read here');
  const out = [];
  for (let n = 0; n < count; n += 1) {
    if (at + 46 > bytes.length || bytes.readUInt32LE(at) !== 0x02014b50) {
      throw new Refusal('The dropped workbook could not be opened: its ZIP directory is damaged');
    }
    const method = bytes.readUInt16LE(at + 10);
    const compressed = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extraLength = bytes.readUInt16LE(at + 30);
    const commentLength = bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    const name = bytes.toString('utf8', at + 46, at + 46 + nameLength);
    at += 46 + nameLength + extraLength + commentLength;
    if (local + 30 > bytes.length || bytes.readUInt32LE(local) !== 0x04034b50) {
      throw new Refusal('The dropped workbook could not be opened: a ZIP entry is damaged');
    }
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    if (start + compressed > bytes.length) throw new Refusal('The dropped workbook could not be opened: a ZIP entry is cut short');
    out.push({ name, method, data: bytes.subarray(start, start + compressed) });
  }
  return out;
}

// The elements that hold one value: a cell of an xlsx sheet, a shared string, an inline string,
// an ods cell.
const VALUE_ELEMENTS = new Set(['c', 'si', 'is', 'table-cell', 'covered-table-cell']);

// Counts the bytes of every value in sheet, shared-string or content markup, chunk by chunk. In a
// sheet (`kind` "xlsx", or "ods" for each table of content.xml) it follows the rows as the readers
// number them (a row's own number, or the one after the last; an ods row repeated counting its
// repeats in arithmetic) and refuses at once a sheet whose rows holding a value span more than the
// row limit: its used range spans at least as many. It counts an xlsx sheet's filled cells too (a
// <v> or an <is> in a row), for a sheet the workbook library would have to read whole. "strings"
// counts values only.
class SheetCounter {
  constructor(kind, name) {
    this.kind = kind;
    this.name = name;
    this.carry = '';
    this.valueName = null; // the open value element, outermost
    this.valueBytes = 0; // its text so far: the markup around and inside it is not counted
    this.inRow = false;
    this.row = -1; // the open row's number, zero-based
    this.rowRepeat = 1;
    this.rowFilled = false;
    this.first = Infinity; // the rows holding a value: the first and the last
    this.last = -1;
    this.cells = 0;
  }

  feed(chunk) {
    const text = this.carry + chunk.toString('latin1');
    let pos = 0;
    for (;;) {
      const lt = text.indexOf('<', pos);
      if (this.valueName !== null) this.valueBytes += (lt < 0 ? text.length : lt) - pos;
      if (lt < 0) {
        pos = text.length;
        break;
      }
      const gt = text.indexOf('>', lt);
      if (gt < 0) {
        pos = lt;
        break;
      }
      this.tag(text, lt, gt);
      pos = gt + 1;
    }
    if (this.valueName !== null && this.valueBytes > LIMITS.valueBytes) this.tooLarge();
    this.carry = text.slice(pos);
    if (this.carry.length > LIMITS.tagBytes) throw new Refusal(`The dropped workbook could not be opened: the sheet ${this.name} holds a tag of more than ${LIMITS.tagBytes} bytes`);
  }

  tooLarge() {
    throw valueRefusal(this.valueName === 'si' ? 'a shared string' : 'a cell', this.name);
  }

  tag(text, lt, gt) {
    const closing = text.charCodeAt(lt + 1) === 47;
    const { name, end } = tagName(text, closing ? lt + 2 : lt + 1, gt);
    const selfClosing = text.charCodeAt(gt - 1) === 47;
    if (this.valueName === null) {
      if (!closing && !selfClosing && VALUE_ELEMENTS.has(name)) {
        this.valueName = name;
        this.valueBytes = 0;
      }
    } else if (closing && name === this.valueName) {
      if (this.valueBytes > LIMITS.valueBytes) this.tooLarge();
      this.valueName = null;
    }
    if (this.kind === 'strings') return;
    if (this.kind === 'ods' && name === 'table' && !closing) {
      this.row = -1;
      this.first = Infinity;
      this.last = -1;
    }
    const rowName = this.kind === 'ods' ? 'table-row' : 'row';
    if (name === rowName) {
      if (closing) this.endRow();
      else {
        const attrs = text.slice(end, gt);
        if (this.kind === 'ods') {
          this.row += 1;
          this.rowRepeat = repeat(attrs, 'number-rows-repeated');
        } else {
          const number = /\br\s*=\s*["']([0-9]+)["']/.exec(attrs);
          this.row = number ? Number(number[1]) - 1 : this.row + 1;
          this.rowRepeat = 1;
        }
        this.rowFilled = false;
        this.inRow = true;
        if (selfClosing) this.endRow();
      }
    } else if (this.inRow && !closing) {
      if (this.kind === 'xlsx' && (name === 'v' || name === 'is')) {
        this.cells += 1;
        this.rowFilled = true;
      } else if (this.kind === 'ods' && (name === 'table-cell' || name === 'covered-table-cell') && text.slice(end, gt).includes('value-type=')) {
        this.rowFilled = true;
      }
    }
  }

  endRow() {
    if (!this.inRow) return;
    this.inRow = false;
    const last = this.row + this.rowRepeat - 1;
    if (this.rowFilled) {
      this.first = Math.min(this.first, this.row);
      this.last = Math.max(this.last, last);
      if (this.last - this.first + 1 > LIMITS.rows) throw new Refusal(`Dataset inspection supports at most ${LIMITS.rows - 1} workbook rows.`);
    }
    this.row = last;
  }
}

function repeat(attrs, attribute) {
  const m = new RegExp(`\\b${attribute}\\s*=\\s*["']([0-9]+)["']`).exec(attrs);
  const n = m ? Number(m[1]) : 1;
  return Number.isFinite(n) && n > 0 ? n : 1;
}

// Checks the records of an xlsb part (BIFF12: a type and a size of 7 bits a byte, then the
// data), chunk by chunk: no record may pass the per-value limit.
// Cell records that hold a value (not the blank ones, 1 and 12; 62 is a rich string).
const XLSB_CELLS = new Set([2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 62]);
class RecordCounter {
  constructor(sheet, name) {
    this.sheet = sheet;
    this.name = name;
    this.state = 0; // 0: in a type, 1: in a size, 2: in the data
    this.value = 0;
    this.shift = 0;
    this.count = 0; // bytes of the type or size read
    this.type = 0;
    this.skip = 0;
  }

  feed(chunk) {
    let at = 0;
    while (at < chunk.length) {
      if (this.state === 2) {
        const n = Math.min(this.skip, chunk.length - at);
        at += n;
        this.skip -= n;
        if (this.skip === 0) this.state = 0;
        continue;
      }
      const b = chunk[at];
      at += 1;
      this.value += (b & 0x7f) * 2 ** this.shift;
      this.shift += 7;
      this.count += 1;
      if (b & 0x80) {
        if (this.count === (this.state === 0 ? 2 : 4)) throw new Refusal(`The dropped workbook could not be opened: the part ${this.name} holds a damaged record`);
        continue;
      }
      if (this.state === 0) {
        this.type = this.value;
        this.state = 1;
      } else {
        if (this.value > LIMITS.valueBytes) {
          throw valueRefusal(!this.sheet ? 'a shared string' : XLSB_CELLS.has(this.type) ? 'a cell' : 'a record', this.name);
        }
        this.skip = this.value;
        this.state = this.skip > 0 ? 2 : 0;
      }
      this.value = 0;
      this.shift = 0;
      this.count = 0;
    }
  }
}

function counterFor(name) {
  if (/^xl\/worksheets\/[^/]+\.xml$/i.test(name)) return new SheetCounter('xlsx', name);
  if (/sharedStrings[^/]*\.xml$/i.test(name)) return new SheetCounter('strings', name);
  if (name === 'content.xml') return new SheetCounter('ods', name);
  if (/^xl\/worksheets\/[^/]+\.bin$/i.test(name)) return new RecordCounter(true, name);
  if (/^xl\/sharedStrings\.bin$/i.test(name)) return new RecordCounter(false, name);
  return null;
}

// Inflates one entry as a stream; `onChunk` sees each piece, and throwing from it stops the work.
function inflate(entry, onChunk) {
  if (entry.method === 0) {
    onChunk(entry.data);
    return Promise.resolve();
  }
  if (entry.method !== 8) return Promise.reject(new Refusal(`The dropped workbook could not be opened: the part ${entry.name} uses an unknown compression`));
  return new Promise((resolve, reject) => {
    const stream = zlib.createInflateRaw({ chunkSize: 256 * 1024 });
    let failed = false;
    stream.on('data', (chunk) => {
      if (failed) return;
      try {
        onChunk(chunk);
      } catch (err) {
        failed = true;
        stream.destroy();
        reject(err);
      }
    });
    stream.on('error', (err) => {
      if (!failed) reject(new Refusal(`The dropped workbook could not be opened: the part ${entry.name} is damaged (${err.message})`));
      failed = true;
    });
    stream.on('end', () => {
      if (!failed) resolve();
    });
    // Fed in slices, so that a refusal stops the inflation within one slice.
    const slice = 64 * 1024;
    let at = 0;
    const pump = () => {
      while (!failed && at < entry.data.length) {
        const more = stream.write(entry.data.subarray(at, at + slice));
        at += slice;
        if (!more) {
          stream.once('drain', pump);
          return;
        }
      }
      if (!failed) stream.end();
    };
    pump();
  });
}

// ---- xls: a compound document holding BIFF records ----------------------------------------------

const FREE = 0xffffffff;
const END_OF_CHAIN = 0xfffffffe;

// The named stream of a compound document, or null when it holds none.
function compoundStream(bytes, names) {
  const damaged = (why) => new Refusal(`The dropped workbook could not be opened: its compound document ${why}`);
  if (bytes.length < 512) throw damaged('is cut short');
  const shift = bytes.readUInt16LE(0x1e);
  const miniShift = bytes.readUInt16LE(0x20);
  if ((shift !== 9 && shift !== 12) || miniShift !== 6) throw damaged('has an unknown sector size');
  const size = 2 ** shift;
  const sectors = Math.floor((bytes.length - size) / size);
  const sector = (n) => {
    if (n >= sectors) throw damaged('points past its end');
    return bytes.subarray((n + 1) * size, (n + 2) * size);
  };
  // The sectors of the allocation table: 109 in the header, the rest in a chain of their own.
  const fatSectors = [];
  for (let i = 0; i < 109; i += 1) {
    const n = bytes.readUInt32LE(0x4c + i * 4);
    if (n !== FREE) fatSectors.push(n);
  }
  // The header says how many there are, and no more can be needed than to map every sector of
  // the file: a chain of them that says otherwise is not followed on.
  const declared = bytes.readUInt32LE(0x2c);
  if (declared === 0 || declared > Math.floor(sectors / (size / 4)) + 1) throw damaged('declares more allocation sectors than the file holds');
  fatSectors.length = Math.min(fatSectors.length, declared);
  for (let n = bytes.readUInt32LE(0x44); fatSectors.length < declared;) {
    if (n === END_OF_CHAIN || n === FREE) throw damaged('has fewer allocation sectors than it declares');
    const s = sector(n);
    for (let i = 0; i < size / 4 - 1 && fatSectors.length < declared; i += 1) fatSectors.push(s.readUInt32LE(i * 4));
    n = s.readUInt32LE(size - 4);
  }
  const fat = fatSectors.map((n) => sector(n));
  const next = (table, n) => {
    const perSector = size / 4;
    const s = table[Math.floor(n / perSector)];
    if (!s) throw damaged('points past its allocation table');
    return s.readUInt32LE((n % perSector) * 4);
  };
  // A chain of at most `limit` links; with `exact`, it must hold exactly that many.
  const chain = (start, table, limit, exact = false) => {
    const out = [];
    for (let n = start; n !== END_OF_CHAIN; n = next(table, n)) {
      if (n === FREE || out.length >= limit) throw damaged(exact ? 'has a chain longer than its stream' : 'has a broken chain');
      out.push(n);
    }
    if (exact && out.length !== limit) throw damaged('has a chain shorter than its stream');
    return out;
  };
  // A stream's sectors, joined where they follow each other in the file (they mostly do): one run
  // is handed back as a view of the file, not copied sector by sector.
  const read = (start, length = null) => {
    const runs = [];
    let first = -1;
    let last = -2;
    const links = length === null ? chain(start, fat, sectors) : chain(start, fat, Math.ceil(length / size), true);
    for (const n of links) {
      if (n >= sectors) throw damaged('points past its end');
      if (n !== last + 1) {
        if (first >= 0) runs.push(bytes.subarray((first + 1) * size, (last + 2) * size));
        first = n;
      }
      last = n;
    }
    if (first >= 0) runs.push(bytes.subarray((first + 1) * size, (last + 2) * size));
    return runs.length === 1 ? runs[0] : Buffer.concat(runs);
  };
  const directory = read(bytes.readUInt32LE(0x30));
  let root = null;
  let found = null;
  for (let at = 0; at + 128 <= directory.length; at += 128) {
    const type = directory[at + 0x42];
    const nameLength = Math.min(directory.readUInt16LE(at + 0x40), 64);
    const name = directory.toString('utf16le', at, at + Math.max(nameLength - 2, 0));
    const entry = { start: directory.readUInt32LE(at + 0x74), size: directory.readUInt32LE(at + 0x78) };
    if (type === 5) root = entry;
    else if (type === 2 && names.includes(name) && !found) found = entry;
  }
  if (!found) return null;
  if (found.size > bytes.length) throw damaged('names a stream larger than the file');
  if (found.size >= bytes.readUInt32LE(0x38)) return read(found.start, found.size).subarray(0, found.size);
  // A small stream lives in the mini stream, in sectors of 64 bytes.
  if (!root || root.size > bytes.length) throw damaged('has no root');
  const mini = read(root.start, root.size);
  const miniFat = chain(bytes.readUInt32LE(0x3c), fat, sectors).map(sector);
  const parts = chain(found.start, miniFat, Math.ceil(found.size / 64), true).map((n) => {
    if ((n + 1) * 64 > mini.length) throw damaged('points past its mini stream');
    return mini.subarray(n * 64, (n + 1) * 64);
  });
  return Buffer.concat(parts).subarray(0, found.size);
}

const SST = 0x00fc;
const CONTINUE = 0x003c;
const STRING_RECORDS = new Map([[0x0204, 6], [0x00d6, 6], [0x0207, 0]]); // LABEL, RSTRING, STRING: where cch is

function streamRefusal(why) {
  return new Refusal(`The dropped workbook could not be opened: its workbook stream ${why}`);
}

// The record of a BIFF stream at `at` ({ type, data, next }), null at the end (a stream may be
// padded past its last record); a record that runs past the end of the stream is refused, never
// read short.
function recordAt(stream, at) {
  if (at + 4 > stream.length) return null;
  const size = stream.readUInt16LE(at + 2);
  if (at + 4 + size > stream.length) throw streamRefusal('holds a record that runs past its end');
  return { type: stream.readUInt16LE(at), data: stream.subarray(at + 4, at + 4 + size), next: at + 4 + size };
}

// Checks the declared size of every string of an xls workbook stream against the per-value
// limit: the shared strings (split over CONTINUE records, each part of a string's characters
// starting with its own width flag), labels and formula results. The table must hold as many
// strings as it declares. Each record is visited once, and none is kept.
function scanBiff(stream) {
  for (let record = recordAt(stream, 0); record; record = recordAt(stream, record.next)) {
    const { type, data } = record;
    if (type === SST) {
      if (data.length < 8) throw streamRefusal('holds a damaged shared string table');
      sharedStringSizes(new Segments(stream, data.subarray(8), record.next), data.readUInt32LE(4));
    } else {
      const cch = STRING_RECORDS.get(type);
      if (cch !== undefined && data.length >= cch + 3) {
        const bytes = data.readUInt16LE(cch) * (data[cch + 2] & 1 ? 2 : 1);
        if (bytes > LIMITS.valueBytes) throw valueRefusal('a cell', 'the workbook stream');
      }
    }
  }
}

// A record's data and the CONTINUE records after it, read as one, where the characters of a
// string take a fresh width flag at the start of each CONTINUE record. Each CONTINUE record is
// reached only when the bytes before it are used up, so no list of them is ever made.
class Segments {
  constructor(stream, data, next) {
    this.stream = stream;
    this.part = data;
    this.off = 0;
    this.next = next; // where the record after the current part starts
  }

  // Moves to the next CONTINUE record; false when none follows.
  advance() {
    const record = recordAt(this.stream, this.next);
    if (!record || record.type !== CONTINUE) return false;
    this.part = record.data;
    this.off = 0;
    this.next = record.next;
    return true;
  }

  settle() {
    while (this.off >= this.part.length) {
      if (!this.advance()) return false;
    }
    return true;
  }

  // An unsigned little-endian number of `n` bytes, or null past the end.
  uint(n) {
    let value = 0;
    for (let i = 0; i < n; i += 1) {
      if (!this.settle()) return null;
      value += this.part[this.off] * 2 ** (8 * i);
      this.off += 1;
    }
    return value;
  }

  // False when the records end first.
  skip(n) {
    let rest = n;
    while (rest > 0) {
      if (!this.settle()) return false;
      const step = Math.min(rest, this.part.length - this.off);
      this.off += step;
      rest -= step;
    }
    return true;
  }

  // `count` characters starting `wide` (two bytes each) or compressed (one byte each), as text
  // or, when `decode` is false, passed over; null when the records end first.
  chars(count, wide, decode = true) {
    const pieces = [];
    let left = count;
    let width = wide ? 2 : 1;
    while (left > 0) {
      if (this.off >= this.part.length) {
        if (!this.advance()) return null;
        if (this.part.length === 0) continue;
        width = this.part[0] & 1 ? 2 : 1;
        this.off = 1;
        continue;
      }
      const take = Math.min(left, Math.floor((this.part.length - this.off) / width));
      if (take === 0) {
        this.off = this.part.length;
        continue;
      }
      if (decode) pieces.push(this.part.toString(width === 2 ? 'utf16le' : 'latin1', this.off, this.off + take * width));
      this.off += take * width;
      left -= take;
    }
    return pieces.length === 1 ? pieces[0] : pieces.join('');
  }

  // The head of a string with a count of `countBytes` bytes: its characters' count and width,
  // the bytes of its rich-text runs and extra data, and the bytes it declares in all; null past
  // the end.
  stringHead(countBytes = 2) {
    const cch = this.uint(countBytes);
    const flags = this.uint(1);
    if (cch === null || flags === null) return null;
    const runs = flags & 8 ? this.uint(2) : 0;
    const ext = flags & 4 ? this.uint(4) : 0;
    if (runs === null || ext === null) return null;
    const wide = flags & 1;
    return { cch, wide, tail: runs * 4 + ext, bytes: cch * (wide ? 2 : 1) + runs * 4 + ext };
  }

  // Such a string's text, its rich-text runs and extra data skipped; null when it is cut short.
  richString(countBytes = 2) {
    const head = this.stringHead(countBytes);
    if (!head) return null;
    const text = this.chars(head.cch, head.wide);
    if (text === null || !this.skip(head.tail)) return null;
    return text;
  }
}

// The shared string table must hold the strings it declares: one that holds fewer is damaged.
function sharedStringSizes(reader, count) {
  for (let i = 0; i < count; i += 1) {
    const head = reader.stringHead();
    if (!head) throw streamRefusal(`declares ${count} shared strings but holds ${i}`);
    if (head.bytes > LIMITS.valueBytes) throw valueRefusal('a shared string', 'the workbook stream');
    if (reader.chars(head.cch, head.wide, false) === null || !reader.skip(head.tail)) {
      throw streamRefusal(`declares ${count} shared strings but holds ${i}`);
    }
  }
}

function scanCompound(bytes) {
  const stream = compoundStream(bytes, ['Workbook', 'Book']);
  if (!stream) throw new Refusal('The dropped workbook could not be opened: it holds no workbook stream');
  scanBiff(stream);
  return { total: stream.length };
}

function isCompound(bytes) {
  return bytes.length >= 8 && bytes.readUInt32BE(0) === 0xd0cf11e0 && bytes.readUInt32BE(4) === 0xa1b11ae1;
}

async function scan(bytes) {
  if (isCompound(bytes)) return scanCompound(bytes);
  let total = 0;
  let cells = 0; // the most filled cells of one xlsx sheet
  for (const entry of entries(bytes)) {
    const counter = counterFor(entry.name);
    let size = 0;
    // eslint-disable-next-line no-await-in-loop
    await inflate(entry, (chunk) => {
      size += chunk.length;
      total += chunk.length;
      if (size > LIMITS.partBytes) throw new Refusal(`The dropped workbook could not be opened: its part ${entry.name} inflates to more than ${LIMITS.partBytes} bytes`);
      if (total > LIMITS.totalBytes) throw new Refusal(`The dropped workbook could not be opened: it inflates to more than ${LIMITS.totalBytes} bytes`);
      if (counter) counter.feed(chunk);
    });
    if (counter && counter.cells !== undefined) cells = Math.max(cells, counter.cells);
  }
  return { total, cells };
}

async function main() {
  // The parent names the size, so the bytes are gathered in one buffer rather than twice over.
  const size = Number(process.argv[2]);
  let bytes;
  if (Number.isSafeInteger(size) && size >= 0) {
    bytes = Buffer.allocUnsafe(size);
    let at = 0;
    for await (const chunk of process.stdin) {
      if (at + chunk.length > size) {
        at = -1;
        break;
      }
      chunk.copy(bytes, at);
      at += chunk.length;
    }
    bytes = at === size ? bytes : null;
  } else {
    const chunks = [];
    for await (const chunk of process.stdin) chunks.push(chunk);
    bytes = Buffer.concat(chunks);
  }
  let answer;
  try {
    if (!bytes) throw new Refusal('The dropped workbook could not be opened: it was not passed whole to be measured');
    const { total, cells } = await scan(bytes);
    answer = { ok: true, inflated_bytes: total, cells: cells || 0 };
  } catch (err) {
    answer = { ok: false, message: err instanceof Refusal ? err.message : `The dropped workbook could not be opened: ${err.message}` };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}

if (require.main === module) main();

module.exports = { scan, entries, tagName, LIMITS, Refusal, ExpansionBudget, HeldBudget, isCompound, compoundStream, Segments, recordAt, streamRefusal };
