'use strict';
// Reads the cells of an OpenDocument spreadsheet (ods) as its content.xml inflates, one cell at a
// time, without holding the part or a tree of it. Cells come out as the application reads them:
// numbers from their stored value, booleans, dates and times as their stored ISO text, texts from
// their paragraphs (spaces, tabs and line breaks written as markup, spans, annotations left out),
// the error a failed formula shows. Repeated rows and cells cost their count in arithmetic: an
// empty run moves the column or row on, a run that holds a value is measured by its ends, and a
// repeated row is read once and handed on as many times as it repeats.
const { entries, Refusal, LIMITS } = require('./workbook-scan.js');
const { TagReader, inflate, attributes, utf8, Unsupported } = require('./xlsx-stream.js');

function refusal(why) {
  return new Refusal(`The dropped workbook could not be opened: ${why}`);
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
// Markup text (latin1 as scanned) as the XML parser gives it: UTF-8 decoded, line ends as line
// feeds, entities and character references replaced.
function xmlText(raw, attribute = false) {
  let s = utf8(raw);
  if (s.indexOf('\r') >= 0) s = s.replace(/\r\n?/g, '\n');
  if (attribute && /[\t\n]/.test(s)) s = s.replace(/[\t\n]/g, ' ');
  if (s.indexOf('&') < 0) return s;
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[A-Za-z]+);/g, (whole, e) => {
    if (e[0] !== '#') return ENTITIES[e] ?? whole;
    const cp = e[1] === 'x' ? Number.parseInt(e.slice(2), 16) : Number.parseInt(e.slice(1), 10);
    return cp <= 0x10ffff ? String.fromCodePoint(cp) : whole;
  });
}

// A count of repeats: plain digits, at least one; anything else counts once.
function repeatOf(value) {
  if (value === undefined || !/^\d{1,20}$/.test(value)) return 1;
  const n = BigInt(value);
  if (n === 0n || n > 0xffffffffffffffffn) return 1;
  return Number(n);
}

// A stored number as the application parses it: the whole text, no sign but '-', finite.
const NUMBER = /^-?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?$/;
const NOT_FINITE = /^-?(?:inf(?:inity)?|nan(?:\([0-9A-Za-z_]*\))?)$/i;
function storedNumber(text) {
  if (NOT_FINITE.test(text)) return { value: null };
  if (!NUMBER.test(text)) return null;
  const n = Number(text);
  if (!Number.isFinite(n)) return null;
  // A value too small for a double is no number either, as for the application's parser.
  if (Math.abs(n) < 2.2250738585072014e-308 && /[1-9]/.test(text.replace(/[eE].*$/, ''))) return null;
  return { value: n };
}

const ERRORS = new Set(['#DIV/0!', '#N/A', '#NAME?', '#NULL!', '#NUM!', '#REF!', '#VALUE!']);

const BLANK = /^[ \t\r\n]*$/;

// The text of a cell's paragraphs from the cell's inner markup, joined by line feeds: inside a
// paragraph its characters, spaces (text:s), tabs and line breaks, through any nesting of
// spans, annotations left out; a run of white space alone counts only as its element's single
// child, as the application's parser keeps it.
function cellText(markup) {
  let out = '';
  let paragraphs = 0;
  let depth = 0; // below the cell
  const open = []; // per open element of the paragraph: whether it has a child node yet
  let pDepth = 0; // the paragraph's depth; 0 when none is open
  let skip = 0; // the depth of an element whose inside is not text
  let run = '';
  const endRun = (closing) => {
    if (run === '') return;
    if (!BLANK.test(run) || (closing && !open[open.length - 1])) {
      out += run;
      open[open.length - 1] = true;
    }
    run = '';
  };
  const check = () => {
    if (Buffer.byteLength(out) > LIMITS.valueBytes) {
      throw refusal(`a cell in content.xml holds more than ${LIMITS.valueBytes} bytes, the most one workbook value may hold`);
    }
  };
  let at = 0;
  while (at < markup.length) {
    const lt = markup.indexOf('<', at);
    const textEnd = lt < 0 ? markup.length : lt;
    if (textEnd > at && pDepth && !skip) run += xmlText(markup.slice(at, textEnd));
    if (lt < 0) break;
    if (markup.startsWith('<!--', lt) || markup.startsWith('<?', lt)) {
      const close = markup.startsWith('<!--', lt) ? '-->' : '?>';
      const end = markup.indexOf(close, lt + 2);
      at = end < 0 ? markup.length : end + close.length;
      if (pDepth && !skip) endRun(false);
      continue;
    }
    if (markup.startsWith('<![CDATA[', lt)) {
      const end = markup.indexOf(']]>', lt + 9);
      const data = markup.slice(lt + 9, end < 0 ? markup.length : end);
      at = end < 0 ? markup.length : end + 3;
      if (pDepth && !skip) {
        endRun(false);
        out += utf8(data);
        open[open.length - 1] = true;
        check();
      }
      continue;
    }
    let gt = lt + 1;
    for (let quote = 0; gt < markup.length; gt += 1) {
      const c = markup.charCodeAt(gt);
      if (quote) {
        if (c === quote) quote = 0;
      } else if (c === 34 || c === 39) quote = c;
      else if (c === 62) break;
    }
    at = gt + 1;
    const closing = markup.charCodeAt(lt + 1) === 47;
    const selfClosing = !closing && markup.charCodeAt(gt - 1) === 47;
    let nameEnd = closing ? lt + 2 : lt + 1;
    while (nameEnd < gt && !/[\s/>]/.test(markup[nameEnd])) nameEnd += 1;
    let name = markup.slice(closing ? lt + 2 : lt + 1, nameEnd);
    name = name.slice(name.indexOf(':') + 1);
    if (closing) {
      if (skip) {
        if (depth === skip) skip = 0;
      } else if (pDepth) {
        endRun(true);
        open.pop();
        if (depth === pDepth) pDepth = 0;
        check();
      }
      depth -= 1;
      continue;
    }
    depth += 1;
    if (!skip) {
      if (!pDepth) {
        if (depth === 1 && name === 'p') {
          if (paragraphs > 0) out += '\n';
          paragraphs += 1;
          pDepth = depth;
          open.push(false);
        }
      } else {
        endRun(false);
        open[open.length - 1] = true;
        if (name === 's') {
          const c = /\bc\s*=\s*(?:"([^"]*)"|'([^']*)')/.exec(markup.slice(nameEnd, gt));
          out += ' '.repeat(Math.min(repeatOf(c ? c[1] ?? c[2] : undefined), 1024));
          skip = depth;
        } else if (name === 'tab') {
          out += '\t';
          skip = depth;
        } else if (name === 'line-break') {
          out += '\n';
          skip = depth;
        } else if (name === 'annotation') {
          skip = depth;
        } else open.push(false);
        check();
      }
    }
    if (selfClosing) {
      // As if its end tag followed at once.
      if (skip) {
        if (depth === skip) skip = 0;
      } else if (pDepth) {
        open.pop();
        if (depth === pDepth) pDepth = 0;
      }
      depth -= 1;
    }
  }
  return out;
}

// One cell's value as the application gives it (null: none), from its attributes and, only when
// they do not settle it, its paragraphs.
function cellValue(a, markup) {
  const type = a['value-type'] !== undefined ? xmlText(a['value-type'], true) : '';
  const text = () => (markup === null ? '' : cellText(markup));
  const nonEmpty = (s) => (s === '' ? null : s);
  if (type === '') {
    const shown = text();
    return ERRORS.has(shown) ? shown : null;
  }
  if (type === 'float' || type === 'percentage' || type === 'currency') {
    const n = storedNumber(a.value !== undefined ? xmlText(a.value, true) : '');
    return n === null ? nonEmpty(text()) : n.value;
  }
  if (type === 'boolean') {
    const b = a['boolean-value'] !== undefined ? xmlText(a['boolean-value'], true) : '';
    return b === 'true' || b === '1';
  }
  if (type === 'date' || type === 'time') {
    const v = a[type === 'date' ? 'date-value' : 'time-value'];
    return nonEmpty(v === undefined ? '' : xmlText(v, true));
  }
  if (a['string-value'] !== undefined) return nonEmpty(xmlText(a['string-value'], true));
  return nonEmpty(text());
}

const ROW_CONTAINERS = new Set(['table-header-rows', 'table-row-group', 'table-rows']);

// Walks content.xml's tables: `visit.table(name)` at each table (it answers 'now' to stop the walk
// before the table, 'after' to stop it once the table ends),
// `visit.cell(row, col, rows, cols, value)` for each run of cells holding one value, and
// `visit.rowEnd(row, rows, any)` after each row. Rows may sit inside header-row, row-group and rows
// containers at any depth; other elements are not looked into. Pauses (yields) after each piece of
// markup.
function* tableSteps(entry, visit) {
  let depth = 0;
  let root = false;
  let inBody = false;
  let seenBody = false;
  let inSheet = false;
  let seenSheet = false;
  let reach = 0; // the depth of the table or row container rows are looked for in; 0: none
  let rowDepth = 0;
  let cell = null; // the open cell: its attributes, repeat and depth
  let row = 0;
  let rows = 1;
  let col = 0;
  let any = false;
  let stopAfter = false;
  let stopped = false;
  const finishCell = (markup) => {
    const value = cellValue(cell.attrs, markup);
    if (value !== null) {
      any = true;
      visit.cell(row, col, rows, cell.cols, value);
    }
    col += cell.cols;
    cell = null;
  };
  const onTag = (r, text, lt, gt, name, closing, selfClosing) => {
    if (closing) {
      if (cell && depth > cell.depth) {
        depth -= 1;
        return;
      }
      if (cell && depth === cell.depth) finishCell(r.held(text, lt));
      else if (rowDepth && depth === rowDepth) {
        rowDepth = 0;
        visit.rowEnd(row, rows, any);
        row += rows;
      } else if (reach && depth === reach) {
        if (depth === 4) {
          reach = 0;
          if (stopAfter) {
            r.stop = true;
            stopped = true;
          }
        } else reach = depth - 1;
      } else if (depth === 3 && name === 'spreadsheet') inSheet = false;
      else if (depth === 2 && name === 'body') inBody = false;
      depth -= 1;
      return;
    }
    depth += 1;
    if (cell) {
      if (selfClosing) depth -= 1;
      return;
    }
    if (depth === 1) root = name === 'document-content';
    else if (depth === 2 && root && !seenBody && name === 'body') {
      inBody = true;
      seenBody = true;
    } else if (depth === 3 && inBody && !seenSheet && name === 'spreadsheet') {
      inSheet = true;
      seenSheet = true;
    } else if (depth === 4 && inSheet && name === 'table') {
      const a = attributes(text, lt, gt);
      const answer = visit.table(a.name === undefined ? '' : xmlText(a.name, true));
      if (answer === 'now') {
        r.stop = true;
        stopped = true;
        return;
      }
      stopAfter = answer === 'after';
      reach = selfClosing ? 0 : 4;
      row = 0;
      if (selfClosing && stopAfter) r.stop = true;
    } else if (rowDepth) {
      if (depth === rowDepth + 1 && (name === 'table-cell' || name === 'covered-table-cell')) {
        const attrs = attributes(text, lt, gt);
        cell = { attrs, cols: repeatOf(attrs['number-columns-repeated']), depth };
        if (selfClosing) {
          finishCell(null);
        } else r.hold(gt + 1);
      }
    } else if (reach && depth === reach + 1) {
      if (ROW_CONTAINERS.has(name) && !selfClosing) reach = depth;
      if (name === 'table-row') {
        rows = repeatOf(attributes(text, lt, gt)['number-rows-repeated']);
        col = 0;
        any = false;
        if (selfClosing) row += rows;
        else rowDepth = depth;
      }
    }
    if (selfClosing) depth -= 1;
  };
  const reader = new TagReader(entry.name, onTag, { markup: true });
  try {
    for (const chunk of inflate(entry)) {
      reader.feed(chunk);
      if (reader.stop) break;
      yield;
    }
  } catch (err) {
    if (err instanceof Unsupported) throw refusal(`content.xml could not be read: ${err.message}`);
    throw err;
  }
  if (!seenSheet && !stopped) throw refusal('content.xml holds no spreadsheet');
}

// The first table that holds a value, measured in one streamed pass: its place among the tables,
// name, used range, the cells of its top row, how many rows hold a value (a repeated row once for
// each repeat) and what its cells expand into (`expanded`, a value once for each place it fills),
// for the caller to weigh once the range is known to fit; null when no table holds one.
function openOds(bytes) {
  const entry = entries(bytes).find((e) => e.name === 'content.xml');
  if (!entry) throw refusal('the archive has no content.xml');
  let index = -1;
  let current = null;
  let used = null;
  const steps = tableSteps(entry, {
    table: (name) => {
      if (current && current.bottom >= 0) {
        used = current;
        return 'now';
      }
      index += 1;
      current = { index, name, top: Infinity, bottom: -1, left: Infinity, right: -1, rows: 0, topCells: [], expanded: 0 };
      return undefined;
    },
    cell: (row, col, rows, cols, value) => {
      current.expanded += Math.max(typeof value === 'string' ? Buffer.byteLength(value) : 8, 8) * rows * cols;
      if (current.top === Infinity) current.top = row;
      if (row === current.top) current.topCells.push([col, cols, value]);
      current.bottom = Math.max(current.bottom, row + rows - 1);
      current.left = Math.min(current.left, col);
      current.right = Math.max(current.right, col + cols - 1);
    },
    rowEnd: (row, rows, any) => {
      if (any) current.rows += rows;
    },
  });
  for (const _ of steps) { /* eslint-disable-line no-unused-vars */ }
  if (!used && current && current.bottom >= 0) used = current;
  return { entry, used };
}

// The rows of the table `used` that hold a value, from `from` rows below its top on, each spread
// over the used columns; a repeated row comes once for each repeat.
function* odsRows(entry, used, from) {
  const width = used.right - used.left + 1;
  const ready = [];
  let row = null;
  let index = -1;
  let here = false;
  const steps = tableSteps(entry, {
    table: () => {
      index += 1;
      here = index === used.index;
      return here ? 'after' : undefined;
    },
    cell: (r, col, rows, cols, value) => {
      if (!here) return;
      if (!row) row = new Array(width).fill(null);
      for (let c = col; c < col + cols; c += 1) row[c - used.left] = value;
    },
    rowEnd: (r, rows, any) => {
      if (!here || !any) return;
      // A repeated row waits as itself and its count, handed on once for each repeat.
      const skipped = Math.max(0, used.top + from - r);
      if (skipped < rows) ready.push([row, rows - skipped]);
      row = null;
    },
  });
  function* hand() {
    for (let i = 0; i < ready.length; i += 1) {
      const [cells, times] = ready[i];
      for (let k = 0; k < times; k += 1) yield k + 1 < times ? cells.slice() : cells;
    }
    ready.length = 0;
  }
  for (const _ of steps) yield* hand(); // eslint-disable-line no-unused-vars
  yield* hand();
}

module.exports = { openOds, odsRows, cellText, cellValue, storedNumber };
