'use strict';
// A cell read as a number the way a person reads it: "$1,234.56", "(1,234)", "12.5%", " 1 200 ",
// "-€3", "US$ 5", "1.79769e+308". Formatting is taken off (a currency sign before or after the
// figure, thousands separators grouping by threes, a percent sign, brackets for a negative
// amount, blanks around any of them) and what remains must be one figure; anything else is not a
// number ("555 1234" and "12-05" are not). A column is read with one decimal mark, the one under
// which more of its cells are numbers: "1,5" and "1.234,56" make a column of decimal commas, in
// which "1,200" reads 1.2; anywhere else "1,200" reads 1200. A column is a number column when most
// of the cells that hold a value are numbers: a cell that spells a missing value ("n/a", "NULL",
// "-", "<NA>", see MISSING_SPELLINGS) holds none and does not take part, whatever share of the
// column such cells are; the other cells of a number column that are no number ("unknown" among
// figures) are missing values too, whatever they say. The inspection, the training and the prediction
// all read cells here, so a column reads the same on each road.

// Longer than any figure a person writes (the largest double, signed and grouped, fits).
const MAX_NUMBER_CHARS = 64;
const PLAIN = /^[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?$/;
const DIGITS = /^[-+]?\d+$/;
const CODE_DIGITS = /^\d+$/;
// How tables and exports spell a missing value (compared trimmed and with case aside).
const MISSING_SPELLINGS = new Set([
  'na', 'n/a', 'n.a.', 'n.a', 'n/d', 'nan', 'null', '<null>', '(null)', '#null!', 'none', 'nil', '<na>', '#n/a', '#na',
  '-', '--', '---', '.', '?', '??', '\u2013', '\u2014', 'missing', 'unknown', 'not recorded', 'not available',
  '(blank)', 'blank', 'empty', 'undefined',
]);

// Whether the cell `text` spells a missing value (an empty cell does too).
function isMissingSpelling(text) {
  const s = String(text);
  return s.length <= 32 && (s.trim() === '' || MISSING_SPELLINGS.has(s.trim().toLowerCase()));
}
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

// The cells of one column counted as they read, to decide its decimal mark and whether it is a
// number column.
class NumberTally {
  constructor() {
    this.filled = 0;
    // Cells of digits alone, those of them with a leading zero, and their shortest and longest.
    this.digits = 0;
    this.leadingZeros = 0;
    this.widths = [Infinity, 0];
    this.point = 0;
    this.comma = 0;
    // Set for the whole table by settle().
    this.decimalComma = false;
    // The smallest and largest number read each way.
    this.range = { point: [Infinity, -Infinity], comma: [Infinity, -Infinity] };
  }

  // `text`: one cell, standing `times` times over (a row a sheet repeats); an empty one, or one
  // that spells a missing value, counts for nothing.
  add(text, times = 1) {
    const raw = String(text);
    // A cell far longer than any figure is not one, and is not read through.
    const s = raw.length > 4 * MAX_NUMBER_CHARS ? 'x' : raw.trim();
    if (isMissingSpelling(s)) return;
    this.filled += times;
    if (CODE_DIGITS.test(s)) {
      this.digits += times;
      if (s.length > 1 && s[0] === '0') this.leadingZeros += times;
      this.widths[0] = Math.min(this.widths[0], s.length);
      this.widths[1] = Math.max(this.widths[1], s.length);
    }
    const x = readNumber(s, false);
    // A figure without a point or a comma reads the same with either mark.
    const y = DIGITS.test(s) ? x : readNumber(s, true);
    if (Number.isFinite(x)) this.point += times;
    if (Number.isFinite(y)) this.comma += times;
    this.widen(this.range.point, x);
    this.widen(this.range.comma, y);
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
    for (const t of tallies) if (t.numeric && t.comma !== t.point) votes += t.comma > t.point ? 1 : -1;
    for (const t of tallies) t.decimalComma = t.comma > t.point || (t.comma === t.point && votes > 0);
    return tallies;
  }

  get numbers() {
    return Math.max(this.point, this.comma);
  }

  // Whether the column holds codes written in digits (store numbers, postal codes, account
  // numbers) rather than amounts: every cell that holds a value is digits alone, and some are
  // written with a leading zero, which no amount is ("code"); or all of them are written at one
  // width of at least two digits, which amounts seldom are and codes usually are ("both": it may
  // be either, and is read both ways). Null otherwise.
  get code() {
    if (this.filled === 0 || this.digits !== this.filled) return null;
    if (this.leadingZeros > 0) return 'code';
    return this.widths[0] === this.widths[1] && this.widths[0] >= 2 ? 'both' : null;
  }

  // Most of the cells that hold a value are numbers.
  get numeric() {
    return this.numbers > 0 && this.numbers * 2 > this.filled;
  }
}

module.exports = { readNumber, NumberTally, isMissingSpelling, MAX_NUMBER_CHARS };
