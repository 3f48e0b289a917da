'use strict';
// A cell read as a number the way a person reads it: "$1,234.56", "(1,234)", "12.5%", " 1 200 ",
// "-€3", "US$ 5", "1.79769e+308". Formatting is taken off (a currency sign before or after the
// figure, thousands separators grouping by threes, a percent sign, brackets for a negative
// amount, blanks around any of them) and what remains must be one figure; anything else is not a
// number ("555 1234" and "12-05" are not). A column is read with one decimal mark, the one under
// which more of its cells are numbers: "1,5" and "1.234,56" make a column of decimal commas, in
// which "1,200" reads 1.2; anywhere else "1,200" reads 1200.
//
// What a column's cells allow it to be read as is decided by how they stand in it, never by one
// cell nor by a list of spellings. A text that is no number and that many cells hold alike
// ("k.A.", "<LOD", "n/a", "-": see MARKER_CELLS) is a marker, as an export or a lab writes one
// for a value it has not: markers take no part in whether the column is a number column, whatever
// their share; a column most of whose other filled cells are numbers is, and its cells that are
// no number ("unknown" among figures) are missing values there. Digits read as codes too (store
// numbers, postal codes, padded ledger figures) where a share of them start with a zero or
// nearly all are written at one width; one "0NN" among 3,000 quantities is no code, and one "HQ"
// among codes takes nothing from them. The inspection, the training and the prediction all read
// cells here, so a column reads the same on each road.

// Longer than any figure a person writes (the largest double, signed and grouped, fits).
const MAX_NUMBER_CHARS = 64;
const PLAIN = /^[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/;
const DIGITS = /^[-+]?\d+$/;
const CODE_DIGITS = /^\d+$/;
// A text that is no number stands as a marker when at least this many cells of its column hold it
// exactly, and it is short: a word a few rows repeat, not a row's own note.
const MARKER_CELLS = 3;
const MAX_MARKER_CHARS = 32;
// The markers of a column that are counted one by one: a column holds no more than this many.
const MAX_COUNTED_TEXTS = 1000;
// A text that is no number is counted by its hashes (no text kept) until MARKER_CELLS cells hold
// it, in a table of this many entries that starts again empty when half full: a column of words
// makes no garbage of its one-off texts, and a marker is counted wherever its first cell stands.
const FEW_SLOTS = 1024;
// A column is a number column only when at least this share of its filled cells are numbers: a
// few figures among words make no number column of them.
const MIN_NUMBER_SHARE = 0.01;
// A column of digits reads as codes too when this share of its digit cells (and MIN_CODE_CELLS
// of them at least) start with a zero, or ONE_WIDTH_SHARE of them are written at one width of
// two digits or more.
const LEADING_ZERO_SHARE = 0.02;
const MIN_CODE_CELLS = 5;
const ONE_WIDTH_SHARE = 0.95;

// A currency sign (with up to three capitals before it: "US$", "R$"), the figure, or the figure
// and a currency sign; blanks between them.
const CURRENCY = /^([A-Z]{0,3}\p{Sc})?[\s\u00a0\u2009\u202f]*(.*?)[\s\u00a0\u2009\u202f]*(\p{Sc})?$/u;
// Digits, or digits grouped by threes from a first group that is not zero, with one separator
// throughout (a comma, an apostrophe or a blank beside a decimal point; a point, an apostrophe or
// a blank beside a decimal comma; Indian grouping by twos before the last three), a decimal part,
// an exponent.
const EXPONENT = '(?:[eE][-+]?\\d+)?';
const POINT_FIGURE = new RegExp(`^(?:\\d+|[1-9]\\d{0,2}([,' \\u00a0\\u2009\\u202f])\\d{3}(?:\\1\\d{3})*|[1-9]\\d?(?:,\\d{2})+,\\d{3})(?:\\.\\d*)?${EXPONENT}$|^\\.\\d+${EXPONENT}$`);
const COMMA_FIGURE = new RegExp(`^(?:\\d+|[1-9]\\d{0,2}([.' \\u00a0\\u2009\\u202f])\\d{3}(?:\\1\\d{3})*)(?:,\\d*)?${EXPONENT}$|^,\\d+${EXPONENT}$`);
const POINT_GROUPING = /[,' \u00a0\u2009\u202f]/g;
const COMMA_GROUPING = /[.' \u00a0\u2009\u202f]/g;

function finite(x) {
  return Number.isFinite(x) ? x : NaN;
}

// The cell `value` as a finite number, or NaN (a figure too large for a double included).
// `comma`: the column's decimal mark is a comma.
function readNumber(value, comma = false) {
  let s = typeof value === 'string' ? value : String(value ?? '');
  if (s.length > 4 * MAX_NUMBER_CHARS) return NaN;
  s = s.trim();
  if (s === '' || s.length > MAX_NUMBER_CHARS) return NaN;
  // Most cells are plain figures already.
  if (!comma && PLAIN.test(s)) return finite(Number(s));
  let negative = false;
  // A sign, a blank after it allowed ("- 5"); before or after a currency sign ("-$5", "$-5").
  const unsigned = (text) => {
    const c = text[0];
    if (c !== '-' && c !== '+' && c !== '\u2212') return text;
    if (c !== '+') negative = !negative;
    return text.slice(1).trimStart();
  };
  if (s.startsWith('(') && s.endsWith(')')) {
    negative = true;
    s = s.slice(1, -1).trim();
  }
  let percent = false;
  if (s.endsWith('%')) {
    percent = true;
    s = s.slice(0, -1).trimEnd();
  }
  s = unsigned(s);
  const m = CURRENCY.exec(s);
  if (!m || (m[1] && m[3]) || ((m[1] || m[3]) && percent)) return NaN;
  s = m[1] ? unsigned(m[2]) : m[2];
  if (!(comma ? COMMA_FIGURE : POINT_FIGURE).test(s)) return NaN;
  const figure = comma ? s.replace(COMMA_GROUPING, '').replace(',', '.') : s.replace(POINT_GROUPING, '');
  const x = Number(figure) / (percent ? 100 : 1);
  return finite(negative ? -x : x);
}

// A text's two 32-bit hashes, the second never 0 (which marks an empty slot in a table of them):
// two different texts are taken for one with odds of about one in 2^63 per pair.
function textHashes(text) {
  let a = 0x811c9dc5;
  let b = 0x9747b28c;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x5bd1e995);
    b ^= b >>> 15;
  }
  a ^= a >>> 16;
  a = Math.imul(a, 0x85ebca6b);
  a ^= a >>> 13;
  return [a, b | 1];
}

// How many cells hold each text not yet counted as a marker, by its hashes, in an open-addressed
// table of FEW_SLOTS entries.
class FewCounts {
  constructor() {
    this.slots = new Int32Array(3 * FEW_SLOTS);
    this.size = 0;
  }

  // The cells that hold `s` with these `times` more.
  add(s, times) {
    const [a, b] = textHashes(s);
    const slots = this.slots;
    for (let i = a & (FEW_SLOTS - 1); ; i = (i + 1) & (FEW_SLOTS - 1)) {
      const at = 3 * i;
      if (slots[at + 1] === 0) {
        if (2 * this.size >= FEW_SLOTS) {
          slots.fill(0);
          this.size = 0;
          return this.add(s, times);
        }
        slots[at] = a;
        slots[at + 1] = b;
        slots[at + 2] = Math.min(times, MARKER_CELLS);
        this.size += 1;
        return times;
      }
      if (slots[at] === a && slots[at + 1] === b) {
        const cells = slots[at + 2] + times;
        slots[at + 2] = Math.min(cells, MARKER_CELLS);
        return cells;
      }
    }
  }
}

// The cells of one column counted as they read, to decide its decimal mark and how it may be read.
class NumberTally {
  constructor() {
    this.filled = 0;
    // Cells of digits alone, those of them with a leading zero, and how many are of each width.
    this.digits = 0;
    this.leadingZeros = 0;
    this.widths = new Map();
    this.point = 0;
    this.comma = 0;
    // Per decimal mark: each short text that is no number under it and that MARKER_CELLS cells
    // hold at least, with the cells that hold it; and the texts fewer cells hold so far (FewCounts,
    // made when the first comes).
    this.texts = { point: new Map(), comma: new Map() };
    this.few = { point: null, comma: null };
    // Set for the whole table by settle().
    this.decimalComma = false;
    // The smallest and largest number read each way.
    this.range = { point: [Infinity, -Infinity], comma: [Infinity, -Infinity] };
  }

  // `text`: one cell, standing `times` times over (a row a sheet repeats); an empty one counts for
  // nothing.
  add(text, times = 1) {
    const raw = String(text);
    // A cell far longer than any figure is not one, and is not read through.
    const long = raw.length > 4 * MAX_NUMBER_CHARS;
    const s = long ? '' : raw.trim();
    if (!long && s === '') return;
    this.filled += times;
    if (long) return;
    if (CODE_DIGITS.test(s)) {
      this.digits += times;
      if (s.length > 1 && s[0] === '0') this.leadingZeros += times;
      this.widths.set(s.length, (this.widths.get(s.length) || 0) + times);
    }
    const x = readNumber(s, false);
    // A figure without a point or a comma reads the same with either mark.
    const y = DIGITS.test(s) ? x : readNumber(s, true);
    if (Number.isFinite(x)) this.point += times;
    else this.count('point', s, times);
    if (Number.isFinite(y)) this.comma += times;
    else this.count('comma', s, times);
    this.widen(this.range.point, x);
    this.widen(this.range.comma, y);
  }

  count(mark, s, times) {
    const texts = this.texts[mark];
    if (s.length > MAX_MARKER_CHARS) return;
    const n = texts.get(s);
    if (n !== undefined) {
      texts.set(s, n + times);
      return;
    }
    if (texts.size >= MAX_COUNTED_TEXTS) return;
    this.few[mark] ??= new FewCounts();
    const cells = this.few[mark].add(s, times);
    if (cells >= MARKER_CELLS) texts.set(s, cells);
  }

  widen(range, x) {
    if (x < range[0]) range[0] = x;
    if (x > range[1]) range[1] = x;
  }

  // The smallest and largest number of the column, read with its decimal mark.
  get bounds() {
    return this.decimalComma ? this.range.comma : this.range.point;
  }

  // Decides the decimal mark of each column of a table: the one under which more of its cells are
  // numbers; a column that reads as many either way ("1.449", "-499") takes the mark that most of
  // the table's number columns decided on, as a person reading the table would.
  static settle(tallies) {
    let votes = 0;
    for (const t of tallies) if (t.comma !== t.point && t.numericWith(t.comma > t.point)) votes += t.comma > t.point ? 1 : -1;
    for (const t of tallies) t.decimalComma = t.comma > t.point || (t.comma === t.point && votes > 0);
    return tallies;
  }

  get numbers() {
    return Math.max(this.point, this.comma);
  }

  // The markers of the column read with its decimal mark: each text that is no number and that
  // MARKER_CELLS or more of its cells hold, with how many hold it.
  get markers() {
    return this.markersWith(this.decimalComma);
  }

  markersWith(comma) {
    return [...(comma ? this.texts.comma : this.texts.point)].filter(([, n]) => n >= MARKER_CELLS);
  }

  // Whether the column, read with a decimal comma or not, is a number column: numbers are at least
  // MIN_NUMBER_SHARE of its filled cells and most of those that are no marker.
  numericWith(comma) {
    const numbers = comma ? this.comma : this.point;
    const markerCells = this.markersWith(comma).reduce((sum, [, n]) => sum + n, 0);
    return numbers > 0 && numbers >= MIN_NUMBER_SHARE * this.filled && numbers * 2 > this.filled - markerCells;
  }

  get numeric() {
    return this.numericWith(this.decimalComma);
  }

  // Whether the column's digits read as codes too (store numbers, postal codes, account numbers,
  // padded figures): most of its filled cells that are no marker are digits alone, and a share of
  // them are written with a leading zero, which no amount is, or nearly all at one width of at
  // least two digits, which amounts seldom are and codes usually are. Such a column is read both
  // ways: as its numbers and as its codes.
  get code() {
    const markerCells = this.markers.reduce((sum, [, n]) => sum + n, 0);
    if (this.digits === 0 || this.digits * 2 <= this.filled - markerCells) return false;
    if (this.zeroCodes) return true;
    let most = 0;
    let width = 0;
    for (const [w, n] of this.widths) {
      if (n > most) {
        most = n;
        width = w;
      }
    }
    return width >= 2 && most >= ONE_WIDTH_SHARE * this.digits;
  }

  // A share of the digit cells start with a zero: the column's digits are codes first.
  get zeroCodes() {
    return this.leadingZeros >= Math.max(MIN_CODE_CELLS, LEADING_ZERO_SHARE * this.digits);
  }
}

module.exports = { readNumber, NumberTally, textHashes, MAX_NUMBER_CHARS, MARKER_CELLS };
