'use strict';
// Reads the cells of an xlsx or xlsm workbook as its parts inflate, one cell at a time, without
// holding a sheet's markup or a tree of its cells: a table at the row limit costs the table, not
// the library's copy of every cell. Cells come out as the workbook library gives them to the
// dataset reader (shared strings with their rich text runs joined, numbers under a date format as
// serial days, booleans, error text, inline and formula strings, entities and _xHHHH_ escapes
// decoded), except ISO date cells, whose text is kept.
//
// Cells come in the order the markup holds them, wherever their references place them; whoever
// keeps them decides what a place filled twice holds. Anything off the plain path (an unusual
// package layout, comments or CDATA in a sheet, a shared string that is not there) throws
// Unsupported, and the caller reads the workbook with the library as before. A tag or cell larger
// than the measure lets through throws Refusal: that is no layout the library would read better,
// only a workbook too large to read at all.
const zlib = require('node:zlib');
const { entries, tagName, LIMITS, Refusal } = require('./workbook-scan.js');

class Unsupported extends Error {}

const SLICE = 64 * 1024; // compressed bytes per step
// One tag, or one cell's or shared string's markup: a value the measure let through and the
// tag that closes it.
const MAX_CARRY = LIMITS.valueBytes + LIMITS.tagBytes;

// A part's markup, inflated a slice at a time, synchronously: the stream's own handle is driven
// the way the one-shot synchronous inflation drives it, without closing it between slices.
const OUT = 64 * 1024;
function* inflate(entry) {
  if (entry.method === 0) {
    yield entry.data;
    return;
  }
  if (entry.method !== 8) throw new Unsupported(`compression ${entry.method}`);
  const stream = zlib.createInflateRaw();
  /* eslint-disable no-underscore-dangle */
  const handle = stream._handle;
  const state = stream._writeState;
  if (!handle || typeof handle.writeSync !== 'function' || !state) throw new Unsupported('no synchronous inflation');
  let error = null;
  stream.on('error', (err) => { error = err; });
  const failed = () => error || stream.destroyed || stream._handle === null;
  /* eslint-enable no-underscore-dangle */
  // One output buffer serves every step: each piece is read (copied into text) before the next.
  const out = Buffer.allocUnsafe(OUT);
  try {
    for (let at = 0; at < entry.data.length; at += SLICE) {
      const chunk = entry.data.subarray(at, at + SLICE);
      let offset = 0;
      let available = chunk.length;
      for (;;) {
        handle.writeSync(zlib.constants.Z_NO_FLUSH, chunk, offset, available, out, 0, OUT);
        if (failed()) throw new Unsupported(`damaged part ${entry.name}${error ? `: ${error.message}` : ''}`);
        const room = state[0];
        const left = state[1];
        if (room < OUT) yield out.subarray(0, OUT - room);
        offset += available - left;
        available = left;
        if (room !== 0) break;
      }
    }
  } finally {
    if (!failed()) stream.close();
  }
}

// ---- text as the library decodes it -----------------------------------------------------------

// Markup is scanned as latin1 and its text decoded as UTF-8 here, which also gives every value
// a string of its own rather than a slice of a large chunk.
const NOT_ASCII = /[^\x00-\x7f]/;
function utf8(s) {
  // A long value was joined from many pieces into a string of its own, and in ASCII it reads the
  // same either way: it is not copied twice more.
  if (s.length >= 1 << 16 && !NOT_ASCII.test(s)) return s;
  return Buffer.from(s, 'latin1').toString('utf8');
}

const ENTITIES = { '&quot;': '"', '&apos;': "'", '&gt;': '>', '&lt;': '<', '&amp;': '&' };
const ENTITY = /&(?:quot|apos|gt|lt|amp|#x?([\da-fA-F]+));/ig;
const ESCAPE = /_x([\da-fA-F]{4})_/ig;
function unescapeRaw(text) {
  const s = String(text);
  // Most values hold neither an entity nor an escape.
  if (s.indexOf('&') < 0 && s.indexOf('_') < 0) return s;
  const i = s.indexOf('<![CDATA[');
  if (i === -1) {
    return s.replace(ENTITY, ($$, $1) => ENTITIES[$$] || String.fromCharCode(Number.parseInt($1, $$.indexOf('x') > -1 ? 16 : 10)) || $$)
      .replace(ESCAPE, (m, c) => String.fromCharCode(Number.parseInt(c, 16)));
  }
  const j = s.indexOf(']]>');
  return unescapeRaw(s.slice(0, i)) + s.slice(i + 9, j) + unescapeRaw(s.slice(j + 3));
}
function unescapeXml(text, lines) {
  const out = unescapeRaw(text);
  return lines && out.indexOf('\r\n') >= 0 ? out.replace(/\r\n/g, '\n') : out;
}

const NS_MATCH = new Map();
function nsPair(tag) {
  let pair = NS_MATCH.get(tag);
  if (!pair) {
    pair = [new RegExp(`<(?:\\w+:)?${tag}\\b[^<>]*>`, 'g'), new RegExp(`</(?:\\w+:)?${tag}>`, 'g')];
    NS_MATCH.set(tag, pair);
  }
  pair[0].lastIndex = 0;
  pair[1].lastIndex = 0;
  return pair;
}

// The first <tag>...</tag> (any prefix): [whole, inner] or null.
function matchNs(str, tag) {
  const [open, close] = nsPair(tag);
  let m = open.exec(str);
  if (!m) return null;
  const si = m.index;
  const sf = open.lastIndex;
  close.lastIndex = open.lastIndex;
  m = close.exec(str);
  if (!m) return null;
  return [str.slice(si, close.lastIndex), str.slice(sf, m.index)];
}

// The markup with every <tag>...</tag> (any prefix) taken out; null when one is left open.
function removeNs(str, tag) {
  const [open, close] = nsPair(tag);
  const out = [];
  let ef = 0;
  let m;
  while ((m = open.exec(str))) {
    out.push(str.slice(ef, m.index));
    close.lastIndex = open.lastIndex;
    m = close.exec(str);
    if (!m) return null;
    ef = close.lastIndex;
    open.lastIndex = close.lastIndex;
  }
  out.push(str.slice(ef));
  return out.join('');
}

const RUN_TEXT = /<(?:\w+:)?t\b[^<>]*>([^<]*)<\/(?:\w+:)?t>/g;
const RUN = /<(?:\w+:)?r\b[^<>]*>/;
const TAG = /<[/?]?[a-zA-Z0-9:_-]+(?:\s+[^"\s?<>/]+\s*=\s*(?:"[^"]*"|'[^']*'|[^'"<>\s=]+))*\s*[/?]?>/mg;

// One string item (<si> or <is>): a plain <t>, or rich text runs joined, phonetic runs left out.
function stringItem(x) {
  if (!x) return '';
  const plain = bare(x, '<t>', '</t>');
  if (plain !== null) return unescapeXml(utf8(plain), true);
  if (/^\s*<(?:\w+:)?t[^>]*>/.test(x)) return unescapeXml(utf8(x.slice(x.indexOf('>') + 1).split(/<\/(?:\w+:)?t>/)[0] || ''), true);
  if (RUN.test(x)) {
    const bare = removeNs(x, 'rPh');
    if (bare === null) throw new Unsupported('an open phonetic run');
    return unescapeXml(utf8((bare.match(RUN_TEXT) || []).join('').replace(TAG, '')), true);
  }
  return undefined;
}

// ---- number formats ---------------------------------------------------------------------------

const BUILTIN_FORMATS = {
  0: 'General', 1: '0', 2: '0.00', 3: '#,##0', 4: '#,##0.00', 9: '0%', 10: '0.00%', 11: '0.00E+00', 12: '# ?/?', 13: '# ??/??',
  14: 'm/d/yy', 15: 'd-mmm-yy', 16: 'd-mmm', 17: 'mmm-yy', 18: 'h:mm AM/PM', 19: 'h:mm:ss AM/PM', 20: 'h:mm', 21: 'h:mm:ss',
  22: 'm/d/yy h:mm', 37: '#,##0 ;(#,##0)', 38: '#,##0 ;[Red](#,##0)', 39: '#,##0.00;(#,##0.00)', 40: '#,##0.00;[Red](#,##0.00)',
  45: 'mm:ss', 46: '[h]:mm:ss', 47: 'mmss.0', 48: '##0.0E+0', 49: '@', 56: '"上午/下午 "hh"時"mm"分"ss"秒 "',
};
// The built-in ids the table above leaves out that are dates all the same.
for (const id of [27, 28, 29, 30, 31, 36, 50, 51, 52, 53, 54, 55, 57, 58]) BUILTIN_FORMATS[id] = 'm/d/yy';
for (const id of [32, 33, 34, 35]) BUILTIN_FORMATS[id] = 'h:mm:ss';

const ABSOLUTE_TIME = /\[[HhMmSs\u0E0A\u0E19\u0E17]*\]/;
// Whether a number format shows a date or a time: a date or time code outside quotes, escapes
// and brackets, or an elapsed-time bracket.
function isDateFormat(fmt) {
  let i = 0;
  let c = '';
  let o = '';
  while (i < fmt.length) {
    switch ((c = fmt.charAt(i))) {
      case 'G': if (fmt.substr(i, 7).toUpperCase() === 'GENERAL') i += 6; i += 1; break;
      case '"': for (; fmt.charCodeAt(++i) !== 34 && i < fmt.length;) { /* quoted */ } i += 1; break;
      case '\\': i += 2; break;
      case '_': i += 2; break;
      case '@': i += 1; break;
      case 'B': case 'b':
        if (fmt.charAt(i + 1) === '1' || fmt.charAt(i + 1) === '2') return true;
      // falls through
      case 'M': case 'D': case 'Y': case 'H': case 'S': case 'E':
      case 'm': case 'd': case 'y': case 'h': case 's': case 'e': case 'g': return true;
      case 'A': case 'a': case '上':
        if (fmt.substr(i, 3).toUpperCase() === 'A/P') return true;
        if (fmt.substr(i, 5).toUpperCase() === 'AM/PM') return true;
        if (fmt.substr(i, 5).toUpperCase() === '上午/下午') return true;
        i += 1; break;
      case '[':
        o = c;
        while (fmt.charAt(i++) !== ']' && i < fmt.length) o += fmt.charAt(i);
        if (ABSOLUTE_TIME.test(o)) return true;
        break;
      case '.': case '0': case '#':
        while (i < fmt.length && ('0#?.,E+-%'.indexOf(c = fmt.charAt(++i)) > -1 || (c === '\\' && fmt.charAt(i + 1) === '-' && '0#'.indexOf(fmt.charAt(i + 2)) > -1))) { /* digits */ }
        break;
      case '?': while (fmt.charAt(++i) === c) { /* placeholders */ } break;
      case '*': i += 1; if (fmt.charAt(i) === ' ' || fmt.charAt(i) === '*') i += 1; break;
      case '(': case ')': i += 1; break;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        while (i < fmt.length && '0123456789'.indexOf(fmt.charAt(++i)) > -1) { /* digits */ }
        break;
      default: i += 1; break;
    }
  }
  return false;
}

// ---- markup as a stream of tags ---------------------------------------------------------------

// The end of the tag opened at `lt`, past any '>' inside a quoted attribute; -1 when not yet in.
function tagEnd(text, lt) {
  let quote = 0;
  for (let i = lt + 1; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (quote) {
      if (c === quote) quote = 0;
    } else if (c === 34 || c === 39) quote = c;
    else if (c === 62) return i;
  }
  return -1;
}

// Feeds tags to `onTag(reader, text, lt, gt, name, closing, selfClosing)`; a handler keeps the
// markup from an offset on (a cell's content) with `reader.hold(from)` and takes it with
// `reader.held(text, lt)`. Each byte is scanned once: what is kept of earlier pieces waits in a
// list of its own, and only an unfinished tag is carried into the next piece.
class TagReader {
  // `markup`: comments and CDATA sections are passed over as markup (kept in what is held) rather
  // than refused as a layout the stream does not take.
  constructor(part, onTag, { markup = false } = {}) {
    this.part = part;
    this.onTag = onTag;
    this.markup = markup;
    this.carry = '';
    this.keep = -1; // where the kept markup starts in the text being scanned
    this.kept = []; // what was kept of earlier pieces
    this.keptLength = 0;
    this.stop = false;
  }

  hold(from) {
    this.keep = from;
    this.kept = [];
    this.keptLength = 0;
  }

  held(text, lt) {
    const tail = text.slice(this.keep, lt);
    // Kept as bytes: joining many slices of earlier pieces as strings costs far more.
    const out = this.kept.length === 0 ? tail
      : Buffer.concat([...this.kept, Buffer.from(tail, 'latin1')], this.keptLength + tail.length).toString('latin1');
    this.keep = -1;
    this.kept = [];
    this.keptLength = 0;
    return out;
  }

  feed(chunk) {
    const carried = this.carry.length;
    const text = this.carry + chunk.toString('latin1');
    let pos = 0;
    while (!this.stop) {
      const lt = text.indexOf('<', pos);
      if (lt < 0) {
        pos = text.length;
        break;
      }
      const first = text.charCodeAt(lt + 1);
      if (first === 33 && this.markup) {
        const close = text.startsWith('<!--', lt) ? '-->' : text.startsWith('<![CDATA[', lt) ? ']]>' : null;
        if (close === null) throw new Unsupported(`a declaration in ${this.part}`);
        const end = text.indexOf(close, lt + 4);
        if (end < 0) {
          pos = lt;
          break;
        }
        pos = end + close.length;
        continue;
      }
      const gt = tagEnd(text, lt);
      if (gt < 0) {
        pos = lt;
        break;
      }
      if (first === 33) throw new Unsupported(`a comment, CDATA or declaration in ${this.part}`);
      pos = gt + 1;
      if (first === 63) continue;
      const closing = first === 47;
      const { name } = tagName(text, closing ? lt + 2 : lt + 1, gt);
      this.onTag(this, text, lt, gt, name, closing, text.charCodeAt(gt - 1) === 47);
    }
    if (this.keep >= 0 && pos > this.keep) {
      // The text is the carried tail, then the chunk's bytes one for one (latin1).
      if (this.keep < carried) this.kept.push(Buffer.from(text.slice(this.keep, Math.min(pos, carried)), 'latin1'));
      if (pos > carried) this.kept.push(Buffer.from(chunk.subarray(Math.max(this.keep, carried) - carried, pos - carried)));
      this.keptLength += pos - this.keep;
      this.keep = 0;
    } else if (this.keep >= 0) this.keep -= pos;
    this.carry = text.slice(pos);
    if (this.keptLength + this.carry.length > MAX_CARRY) {
      throw new Refusal(`The dropped workbook could not be opened: a tag or cell in ${this.part} holds more than ${MAX_CARRY} bytes`);
    }
  }
}

// The attributes r, s and t of a row or cell tag into `out`, by local name, the first of each
// name winning, as attributes() reads them; false when the tag is not plain enough to tell
// (single quotes, an attribute without a quoted value), and attributes() must read it.
function cellAttributes(text, lt, gt, out) {
  out.r = undefined;
  out.s = undefined;
  out.t = undefined;
  let i = lt + 1;
  while (i < gt && text.charCodeAt(i) > 32 && text.charCodeAt(i) !== 47) i += 1; // the element's name
  for (;;) {
    while (i < gt && text.charCodeAt(i) <= 32) i += 1;
    if (i >= gt || text.charCodeAt(i) === 47) return true;
    const eq = text.indexOf('=', i);
    if (eq < 0 || eq >= gt || text.charCodeAt(eq + 1) !== 34) return false;
    let name = text.slice(i, eq);
    if (name.charCodeAt(name.length - 1) <= 32) return false;
    const colon = name.indexOf(':');
    if (colon >= 0) name = name.slice(colon + 1);
    const end = text.indexOf('"', eq + 2);
    if (end < 0 || end >= gt) return false;
    if ((name === 'r' || name === 's' || name === 't') && out[name] === undefined) out[name] = text.slice(eq + 2, end);
    i = end + 1;
    if (i < gt && text.charCodeAt(i) > 32 && text.charCodeAt(i) !== 47) return false;
  }
}

const ATTRIBUTE = /\s([\w:.-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g;
// A tag's attributes by local name, raw.
function attributes(text, lt, gt) {
  const out = Object.create(null);
  const tag = text.slice(lt, gt);
  ATTRIBUTE.lastIndex = 0;
  let m;
  while ((m = ATTRIBUTE.exec(tag))) {
    const key = m[1].slice(m[1].indexOf(':') + 1);
    if (!(key in out)) out[key] = m[2] !== undefined ? m[2] : m[3];
  }
  return out;
}

// Feeds a part's markup to `onTag` a piece at a time, pausing (yielding) after each piece.
function* partSteps(entry, onTag) {
  const reader = new TagReader(entry.name, onTag);
  for (const chunk of inflate(entry)) {
    reader.feed(chunk);
    if (reader.stop) break;
    yield;
  }
}

function readPart(entry, onTag) {
  for (const _ of partSteps(entry, onTag)) { /* eslint-disable-line no-unused-vars */ }
}

// ---- the package ------------------------------------------------------------------------------

function joinPath(base, target) {
  const parts = (target.startsWith('/') ? target.slice(1) : `${base}/${target}`).split('/');
  const out = [];
  for (const p of parts) {
    if (p === '..') out.pop();
    else if (p !== '.' && p !== '') out.push(p);
  }
  return out.join('/');
}

function sheetsOf(byName) {
  const book = byName.get('xl/workbook.xml');
  const rels = byName.get('xl/_rels/workbook.xml.rels');
  if (!book || !rels || byName.has('xl/workbook.bin')) throw new Unsupported('not a plain xlsx package');
  const targets = new Map();
  readPart(rels, (r, text, lt, gt, name, closing) => {
    if (name !== 'Relationship' || closing) return;
    const a = attributes(text, lt, gt);
    if (a.Id !== undefined && a.Target !== undefined) targets.set(a.Id, a);
  });
  const sheets = [];
  let date1904 = false;
  readPart(book, (r, text, lt, gt, name, closing) => {
    if (closing) return;
    if (name === 'workbookPr') date1904 = /^(1|true)$/.test(attributes(text, lt, gt).date1904 || '');
    if (name !== 'sheet') return;
    const a = attributes(text, lt, gt);
    const rel = targets.get(a.id);
    if (a.name === undefined || !rel || /External/i.test(rel.TargetMode || '')) throw new Unsupported('a sheet without its part');
    const entry = byName.get(joinPath('xl', rel.Target));
    if (!entry) throw new Unsupported('a sheet part that is missing');
    sheets.push({ name: unescapeXml(utf8(a.name)), entry, chart: !/\/worksheet$/.test(rel.Type || '') });
  });
  if (date1904) throw new Unsupported('1904 dates');
  return sheets;
}

function sharedStrings(entry) {
  const out = [];
  if (!entry) return out;
  readPart(entry, (r, text, lt, gt, name, closing, selfClosing) => {
    if (name !== 'si' && name !== 'sstItem') return;
    if (selfClosing || (!closing && !/^(?:\w+:)?(?:si|sstItem)$/.test(text.slice(lt + 1, gt)))) {
      throw new Unsupported('a string item with attributes');
    }
    // The item's markup is kept across chunks from its start on.
    if (!closing) r.hold(gt + 1);
    else if (r.keep >= 0) out.push(stringItem(r.held(text, lt).trim()));
  });
  return out;
}

// The number format of each cell style, by the style's index.
function cellFormats(entry) {
  const formats = { ...BUILTIN_FORMATS };
  const xfs = [];
  if (!entry) return xfs;
  let inXfs = false;
  readPart(entry, (r, text, lt, gt, name, closing, selfClosing) => {
    if (name === 'numFmt' && !closing) {
      const a = attributes(text, lt, gt);
      const id = Number.parseInt(a.numFmtId, 10);
      if (id > 0x188) throw new Unsupported('a number format id past the table');
      if (id > 0 && a.formatCode !== undefined) formats[id] = unescapeXml(utf8(a.formatCode));
    } else if (name === 'cellXfs') inXfs = !closing && !selfClosing;
    else if (inXfs && name === 'xf' && !closing) {
      const id = attributes(text, lt, gt).numFmtId;
      const n = id ? Number.parseInt(id, 10) : 0;
      if (n > 0x188) throw new Unsupported('a number format id past the table');
      const fmt = formats[n];
      xfs.push(fmt !== undefined && isDateFormat(fmt));
    }
  });
  return xfs;
}

// ---- one sheet --------------------------------------------------------------------------------

// The text of `x` when it is exactly `open`, text without markup, `close`; null otherwise.
function bare(x, open, close) {
  if (!x.startsWith(open) || !x.endsWith(close) || x.length < open.length + close.length) return null;
  const inner = x.slice(open.length, x.length - close.length);
  return inner.indexOf('<') < 0 ? inner : null;
}

function cellValue(type, content, strings) {
  const plain = type === 'inlineStr' ? null : bare(content, '<v>', '</v>');
  // An inline string's value is its <is>: its text is never searched for a <v>.
  const v0 = type === 'inlineStr' ? null : plain !== null ? [null, plain] : matchNs(content, 'v');
  const v = v0 !== null && v0[1] !== '' ? unescapeXml(v0[1]) : undefined;
  switch (type) {
    case undefined: case '': case 'n': {
      if (v === undefined || v === '') return null;
      const n = Number.parseFloat(v);
      return Number.isFinite(n) ? n : null;
    }
    case 's': {
      if (v === undefined) return null;
      const i = Number.parseInt(v, 10);
      if (!(i >= 0 && i < strings.length)) throw new Unsupported('a shared string that is not there');
      const s = strings[i];
      return s === undefined || s === '' ? null : s;
    }
    case 'str': {
      const s = v === undefined ? '' : unescapeXml(utf8(v), true);
      return s === '' ? null : s;
    }
    case 'inlineStr': {
      const simple = content.startsWith('<is>') && content.indexOf('</is>') === content.length - 5;
      const is = simple ? [null, content.slice(4, -5)] : matchNs(content, 'is');
      const s = is === null ? '' : stringItem(is[1]);
      return s === undefined || s === '' ? null : s;
    }
    case 'b': return v === '1' || v === 'true';
    case 'd': return v === undefined ? null : utf8(v);
    case 'e': return v ? JSON.parse(JSON.stringify(v)) : '#VALUE!';
    default: return null;
  }
}

const LETTERS = /^[A-Za-z]+/;

// Streams one sheet: `cell(row, column, value, date)` for each cell holding a value, zero-based, in
// the order the markup holds them (`date` when a number shows as a date); the callback answers true
// to stop the walk. A row without its number follows the one before; a cell without its reference
// follows the one before in its row, and a reference names the cell's row and column wherever it
// stands. Pauses (yields) after each piece of markup so that a caller can hand on the rows so far.
function* sheetSteps(entry, strings, dates, cell, sheetName = entry.name) {
  let inData = false;
  let seenData = false;
  let row = -1; // zero-based
  let column = -1;
  let inCell = null;
  const tag = { r: undefined, s: undefined, t: undefined };
  const attrs = (text, lt, gt) => (cellAttributes(text, lt, gt, tag) ? tag : attributes(text, lt, gt));
  const bad = (why) => new Refusal(`The workbook sheet ${sheetName} could not be read: ${why}`);
  const finish = (r, content) => {
    const value = cellValue(inCell.t, content, strings);
    if (value === null) return;
    const date = typeof value === 'number' && inCell.s !== undefined && dates[inCell.s] === true;
    if (cell(inCell.row, inCell.column, value, date)) r.stop = true;
  };
  yield* partSteps(entry, (r, text, lt, gt, name, closing, selfClosing) => {
    if (name === 'sheetData') {
      // The first sheetData of the worksheet holds the cells.
      if (!closing && !seenData) inData = !selfClosing;
      else if (closing) inData = false;
      seenData = true;
      return;
    }
    if (!inData) return;
    if (name === 'row') {
      if (closing) return;
      const at = attrs(text, lt, gt).r;
      if (at !== undefined) {
        if (!/^\d{1,10}$/.test(at) || Number(at) === 0 || Number(at) > 0xffffffff) throw bad(`bad row number "${at}"`);
        row = Number(at) - 1;
      } else row += 1;
      column = -1;
      return;
    }
    if (name !== 'c') return;
    if (closing) {
      if (!inCell) throw new Unsupported('a cell closed twice');
      finish(r, r.held(text, lt));
      inCell = null;
      return;
    }
    if (inCell) throw new Unsupported('a cell inside a cell');
    const a = attrs(text, lt, gt);
    let c = column + 1;
    let cellRow = Math.max(row, 0);
    if (a.r !== undefined) {
      const letters = LETTERS.exec(a.r);
      const digits = letters ? a.r.slice(letters[0].length) : '';
      if (!letters || letters[0].length > 7 || (digits !== '' && (!/^\d+$/.test(digits) || Number(digits) === 0))) {
        throw bad(`bad cell reference "${a.r}"`);
      }
      c = 0;
      for (const ch of letters[0].toUpperCase()) c = c * 26 + ch.charCodeAt(0) - 64;
      c -= 1;
      if (digits !== '') cellRow = Number(digits) - 1;
    }
    column = c;
    inCell = { t: a.t, s: a.s, column: c, row: cellRow };
    if (selfClosing) {
      finish(r, '');
      inCell = null;
    } else r.hold(gt + 1); // the cell's markup, kept across chunks
  });
}

// The package's sheets ({ name, entry, chart }), shared strings and date styles, read once; a
// sheet is then streamed from it as often as needed (sheetSteps).
function openXlsx(bytes) {
  let list;
  try {
    list = entries(bytes);
  } catch (err) {
    throw new Unsupported(err.message);
  }
  const byName = new Map(list.map((e) => [e.name, e]));
  const types = byName.get('[Content_Types].xml');
  if (!types) throw new Unsupported('no content types');
  const overrides = new Map();
  readPart(types, (r, text, lt, gt, name, closing) => {
    if (name !== 'Override' || closing) return;
    const a = attributes(text, lt, gt);
    if (a.PartName && a.ContentType) overrides.set(a.ContentType.replace(/.*\./, ''), a.PartName);
  });
  for (const [kind, part] of [['main+xml', '/xl/workbook.xml'], ['sharedStrings+xml', '/xl/sharedStrings.xml'], ['styles+xml', '/xl/styles.xml']]) {
    const named = [...overrides].filter(([k]) => k === kind).map(([, p]) => p);
    if (named.some((p) => p !== part)) throw new Unsupported(`a ${kind} part elsewhere`);
  }
  const sheets = sheetsOf(byName);
  const strings = sharedStrings(byName.get('xl/sharedStrings.xml'));
  const dates = cellFormats(byName.get('xl/styles.xml'));
  return { sheets, strings, dates };
}

// Every cell of one sheet of an opened package, as sheetSteps gives them, without pausing.
function readSheet(book, sheet, cell) {
  if (sheet.chart) return;
  for (const _ of sheetSteps(sheet.entry, book.strings, book.dates, cell, sheet.name)) { /* eslint-disable-line no-unused-vars */ }
}

// Streams the workbook's sheets in order: `visit.begin(name)`, then `visit.cell(...)` per cell
// holding a value, then `visit.end()`, which returns true to read no further sheet.
function streamXlsx(bytes, visit) {
  const book = openXlsx(bytes);
  for (const sheet of book.sheets) {
    visit.begin(sheet.name);
    readSheet(book, sheet, visit.cell);
    if (visit.end()) return;
  }
}

module.exports = { streamXlsx, openXlsx, readSheet, sheetSteps, Unsupported, isDateFormat, TagReader, inflate, attributes, utf8 };
