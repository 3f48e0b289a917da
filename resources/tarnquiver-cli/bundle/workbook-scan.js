'use strict';
// Measures what opening a ZIP workbook (xlsx, xlsm, xlsb, ods) would cost before the workbook
// library spends the memory: every part is inflated as a stream and dropped as it goes, the
// inflated bytes are counted against caps, and the rows and filled cells of each sheet are
// counted from the markup, stopping at the first limit passed. A 1 MB file whose sheet inflates
// to hundreds of megabytes is refused after the rows it may hold, not after it was parsed.
//
// Run as a program it reads the workbook's bytes on standard input and prints one JSON line,
// {"ok":true} or {"ok":false,"message":...}, so that a synchronous reader can ask it in a child
// that it kills at a deadline.
const zlib = require('node:zlib');

const MiB = 1024 * 1024;
const LIMITS = {
  rows: 250001, // a header row and 250,000 data rows
  cells: 12000000, // filled cells in one sheet
  partBytes: 512 * MiB,
  totalBytes: 1024 * MiB,
  tagBytes: MiB, // one start tag, attributes included
};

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

// Counts rows that hold a value and filled cells in sheet markup, chunk by chunk. `kind` is
// "xlsx" (<row>, <c> with <v> or <is>) or "ods" (<table:table-row>, <table:table-cell> with a
// value type or a paragraph, repetitions counted).
class SheetCounter {
  constructor(kind, name) {
    this.ods = kind === 'ods';
    this.name = name;
    this.carry = '';
    this.inRow = false;
    this.rowRepeat = 1;
    this.rowCells = 0;
    this.cellRepeat = 1;
    this.cellFilled = false;
    this.inCell = false;
    this.rows = 0;
    this.cells = 0;
  }

  feed(chunk) {
    const text = this.carry + chunk.toString('latin1');
    let pos = 0;
    for (;;) {
      const lt = text.indexOf('<', pos);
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
    this.carry = text.slice(pos);
    if (this.carry.length > LIMITS.tagBytes) throw new Refusal(`The dropped workbook could not be opened: the sheet ${this.name} holds a tag of more than ${LIMITS.tagBytes} bytes`);
  }

  tag(text, lt, gt) {
    const closing = text.charCodeAt(lt + 1) === 47;
    const { name, end: start } = tagName(text, closing ? lt + 2 : lt + 1, gt);
    const selfClosing = text.charCodeAt(gt - 1) === 47;
    if (this.ods) this.odsTag(name, closing, selfClosing, text, start, gt);
    else this.xlsxTag(name, closing, selfClosing);
  }

  xlsxTag(name, closing, selfClosing) {
    if (name === 'row') {
      if (!closing && !selfClosing) {
        this.inRow = true;
        this.rowCells = 0;
      } else if (closing) this.endRow();
    } else if (this.inRow && !closing && (name === 'v' || name === 'is')) {
      this.rowCells += 1;
    }
  }

  odsTag(name, closing, selfClosing, text, from, gt) {
    // One content part holds every sheet: each is counted on its own.
    if (name === 'table' && !closing) {
      this.rows = 0;
      this.cells = 0;
    } else if (name === 'table-row') {
      if (closing) this.endRow();
      else {
        this.rowRepeat = repeat(text, from, gt, 'number-rows-repeated');
        this.rowCells = 0;
        this.inRow = !selfClosing;
      }
    } else if (this.inRow && (name === 'table-cell' || name === 'covered-table-cell')) {
      if (closing) this.endCell();
      else {
        this.cellRepeat = repeat(text, from, gt, 'number-columns-repeated');
        this.cellFilled = text.slice(from, gt).includes('value-type=');
        this.inCell = true;
        if (selfClosing) this.endCell();
      }
    } else if (this.inCell && !closing && name === 'p') this.cellFilled = true;
  }

  endCell() {
    if (this.inCell && this.cellFilled) this.rowCells += this.cellRepeat;
    this.inCell = false;
    this.cellFilled = false;
  }

  endRow() {
    if (this.inRow && this.rowCells > 0) {
      const times = this.ods ? this.rowRepeat : 1;
      this.rows += times;
      this.cells += this.rowCells * times;
      if (this.rows > LIMITS.rows) throw new Refusal(`Dataset inspection supports at most ${LIMITS.rows - 1} workbook rows.`);
      if (this.cells > LIMITS.cells) {
        throw new Refusal(`The dropped workbook holds more than ${LIMITS.cells} filled cells in the sheet ${this.name}; save the rows you need as CSV and drop that instead.`);
      }
    }
    this.inRow = false;
  }
}

function repeat(text, from, to, attribute) {
  const at = text.indexOf(`${attribute}="`, from);
  if (at < 0 || at > to) return 1;
  const n = Number.parseInt(text.slice(at + attribute.length + 2, to), 10);
  return Number.isFinite(n) && n > 0 ? n : 1;
}

function counterFor(name) {
  if (/^xl\/worksheets\/[^/]+\.xml$/i.test(name)) return new SheetCounter('xlsx', name);
  if (name === 'content.xml') return new SheetCounter('ods', name);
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

async function scan(bytes) {
  let total = 0;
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
  }
  return { total };
}

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  let answer;
  try {
    const { total } = await scan(Buffer.concat(chunks));
    answer = { ok: true, inflated_bytes: total };
  } catch (err) {
    answer = { ok: false, message: err instanceof Refusal ? err.message : `The dropped workbook could not be opened: ${err.message}` };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}

if (require.main === module) main();

module.exports = { scan, entries, tagName, LIMITS, Refusal };
