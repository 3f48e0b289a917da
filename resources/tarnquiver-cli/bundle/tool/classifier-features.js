'use strict';
// What the local classifier sees of one prepared example: its input columns, kept apart from
// preparation to prediction. A prepared example carries `inputs`, one value per input column in
// the mapping's order, so no value is ever recovered by splitting a joined text again (a cell
// holding "amount: 3" stays inside its own column). Each column is treated by what its training
// values hold: numbers, short values that repeat (categories, one indicator per value), and the
// rest is text with features of its own: read from at most MAX_COLUMN_CHARS of that column, named
// by the column's place and normalised on their own, so that neither the order of the columns nor
// the length of one of them hides another. A column is a number column when most of its training
// cells that hold something read as numbers (see cell-numbers.js: formatting taken off), and its
// other cells are missing values, in training and in prediction alike. A number column gives its
// value standardised with the training split's mean and spread, the indicator of the training
// quantile bin it falls in where the label follows the bins and not a straight line, and, when
// the training split had missing values in it that tell the label, an indicator of a missing
// value. Every finite value is a value: a missing one is an empty cell, a missing spelling, a
// word or a marker figure that many rows hold alike far outside the column (see MARKER_ROWS).
// A value far outside the column's body (a fraud amount two hundred times the usual, an
// export's overflow such as 1.79769e+308, a sentinel such as -999) takes no part in the column's
// statistics and reads as the training value nearest to it within the body and within ten
// spreads of the mean (where every value further out is drawn in to as well), plus a part that
// grows with how far out it lies (up to one spread), so no one cell sets the column's scale
// and the largest values still order above the rest; a column whose training values went beyond
// its body also gives an indicator of such a value, with which the model can tell a sentinel from
// a large amount. Every statistic is summed so that it stays finite. A
// table without text (numbers and categories) is fitted to convergence with L-BFGS, which small
// problems of few features need; text uses the SGD fit. Beside text, a number column that is
// never negative and heavily skewed (sizes, amounts) gives the standardised logarithm of 1 + its
// value instead: a few values far out would otherwise give the few rows that hold them logits far
// beyond the rest. A table without text reads its numbers as they are, as a standard logistic
// regression does, except a column of that kind whose values also span orders of magnitude (see
// LOG_ORDERS): there the order of magnitude is what a value tells, and read as they are, all but
// the largest few sit in one corner of the scale.

const { readNumber, NumberTally } = require('./cell-numbers.js');
// How far beyond its quartiles a number column's body reaches, in widths of the range between
// them: a normal column's body is about fourteen spreads either side of its mean, and on the scale
// of log(1 + value / its median), where a log-normal column is normal, about nine. Measured
// errors and sizes run that far (a standard error eight times its median); a sentinel or an
// export's overflow lies orders of magnitude beyond, and is drawn in to the body's edge.
const FENCE = 10;
const LOG_FENCE = 6;
// How many spreads beyond its training range a value far beyond it reads as (see beyond).
const BEYOND_SPREADS = 1;
// No value reads further than this many spreads from its column's mean (before the part that
// orders values beyond, see beyond): one row of a value that far would otherwise weigh on the
// fit as much as hundreds of rows of the column's body. Measured columns of a skewed kind (the
// standard error of a cell's area or concavity) hold honest values nine to twelve spreads out,
// and drawn in to four they cost a data set of cell measurements a held-out row that a plain
// logistic regression answered right.
const CLIP_SPREADS = 10;
// A figure far outside a column's body that this many training rows or more hold alike is a
// marker an export writes for no value (-999, 9999, an overflow), not a measurement: measured
// extremes (a fraud amount, a size) differ from one another. Such a figure is a missing value,
// as a missing spelling is (at the mean, with the column's missing-value indicator where missing
// values go with some labels). At most MAX_MARKERS of them, the most repeated.
const MARKER_ROWS = 3;
const MAX_MARKERS = 8;
// The training rows that decide whether a number column keeps its bins.
const BIN_TEST_ROWS = 20000;
// No standardised value goes beyond this many spreads from the mean (a training value is at most
// the square root of the rows away).
const Z_LIMIT = 1e6;
// A number column beside text is read on a log scale when its training values are never negative
// and their skewness passes this (a log-normal spread of sizes or amounts is 4 or more).
const LOG_SKEWNESS = 3;
// ... and, in a table without text, when they also span this many orders of magnitude (the 98th
// percentile over the lowest positive of the 2nd, 10th, 25th and 50th): sizes of files or firms
// do; amounts of one kind of purchase, counts and pixel intensities of a few units do not.
const LOG_ORDERS = 3;
// At most this many quantile bins per number column (fewer when it holds fewer distinct values).
const MAX_BINS = 10;
// What the text features read of one column's value.
const MAX_COLUMN_CHARS = 2000;
// A column is a category when its training values repeat (at most half as many distinct values
// as filled rows, and no more than this many) and are short (this many characters on average).
const MAX_CATEGORY_VALUES = 1000;
const MAX_CATEGORY_CHARS = 40;

class InputError extends Error {}

// Long work over many rows is written as a generator that yields every TURN_ROWS rows or so:
// run at once, or in turns that let a cancel through between them (a signal is only seen
// between turns of the event loop).
const TURN_ROWS = 4096;

function atOnce(steps) {
  for (;;) {
    const { value, done } = steps.next();
    if (done) return value;
  }
}

async function inTurns(steps, checkpoint) {
  for (;;) {
    const { value, done } = steps.next();
    if (done) return value;
    await checkpoint();
  }
}

// `fn` of each item of `list`, in turns of TURN_ITEMS: an item may be a long text to read.
const TURN_ITEMS = 256;
async function mapInTurns(list, fn, checkpoint) {
  const out = new Array(list.length);
  for (let i = 0; i < list.length; i += 1) {
    if (i % TURN_ITEMS === TURN_ITEMS - 1) await checkpoint();
    out[i] = fn(list[i], i);
  }
  return out;
}

function cut(value) {
  const s = String(value);
  return s.length > MAX_COLUMN_CHARS ? s.slice(0, MAX_COLUMN_CHARS) : s;
}

// A category is its value as a person would read it: case, width and runs of white space apart;
// like a text, it is read from its first MAX_COLUMN_CHARS.
function categoryKey(value) {
  return cut(value).normalize('NFKC').toLowerCase().replace(/\s+/g, ' ').trim();
}

// A prepared example's values, one per input column. Examples of a one-column (or unmapped)
// dataset are their text; a table's examples must carry their columns apart.
function inputsOf(example, columns) {
  if (Array.isArray(example.inputs) && example.inputs.length === Math.max(columns.length, 1)) {
    return example.inputs.map((v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v)));
  }
  if (columns.length <= 1) return [String(example.text)];
  throw new InputError('the prepared examples do not keep their input columns apart; prepare the dataset again');
}

// The typed form of an example for a classifier of several input columns, read exactly or
// refused (a classifier of one column reads the whole text as its value):
//   - one line per input column, in any order, each column exactly once and no other line;
//     lines end with a line feed (a carriage return before it is dropped);
//   - a line is the column's name exactly as in the table, a colon, a blank and the value
//     ("name:" alone gives an empty value); when names overlap, the longest one a line starts
//     with is its name;
//   - a plain value runs to the end of the line, white space around it dropped; a value that
//     holds a line break or opens with a quotation mark is written as one JSON string
//     ("first line\nsecond line"), and so is a name that does, nothing after either's closing mark.
// Every problem is named in the refusal, so no line is ever glued to another or left out.
const MAX_PROBLEMS_SHOWN = 6;

function shown(name, max = 40) {
  return JSON.stringify(name.length > max ? `${name.slice(0, max)}…` : name);
}

// A JSON string at the start of `s`: its value and the rest of `s`, or null.
function leadingJsonString(s) {
  let i = 1;
  while (i < s.length && s[i] !== '"') i += s[i] === '\\' ? 2 : 1;
  if (i >= s.length) return null;
  try {
    return { value: JSON.parse(s.slice(0, i + 1)), rest: s.slice(i + 1) };
  } catch {
    return null;
  }
}

function describeColumns(columns, budget = 240) {
  const out = [];
  let used = 0;
  for (const c of columns) {
    const q = shown(c);
    if (out.length && used + q.length + 2 > budget) break;
    out.push(q);
    used += q.length + 2;
  }
  const rest = columns.length - out.length;
  return rest ? `${out.join(', ')} and ${rest} more` : out.join(', ');
}

// Why a line that starts with no input column's name is not one, as a person would fix it, and
// the column it was likely meant for (which then is not reported missing as well).
function misreadLine(line, n, columns) {
  const longest = (list) => list.sort((a, b) => b.length - a.length)[0];
  if (line.trim() === '') return { problem: `line ${n} is empty` };
  const start = line.trimStart();
  const indented = longest(columns.filter((c) => start.startsWith(`${c}: `) || start === `${c}:`));
  if (start !== line && indented !== undefined) return { problem: `line ${n}: ${shown(indented)} is indented; a name starts its line`, column: indented };
  const glued = longest(columns.filter((c) => line.startsWith(`${c}:`)));
  if (glued !== undefined) return { problem: `line ${n}: a blank must follow ${shown(`${glued}:`)}`, column: glued };
  const m = /^([^:]{1,200}):( |$)/.exec(line);
  if (m && m[1].trim() !== '') {
    const other = columns.find((c) => c.toLowerCase() === m[1].trim().toLowerCase());
    if (other !== undefined) return { problem: `line ${n}: ${shown(m[1])} is not an input column (names are exact: ${shown(other)})`, column: other };
    return { problem: `line ${n}: ${shown(m[1])} is not an input column` };
  }
  return { problem: `line ${n} names no input column`, spanning: true };
}

function typedInputs(text, columns) {
  if (columns.length <= 1) return [text];
  const values = new Array(columns.length).fill(null);
  const lineOf = new Array(columns.length).fill(0);
  const index = new Map(columns.map((c, k) => [c, k]));
  const byLength = columns.map((c, k) => k).sort((a, b) => columns[b].length - columns[a].length);
  const problems = [];
  const repeated = new Map();
  const meant = new Set();
  let spanning = false;
  text.split('\n').forEach((raw, i) => {
    const n = i + 1;
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    let k = -1;
    let rest = null;
    if (line.startsWith('"')) {
      const name = leadingJsonString(line);
      if (!name || !(name.rest.startsWith(': ') || name.rest === ':')) {
        problems.push(`line ${n}: a quoted name must be one JSON string followed by ": "`);
        return;
      }
      if (!index.has(name.value)) {
        problems.push(`line ${n}: ${shown(name.value)} is not an input column`);
        return;
      }
      k = index.get(name.value);
      rest = name.rest.slice(1);
    } else {
      k = byLength.find((j) => line.startsWith(`${columns[j]}: `) || line === `${columns[j]}:`) ?? -1;
      if (k < 0) {
        const misread = misreadLine(line, n, columns);
        if (misread.spanning) spanning = true;
        if (misread.column !== undefined) meant.add(index.get(misread.column));
        problems.push(misread.problem);
        return;
      }
      rest = line.slice(columns[k].length + 1);
    }
    let value = rest.trim();
    if (value.startsWith('"')) {
      const quoted = leadingJsonString(value);
      if (!quoted || quoted.rest.trim() !== '') {
        problems.push(`line ${n}: the value of ${shown(columns[k])} opens with a quotation mark but is not one JSON string`);
        meant.add(k);
        return;
      }
      value = quoted.value;
    }
    if (values[k] !== null) {
      if (!repeated.has(k)) repeated.set(k, [lineOf[k]]);
      repeated.get(k).push(n);
      return;
    }
    values[k] = value;
    lineOf[k] = n;
  });
  for (const [k, lines] of repeated) problems.push(`${shown(columns[k])} is given more than once (lines ${lines.join(', ')})`);
  const missing = columns.filter((_, k) => values[k] === null && !meant.has(k));
  if (missing.length) problems.push(`no line gives ${describeColumns(missing, 160)}`);
  if (!problems.length) return values;
  const listed = problems.slice(0, MAX_PROBLEMS_SHOWN);
  const more = problems.length - listed.length;
  throw new InputError(`the text must give each of this classifier's input columns once, one "column: value" line each: `
    + `${listed.join('; ')}${more ? `; and ${more} more` : ''}. `
    + `The input columns are ${describeColumns(columns)}`
    + `${spanning ? '; a value that spans lines is written as one JSON string ("first\\nsecond")' : ''}.`);
}

// The category views of a column of codes (see NumberTally.code): the whole code, when its
// values repeat as a category's do (a text among them, "HQ" or "n/a", is a value of its own), and,
// when the labels are known, the shortest leading part of it (the first digit, the first two,
// ...) that tells them (at the 0.1% level, see chiSquare) while the whole code tells nothing more
// within each of its parts: a postal code's first digit is its region and a store code's first
// two its district, whatever the order of the codes, while a store code whose store alone decides
// keeps no part that would only spread its weights. Leading parts are read of the values that
// start with a digit ("02134-1234" and "00412B" too); a part (of at most MAX_CODE_PREFIX
// characters) must have values that repeat CODE_PREFIX_ROWS times on average. Without labels
// every such part is kept. A prefix view reads the first `prefix` characters of a code longer
// than that.
const CODE_PREFIX_ROWS = 4;
// Leading parts are tried up to this length (a region, a district, an area: a few digits).
const MAX_CODE_PREFIX = 6;
function codeViews(rows, k, name, filled, labels) {
  const keys = rows.map((row) => (row[k].trim() === '' ? null : categoryKey(row[k])));
  const coded = keys.map((key) => (key !== null && key.charCodeAt(0) >= 48 && key.charCodeAt(0) <= 57 ? key : null));
  const width = coded.reduce((w, key) => (key !== null && key.length > w ? key.length : w), 0);
  const views = [];
  const whole = new Set(keys.filter((key) => key !== null));
  if (whole.size <= Math.min(MAX_CATEGORY_VALUES, filled / 2)) views.push({ index: k, name, values: [...whole].sort() });
  const tells = ({ chi, df }) => df > 0 && chi > chiSquareCritical(df);
  for (let prefix = 1; prefix < Math.min(width, MAX_CODE_PREFIX + 1); prefix += 1) {
    const parts = coded.map((key) => (key !== null && key.length > prefix ? key.slice(0, prefix) : null));
    const distinct = new Set(parts.filter((part) => part !== null));
    // A longer part has at least as many values.
    if (distinct.size > Math.min(MAX_CATEGORY_VALUES, filled / CODE_PREFIX_ROWS)) break;
    if (distinct.size < 2) continue;
    if (labels) {
      if (!tells(chiSquare(parts, labels))) continue;
      // The whole code against the labels within each part, summed over the parts.
      const within = { chi: 0, df: 0 };
      const groups = new Map();
      parts.forEach((part, i) => {
        if (part === null) return;
        if (!groups.has(part)) groups.set(part, []);
        groups.get(part).push(i);
      });
      for (const members of groups.values()) {
        const c = chiSquare(members.map((i) => keys[i]), members.map((i) => labels[i]));
        within.chi += c.chi;
        within.df += c.df;
      }
      if (tells(within)) continue;
    }
    views.push({ index: k, name, values: [...distinct].sort(), prefix });
    if (labels) break;
  }
  return views;
}

// The markers of a number column (see NumberTally.markers) as a category view of their own, where
// they tell the label apart from one another: a lab's "<LOD" says the value was low, its "NR" that
// it was not measured, and the number column reads both as missing alike. Kept when, among the rows
// whose value is missing (`read`: the number column's values), the marker a row holds (or none:
// an empty cell, a stray word) tells the labels at the 0.1% level; without labels, none.
function markerView(rows, k, name, markers, read, labels) {
  if (!markers.length || !labels) return null;
  const values = new Set(markers.map(([text]) => categoryKey(text)));
  const missing = [];
  read.forEach((x, i) => {
    if (!Number.isFinite(x)) missing.push(i);
  });
  const kinds = missing.map((i) => {
    const key = categoryKey(rows[i][k]);
    return values.has(key) ? key : '';
  });
  const { chi, df } = chiSquare(kinds, missing.map((i) => labels[i]));
  if (!(df > 0 && chi > chiSquareCritical(df))) return null;
  return { index: k, name, values: [...values].sort() };
}

// The chi-square statistic of independence between the values `keys` (null: none) and the
// labels (indexes) of the same rows, and its degrees of freedom.
function chiSquare(keys, labels) {
  const K = labels.reduce((a, y) => Math.max(a, y + 1), 0);
  const table = new Map();
  const byLabel = new Float64Array(K);
  let n = 0;
  keys.forEach((key, i) => {
    if (key === null) return;
    if (!table.has(key)) table.set(key, new Float64Array(K));
    table.get(key)[labels[i]] += 1;
    byLabel[labels[i]] += 1;
    n += 1;
  });
  const present = byLabel.filter((c) => c > 0).length;
  let chi = 0;
  for (const counts of table.values()) {
    const total = counts.reduce((a, b) => a + b, 0);
    for (let y = 0; y < K; y += 1) {
      if (!byLabel[y]) continue;
      const e = (total * byLabel[y]) / n;
      chi += ((counts[y] - e) ** 2) / e;
    }
  }
  return { chi, df: (table.size - 1) * (present - 1) };
}

// The key a category view reads of a value: the value (see categoryKey), or for a view of a
// code's leading part that part of a longer value (none of a shorter one).
function viewKey(c, value) {
  const key = categoryKey(value ?? '');
  if (!c.prefix) return key;
  return key.length > c.prefix ? key.slice(0, c.prefix) : null;
}

// Whether the rows missing a value are spread over the labels as the others are (labels given as
// indexes): a chi-square test of independence at the 0.1% level (the quantile by Wilson and
// Hilferty). A column whose values go missing at random gains nothing from an indicator but a
// weight to fit on noise; one whose missing values tell the label keeps it.
function missingTells(missing, labels) {
  let K = 0;
  for (const y of labels) if (y >= K) K = y + 1;
  const gone = new Float64Array(K);
  const all = new Float64Array(K);
  labels.forEach((y, i) => {
    all[y] += 1;
    if (missing[i]) gone[y] += 1;
  });
  const n = labels.length;
  const m = missing.reduce((a, b) => a + (b ? 1 : 0), 0);
  let chi = 0;
  let df = -1;
  for (let k = 0; k < K; k += 1) {
    if (!all[k]) continue;
    df += 1;
    const e1 = (all[k] * m) / n;
    const e0 = all[k] - e1;
    if (e1 > 0) chi += ((gone[k] - e1) ** 2) / e1;
    if (e0 > 0) chi += ((all[k] - gone[k] - e0) ** 2) / e0;
  }
  if (df < 1 || m === 0 || m === n) return false;
  return chi > chiSquareCritical(df);
}

// The value a chi-square statistic of `df` degrees of freedom passes with odds of 0.1% (the
// quantile by Wilson and Hilferty).
function chiSquareCritical(df) {
  const z = 3.09;
  return df * (1 - 2 / (9 * df) + z * Math.sqrt(2 / (9 * df))) ** 3;
}

// The log-likelihood of a logistic regression on `features`, fitted to at most BIN_TEST_ROWS of the
// training rows (evenly spaced): what a likelihood-ratio test compares.
async function logLikelihood(features, rows, labels, K, checkpoint) {
  const step = Math.max(1, Math.ceil(rows.length / BIN_TEST_ROWS));
  const taken = [];
  for (let i = 0; i < rows.length; i += step) taken.push(i);
  const ys = taken.map((i) => labels[i]);
  const xs = taken.map((i) => {
    const { idx, val } = features.dense(rows[i]);
    return { idx: Int32Array.from(idx), val: Float64Array.from(val) };
  });
  const model = await fitFullBatch({ F: features.denseSize, K }, xs, ys, { lambda: 1 / xs.length, checkpoint, maxIterations: 200 });
  let sum = 0;
  const p = new Float64Array(K);
  xs.forEach((x, r) => {
    let max = -Infinity;
    for (let k = 0; k < K; k += 1) {
      let z = model.b[k];
      for (let j = 0; j < x.idx.length; j += 1) z += x.val[j] * model.W[x.idx[j] * K + k];
      p[k] = z;
      if (z > max) max = z;
    }
    let total = 0;
    for (let k = 0; k < K; k += 1) total += Math.exp(p[k] - max);
    sum += p[ys[r]] - max - Math.log(total);
  });
  return sum;
}

function labelCount(labels) {
  return labels.reduce((a, y) => Math.max(a, y + 1), 0);
}

// Whether the label follows a number column's bins beyond what its standardised value (and its
// missing-value indicator) tells: a likelihood-ratio test at the 0.1% level between a logistic
// regression on the value alone and one on the value and its bins, over at most BIN_TEST_ROWS of
// the training rows. A column whose label follows a straight line gains nothing from bins but
// weights to fit on noise, which forty such columns beside a text paid for in accuracy; one whose
// label changes at a threshold or over a middle range keeps them.
async function binsTell(table, n, rows, labels, checkpoint) {
  const K = labelCount(labels);
  if (K < 2 || !n.edges.length) return false;
  const alone = await logLikelihood(new TableFeatures(table.columns, [{ ...n, edges: [] }]), rows, labels, K, checkpoint);
  const binned = await logLikelihood(new TableFeatures(table.columns, [n]), rows, labels, K, checkpoint);
  return 2 * (binned - alone) > chiSquareCritical(n.edges.length * (K - 1));
}

// Whether the label follows a category view of a column read both ways (its codes, or its
// markers) beyond what the column's numbers tell (`alone`: the log-likelihood of its numbers
// without bins), by the same test as binsTell: a store's code tells its label whatever its number,
// while units written "000042" are a quantity whose six hundred codes, an indicator each, would
// only spread the fit's weights over what the number already says.
async function viewTells(table, n, view, alone, rows, labels, checkpoint) {
  const K = labelCount(labels);
  const both = await logLikelihood(new TableFeatures(table.columns, [{ ...n, edges: [] }], [view]), rows, labels, K, checkpoint);
  return 2 * (both - alone) > chiSquareCritical(Math.max(1, view.values.length - 1) * (K - 1));
}

// Whether a column's numbers (`n`, without bins) tell the label beyond the category views of the
// same column that are kept, by the same test.
async function numbersTell(table, n, views, rows, labels, checkpoint) {
  const K = labelCount(labels);
  const without = await logLikelihood(new TableFeatures(table.columns, [], views), rows, labels, K, checkpoint);
  const both = await logLikelihood(new TableFeatures(table.columns, [n], views), rows, labels, K, checkpoint);
  return 2 * (both - without) > chiSquareCritical(numberWidth(n) * (K - 1));
}

// Up to MAX_BINS bins of nearly equal training counts: the values at the inner quantiles of
// `sorted`, each once. A value falls in the bin of the edges at or below it.
function quantileEdges(sorted) {
  const edges = [];
  for (let q = 1; q < MAX_BINS; q += 1) {
    const edge = sorted[Math.min(sorted.length - 1, Math.floor((q * sorted.length) / MAX_BINS))];
    if (edge > sorted[0] && edge !== edges[edges.length - 1]) edges.push(edge);
  }
  return edges;
}

function clamp(x, lo, hi) {
  return x < lo ? lo : x > hi ? hi : x;
}

// The body of sorted values: `reach` widths of the range between its quartiles beyond them (of
// the range between its 10th and 90th or 2nd and 98th percentiles when most values are one), as
// [lo, hi] within the range of doubles; all of its values when nearly every value is one.
function bodyOf(sorted, reach) {
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  for (const p of [0.25, 0.1, 0.02]) {
    const lo = at(p);
    const hi = at(1 - p);
    // Halves, so that the width of a range from -1e308 to 1e308 cannot overflow.
    const half = hi / 2 - lo / 2;
    if (half > 0) return [Math.max(-Number.MAX_VALUE, lo - 2 * reach * half), Math.min(Number.MAX_VALUE, hi + 2 * reach * half)];
  }
  return [sorted[0], sorted[sorted.length - 1]];
}

// Where a number column's values lie, from its sorted training numbers: its body on its own scale
// and, for a column that is never negative, on the scale of log(1 + value / its median), where
// sizes and amounts spread evenly whatever their unit (the first positive of its upper quantiles
// when the median is 0).
function bodies(sorted) {
  const body = bodyOf(sorted, FENCE);
  if (!(sorted[0] >= 0)) return { body };
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const unit = [0.5, 0.75, 0.9, 0.98, 1].map(at).find((v) => v > 0) ?? 1;
  return { body, log_unit: unit, log_body: bodyOf(sorted.map((v) => Math.log1p(v / unit)), LOG_FENCE) };
}

// The wider of a number column's bodies (see bodies) from its sorted training numbers, as
// [lo, hi] within the range of doubles: beyond it lies a value no measurement of the column's
// kind reaches.
function fenceOf(sorted) {
  const { body, log_unit: unit, log_body: logBody } = bodies(sorted);
  if (!logBody) return body;
  const back = (l) => Math.min(Number.MAX_VALUE, unit * Math.expm1(l));
  return [Math.min(body[0], back(logBody[0])), Math.max(body[1], back(logBody[1]))];
}

// Whether `x` lies far outside the body of column `n` on every scale the column has: how a model
// saved before values were drawn in read such a value (as a missing one).
function farOut(n, x) {
  if (n.clip || !n.body || (x >= n.body[0] && x <= n.body[1])) return false;
  if (!n.log_body || x < 0) return true;
  // A model saved before the unit read log(1 + value) against fences of three.
  const l = Math.log1p(x / (n.log_unit ?? 1));
  return l < n.log_body[0] || l > n.log_body[1];
}

// A cell of number column `n` as the model reads it: a finite number, or NaN for a missing value
// (an empty cell, a missing spelling, a word, a figure beyond the range of doubles).
function cellValue(n, text) {
  const x = readNumber(text ?? '', n.comma === true);
  return Number.isFinite(x) && !farOut(n, x) && !(n.markers !== undefined && n.markers.includes(x)) ? x : NaN;
}

// `x` drawn in to the clip of column `n`: the smallest and largest training values within its
// fence, and within CLIP_SPREADS of its mean (as it is when the column has none).
function isOuter(n, x) {
  return n.fence !== undefined && (x < n.fence[0] || x > n.fence[1]);
}

function drawnIn(n, x) {
  return n.clip ? clamp(x, n.clip[0], n.clip[1]) : x;
}

// How far beyond the clip of column `n` the value `x` lies, in spreads of the column as the model
// reads it (on its log scale where it has one), drawn in on the scale of its logarithm so that it
// never passes BEYOND_SPREADS: about the distance itself just past the clip, so a value a little
// beyond the training range reads almost as a straight line would read it, and a farther value
// orders beyond a nearer one (1e15 before 1e300 before the largest double). Differences are taken in halves, so that none overflows.
function beyond(n, x) {
  if (!n.clip || (x >= n.clip[0] && x <= n.clip[1])) return 0;
  const edge = x > n.clip[1] ? n.clip[1] : n.clip[0];
  const t = (v) => (n.log ? Math.log1p(Math.max(v, 0)) : v);
  const d = (Math.abs(t(x) / 2 - t(edge) / 2) / n.scale) * 2;
  const l = Math.log1p(d);
  const part = Number.isFinite(l) ? (BEYOND_SPREADS * l) / (BEYOND_SPREADS + l) : BEYOND_SPREADS;
  return x > n.clip[1] ? part : -part;
}

// The mean and spread of sorted `values` (the spread 1 when they do not vary): finite whatever
// the values, as each is summed in units of a power of two near the largest (exact divisions),
// where no sum or square can overflow. `rows`: the rows the column has, the missing values
// among them sitting at the mean, as the model reads them: a column missing in many rows is
// spread less, and is scaled as a standard pipeline (mean-filled, then scaled) scales it.
function standardising(sorted, rows = sorted.length) {
  let big = 0;
  for (const x of sorted) big = Math.max(big, Math.abs(x));
  if (!(big > 0)) return { mean: 0, scale: 1 };
  const unit = 2 ** Math.floor(Math.log2(big));
  let sum = 0;
  for (const x of sorted) sum += x / unit;
  const m = sum / sorted.length;
  let sq = 0;
  for (const x of sorted) sq += (x / unit - m) ** 2;
  const sd = Math.min(Number.MAX_VALUE, Math.sqrt(sq / rows) * unit);
  return { mean: m * unit, scale: sd > 0 ? sd : 1 };
}

// `x` standardised by column statistics `n` (mean and scale): within Z_LIMIT spreads of the mean,
// whatever a saved model holds.
function standardised(n, x) {
  let z = (x - n.mean) / n.scale;
  if (!Number.isFinite(z)) z = ((x / 2 - n.mean / 2) / n.scale) * 2;
  return Number.isNaN(z) ? 0 : clamp(z, -Z_LIMIT, Z_LIMIT);
}

function ordersSpanned(sorted) {
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const lo = [0.02, 0.1, 0.25, 0.5].map(at).find((v) => v > 0);
  return lo ? Math.log10(at(0.98) / lo) : 0;
}

function skewness(sorted, n) {
  let cube = 0;
  for (const x of sorted) cube += standardised(n, x) ** 3;
  return cube / sorted.length;
}

function binOf(edges, x) {
  let lo = 0;
  let hi = edges.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (edges[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The places a number column takes: its standardised value, then its missing-value indicator
// (when it has one), its indicator of a value beyond the clip (when it has one), then one per bin.
function numberWidth(n) {
  return 1 + (n.missing ? 1 : 0) + (n.outer ? 1 : 0) + (n.edges.length ? n.edges.length + 1 : 0);
}

class TableFeatures {
  // `columns`: the dataset's input columns (empty for datasets prepared without a mapping: one
  // text). `numeric`: per numeric column its index, mean and scale, whether it has a missing-value
  // indicator and its bin edges. `categories`: per category column its index and its training
  // values (see categoryKey). `together`: the text columns are read as one document (each cut on
  // its own, then joined by line breaks) instead of apart.
  constructor(columns = [], numeric = [], categories = [], together = false) {
    this.columns = columns;
    this.numeric = numeric;
    this.categories = categories;
    this.together = together;
    const taken = new Set([...numeric, ...categories].map((n) => n.index));
    const width = Math.max(columns.length, 1);
    this.textAt = Array.from({ length: width }, (_, k) => k).filter((k) => !taken.has(k));
    let offset = 0;
    this.numberAt = numeric.map((n) => {
      const at = offset;
      offset += numberWidth(n);
      return at;
    });
    // Category indicators follow the numbers: one place per (column, value).
    this.categoryIds = categories.map((c) => {
      const ids = new Map(c.values.map((v, i) => [v, offset + i]));
      offset += c.values.length;
      return ids;
    });
    this.denseSize = offset;
  }

  // Every column read as text, together: what the TF-IDF baseline reads.
  static asOneText(columns) {
    return new TableFeatures(columns, [], [], true);
  }

  // `rows`: the training examples' values (see inputsOf); `labels`: their labels' indexes, when
  // known (see missingTells). A column's kind is decided by what its cells read as (see
  // cell-numbers.js).
  static fit(rows, columns, labels = null) {
    return atOnce(TableFeatures.fitting(rows, columns, labels));
  }

  // The same, letting a cancel through (`checkpoint`) every few thousand cells.
  static fitInTurns(rows, columns, labels, checkpoint) {
    return inTurns(TableFeatures.fitting(rows, columns, labels), checkpoint);
  }

  static* fitting(rows, columns, labels) {
    if (columns.length === 0) return new TableFeatures();
    const numeric = [];
    const categories = [];
    const seen = [];
    for (let k = 0; k < columns.length; k += 1) {
      let filled = 0;
      let chars = 0;
      const tally = new NumberTally();
      const distinct = new Set();
      for (let i = 0; i < rows.length; i += 1) {
        if (i % TURN_ROWS === TURN_ROWS - 1) yield;
        const v = rows[i][k].trim();
        if (v === '') continue;
        filled += 1;
        chars += v.length;
        if (distinct.size <= MAX_CATEGORY_VALUES) distinct.add(categoryKey(v));
        tally.add(v);
      }
      seen.push({ filled, chars, tally, distinct });
    }
    NumberTally.settle(seen.map((c) => c.tally));
    for (let k = 0; k < columns.length; k += 1) {
      yield;
      const { filled, chars, tally, distinct } = seen[k];
      // A column whose cells allow two readings is given both: its numbers and its codes, or its
      // numbers and the markers beside them.
      const code = tally.code;
      let read = null;
      if (tally.numeric) {
        const column = { index: k, name: columns[k], ...(tally.decimalComma ? { comma: true } : {}) };
        read = rows.map((f) => cellValue(column, f[k]));
        let numbers = read.filter(Number.isFinite).sort((a, b) => a - b);
        if (numbers.length) {
          column.fence = fenceOf(numbers);
          const within = numbers.filter((x) => x >= column.fence[0] && x <= column.fence[1]);
          column.clip = [within[0], within[within.length - 1]];
          const repeats = new Map();
          for (const x of numbers) if (isOuter(column, x)) repeats.set(x, (repeats.get(x) || 0) + 1);
          const markers = [...repeats].filter(([, c]) => c >= MARKER_ROWS).sort((a, b) => b[1] - a[1] || a[0] - b[0])
            .slice(0, MAX_MARKERS).map(([x]) => x).sort((a, b) => a - b);
          if (markers.length) {
            column.markers = markers;
            read = rows.map((f) => cellValue(column, f[k]));
            numbers = read.filter(Number.isFinite).sort((a, b) => a - b);
          }
        }
        column.missing = numbers.length < rows.length && (!labels || missingTells(read.map((x) => !Number.isFinite(x)), labels));
        // The statistics are those of the values within the fence (a value beyond it sits at the
        // mean, as a missing one does), so that no cell beyond it moves the scale of the rest.
        const inside = numbers.filter((x) => !isOuter(column, x));
        column.outer = inside.length < numbers.length;
        const linear = { ...standardising(inside, rows.length) };
        // The log scale's statistics, kept aside until the table is known to hold text.
        const onLog = inside[0] >= 0 && skewness(inside, standardising(inside)) > LOG_SKEWNESS
          ? { ...standardising(inside.map(Math.log1p), rows.length), wide: ordersSpanned(inside) >= LOG_ORDERS } : null;
        if (column.clip) {
          const within = (lo, hi) => [Math.max(column.clip[0], lo), Math.min(column.clip[1], hi)];
          linear.clip = within(linear.mean - CLIP_SPREADS * linear.scale, linear.mean + CLIP_SPREADS * linear.scale);
          if (onLog) onLog.clip = within(Math.expm1(onLog.mean - CLIP_SPREADS * onLog.scale), Math.expm1(onLog.mean + CLIP_SPREADS * onLog.scale));
        }
        numeric.push({ ...column, ...linear, edges: quantileEdges(numbers), onLog });
      }
      if (code) categories.push(...codeViews(rows, k, columns[k], filled, labels));
      else if (tally.numeric) {
        const view = markerView(rows, k, columns[k], tally.markers, read, labels);
        if (view) categories.push(view);
      } else if (filled > 0 && distinct.size <= Math.min(MAX_CATEGORY_VALUES, filled / 2) && chars / filled <= MAX_CATEGORY_CHARS) {
        categories.push({ index: k, name: columns[k], values: [...distinct].sort() });
      }
    }
    const hasText = new Set([...numeric, ...categories].map((c) => c.index)).size < columns.length;
    return new TableFeatures(columns, numeric.map(({ onLog, ...n }) => {
      if (!onLog || !(hasText || onLog.wide)) return n;
      const { wide, ...log } = onLog;
      return { ...n, ...log, log: true };
    }), categories);
  }
  // The same columns with bins kept only on the number columns whose label follows them (see
  // binsTell); `rows` and `labels` are the training examples' values and labels' indexes.
  async keepTellingBins(rows, labels, checkpoint) {
    const numeric = [];
    for (const n of this.numeric) numeric.push(await binsTell(this, n, rows, labels, checkpoint) ? n : { ...n, edges: [] });
    return new TableFeatures(this.columns, numeric, this.categories, this.together);
  }

  // The same columns with each column read both ways keeping only the readings that tell the label
  // beyond the other: a view of its codes or markers where it tells beyond its numbers (see
  // viewTells), and its numbers where they tell beyond the views kept (a store's code read as a
  // number says nothing its code does not, and only spreads the fit's weights); `rows` and
  // `labels` as for keepTellingBins.
  async keepTellingViews(rows, labels, checkpoint) {
    const K = labelCount(labels);
    if (K < 2) return this;
    const numeric = [];
    const kept = new Set(this.categories.filter((c) => !this.numeric.some((n) => n.index === c.index)));
    for (const n of this.numeric) {
      const own = this.categories.filter((c) => c.index === n.index);
      if (!own.length) {
        numeric.push(n);
        continue;
      }
      const plain = { ...n, edges: [] };
      const alone = await logLikelihood(new TableFeatures(this.columns, [plain]), rows, labels, K, checkpoint);
      const telling = [];
      for (const c of own) if (await viewTells(this, plain, c, alone, rows, labels, checkpoint)) telling.push(c);
      for (const c of telling) kept.add(c);
      if (!telling.length || await numbersTell(this, plain, telling, rows, labels, checkpoint)) numeric.push(n);
    }
    return new TableFeatures(this.columns, numeric, this.categories.filter((c) => kept.has(c)), this.together);
  }

  // The same columns with their numbers read as values alone (and missing-value indicators):
  // for a table without text, fitted to convergence, whose few rows bins would give more weights
  // to fit than they tell.
  withoutBins() {
    const numeric = this.numeric.map((n) => ({ ...n, edges: [] }));
    return new TableFeatures(this.columns, numeric, this.categories, this.together);
  }

  get numericOnly() {
    return this.numeric.length > 0 && this.categories.length === 0 && this.textAt.length === 0;
  }

  get hasText() {
    return this.textAt.length > 0;
  }

  // What the text features read: each text column's value, cut to its own bound.
  textParts(values) {
    const parts = this.textAt.map((k) => cut(values[k] ?? ''));
    return this.together && parts.length > 1 ? [parts.join('\n')] : parts;
  }

  // The dense part of a row: each number column's standardised value, missing-value indicator
  // and bin (a missing or unreadable value sits at the training mean, in no bin, and sets its
  // indicator), then the indicator of each category column's value (none for a value the training
  // split never held).
  dense(values) {
    const idx = [];
    const val = [];
    this.numeric.forEach((n, j) => {
      const at = this.numberAt[j];
      const x = cellValue(n, values[n.index]);
      const known = Number.isFinite(x);
      const inside = known ? drawnIn(n, x) : 0;
      idx.push(at);
      val.push(known ? standardised(n, n.log ? Math.log1p(Math.max(inside, 0)) : inside) + beyond(n, x) : 0);
      if (n.missing && !known) {
        idx.push(at + 1);
        val.push(1);
      }
      const outerAt = at + 1 + (n.missing ? 1 : 0);
      if (n.outer && known && isOuter(n, x)) {
        idx.push(outerAt);
        val.push(1);
      }
      if (known && n.edges.length) {
        idx.push(outerAt + (n.outer ? 1 : 0) + binOf(n.edges, x));
        val.push(1);
      }
    });
    this.categories.forEach((c, j) => {
      const id = this.categoryIds[j].get(viewKey(c, values[c.index]));
      if (id !== undefined) {
        idx.push(id);
        val.push(1);
      }
    });
    return { idx, val };
  }

  toJSON() {
    return {
      input_columns: this.columns,
      numeric_columns: this.numeric,
      category_columns: this.categories,
      text_columns: this.together ? 'together' : 'separate',
    };
  }

  static fromJSON(saved) {
    if (!saved || !Array.isArray(saved.input_columns)) return new TableFeatures();
    const columns = saved.input_columns.map(String);
    // A model whose text features read the columns joined into the prepared text (and cut as a
    // whole) cannot be given them apart.
    if (columns.length > 1 && saved.text_columns !== 'separate' && saved.text_columns !== 'together') {
      throw new InputError('this classifier was trained on its columns joined into one text; train it again to use it');
    }
    // A model saved before number columns had bins and indicators reads one place per column, one
    // saved before their fences reads every value as it is, and one saved with fences (and no
    // clip) reads a value beyond them as missing.
    const numeric = (saved.numeric_columns || []).map((n) => {
      const column = {
        index: Number(n.index),
        name: String(n.name),
        mean: n.mean,
        scale: n.scale,
        ...(n.body !== undefined ? { body: n.body } : {}),
        ...(n.log_body !== undefined ? { log_body: n.log_body } : {}),
        ...(n.log_unit !== undefined ? { log_unit: n.log_unit } : {}),
        ...(n.clip !== undefined ? { clip: n.clip } : {}),
        ...(n.fence !== undefined ? { fence: n.fence } : {}),
        ...(n.markers !== undefined ? { markers: n.markers } : {}),
        missing: n.missing === true,
        ...(n.outer === true ? { outer: true } : {}),
        edges: (Array.isArray(n.edges) ? n.edges : []).map(Number).filter(Number.isFinite),
        ...(n.log === true ? { log: true } : {}),
        ...(n.comma === true ? { comma: true } : {}),
      };
      // An infinite statistic is saved as null: such a model answers nothing it could be trusted for.
      const pair = (b) => b === undefined || (Array.isArray(b) && b.length === 2 && b[0] <= b[1]);
      const statistics = [column.mean, column.scale, ...(column.body || []), ...(column.log_body || []), ...(column.clip || []),
        ...(column.fence || []), ...(Array.isArray(column.markers) ? column.markers : []), column.log_unit ?? 1];
      const markers = column.markers === undefined || (Array.isArray(column.markers) && column.markers.length <= MAX_MARKERS);
      if (!statistics.every((x) => typeof x === 'number' && Number.isFinite(x)) || !(column.scale > 0) || !((column.log_unit ?? 1) > 0)
        || !pair(column.body) || !pair(column.log_body) || !pair(column.clip) || !pair(column.fence) || !markers) {
        throw new InputError(`this classifier saved statistics of the column ${shown(column.name)} that are not finite numbers; train it again`);
      }
      return column;
    });
    const categories = (saved.category_columns || []).map((c) => ({
      index: Number(c.index), name: String(c.name), values: (Array.isArray(c.values) ? c.values : []).map(String),
      ...(Number.isInteger(c.prefix) && c.prefix > 0 ? { prefix: c.prefix } : {}),
    }));
    return new TableFeatures(columns, numeric, categories, saved.text_columns === 'together');
  }
}

// Dense features first (numbers, then category indicators), then the text vectorizer's terms.
class Featurizer {
  constructor(table, vectorizer) {
    this.table = table;
    this.vectorizer = table.hasText ? vectorizer : null;
    this.d = table.denseSize;
  }

  get size() {
    return this.d + (this.vectorizer ? this.vectorizer.terms.length : 0);
  }

  join(values, textVector) {
    if (this.d === 0) return textVector || { idx: new Int32Array(0), val: new Float64Array(0) };
    const dense = this.table.dense(values);
    const m = dense.idx.length;
    const n = textVector ? textVector.idx.length : 0;
    const idx = new Int32Array(m + n);
    const val = new Float64Array(m + n);
    for (let j = 0; j < m; j += 1) {
      idx[j] = dense.idx[j];
      val[j] = dense.val[j];
    }
    for (let j = 0; j < n; j += 1) {
      idx[m + j] = this.d + textVector.idx[j];
      val[m + j] = textVector.val[j];
    }
    return { idx, val };
  }

  // `rows`: examples' values (see inputsOf).
  fitTransform(rows) {
    return atOnce(this.fitting(rows));
  }

  fitTransformInTurns(rows, checkpoint) {
    return inTurns(this.fitting(rows), checkpoint);
  }

  * fitting(rows) {
    const textVectors = this.vectorizer ? yield* this.vectorizer.fitting(rows.map((v) => this.table.textParts(v))) : null;
    const out = new Array(rows.length);
    for (let i = 0; i < rows.length; i += 1) {
      if (i % TURN_ROWS === TURN_ROWS - 1) yield;
      out[i] = this.join(rows[i], textVectors && textVectors[i]);
    }
    return out;
  }

  // `known` (optional): one flag per vocabulary term; a term whose flag is 0 is read as unknown.
  transform(values, known = null) {
    return this.join(values, this.vectorizer ? this.vectorizer.transform(this.table.textParts(values), known) : null);
  }

  // Flags of the vocabulary terms that at least one of these rows' vectors holds.
  termsHeldBy(xs) {
    const known = new Uint8Array(this.vectorizer ? this.vectorizer.terms.length : 0);
    for (const x of xs) for (let j = 0; j < x.idx.length; j += 1) if (x.idx[j] >= this.d) known[x.idx[j] - this.d] = 1;
    return known;
  }
}

// Multinomial logistic regression on all rows at once: mean cross-entropy plus lambda/2 |W|^2
// (bias not penalised), minimised by L-BFGS until the loss stops falling by more than a relative
// 2.2e-9 a step or the gradient is tiny. `model` holds W (F x K) and b. For tables without
// text, whose rows are few places wide.
// `start`: weights to start from (W and b laid out as a model's), such as a fit of nearly the same
// rows; the optimum is the same, only reached sooner.
// `maxEvaluations`: the fit stops, converged or not, once the loss has been evaluated this often
// (each evaluation a pass over every row), which bounds its time by its work.
async function fitFullBatch(model, xs, ys, { lambda, checkpoint, maxIterations = 1000, maxEvaluations = Infinity, start = null }) {
  const { F, K } = model;
  const P = F * K + K;
  const n = xs.length;
  const tolerance = 1e-4 / n;
  const theta = new Float64Array(P); // K x F weights, then K biases
  if (start) {
    for (let j = 0; j < F; j += 1) for (let k = 0; k < K; k += 1) theta[k * F + j] = start.W[j * K + k];
    for (let k = 0; k < K; k += 1) theta[F * K + k] = start.b[k];
  }
  const p = new Float64Array(K);
  // Rows are read as they are held (sparse: a category column sets one place of its values, a
  // number column one place), the weights class by class.
  let evaluations = 0;
  const evaluateAt = (th, grad) => {
    evaluations += 1;
    grad.fill(0);
    let loss = 0;
    for (let i = 0; i < n; i += 1) {
      const { idx, val } = xs[i];
      const m = idx.length;
      let max = -Infinity;
      for (let k = 0; k < K; k += 1) {
        const base = k * F;
        let z = th[F * K + k];
        for (let j = 0; j < m; j += 1) z += val[j] * th[base + idx[j]];
        p[k] = z;
        if (z > max) max = z;
      }
      let sum = 0;
      for (let k = 0; k < K; k += 1) sum += (p[k] = Math.exp(p[k] - max));
      const y = ys[i];
      loss += Math.log(sum) - Math.log(p[y]);
      for (let k = 0; k < K; k += 1) {
        const r = (p[k] / sum - (k === y ? 1 : 0)) / n;
        const base = k * F;
        for (let j = 0; j < m; j += 1) grad[base + idx[j]] += r * val[j];
        grad[F * K + k] += r;
      }
    }
    loss /= n;
    let reg = 0;
    for (let q = 0; q < F * K; q += 1) {
      reg += th[q] * th[q];
      grad[q] += lambda * th[q];
    }
    return loss + (lambda / 2) * reg;
  };
  const dot = (a, b) => {
    let s = 0;
    for (let q = 0; q < P; q += 1) s += a[q] * b[q];
    return s;
  };
  const m = 10;
  const S = [];
  const Y = [];
  const rho = [];
  let g = new Float64Array(P);
  let f = evaluateAt(theta, g);
  const dir = new Float64Array(P);
  const alpha = new Float64Array(m);
  const next = new Float64Array(P);
  let gNext = new Float64Array(P);
  for (let iter = 0; iter < maxIterations; iter += 1) {
    let gmax = 0;
    for (let q = 0; q < P; q += 1) gmax = Math.max(gmax, Math.abs(g[q]));
    if (gmax < tolerance || evaluations >= maxEvaluations) break;
    if (iter % 20 === 0) await checkpoint();
    // Two-loop recursion for the search direction.
    for (let q = 0; q < P; q += 1) dir[q] = -g[q];
    for (let h = S.length - 1; h >= 0; h -= 1) {
      alpha[h] = rho[h] * dot(S[h], dir);
      for (let q = 0; q < P; q += 1) dir[q] -= alpha[h] * Y[h][q];
    }
    if (S.length) {
      const last = S.length - 1;
      const gamma = dot(S[last], Y[last]) / dot(Y[last], Y[last]);
      for (let q = 0; q < P; q += 1) dir[q] *= gamma;
    }
    for (let h = 0; h < S.length; h += 1) {
      const beta = rho[h] * dot(Y[h], dir);
      for (let q = 0; q < P; q += 1) dir[q] += S[h][q] * (alpha[h] - beta);
    }
    let slope = dot(g, dir);
    if (slope >= 0) {
      for (let q = 0; q < P; q += 1) dir[q] = -g[q];
      slope = -dot(g, g);
      S.length = 0; Y.length = 0; rho.length = 0;
    }
    // Backtracking line search (Armijo).
    let step = S.length ? 1 : Math.min(1, 1 / Math.sqrt(-slope));
    let fNext = Infinity;
    for (let tries = 0; tries < 40 && (tries === 0 || evaluations < maxEvaluations); tries += 1) {
      for (let q = 0; q < P; q += 1) next[q] = theta[q] + step * dir[q];
      fNext = evaluateAt(next, gNext);
      if (fNext <= f + 1e-4 * step * slope) break;
      step /= 2;
    }
    if (!(fNext < f)) break;
    const s = new Float64Array(P);
    const yv = new Float64Array(P);
    for (let q = 0; q < P; q += 1) {
      s[q] = next[q] - theta[q];
      yv[q] = gNext[q] - g[q];
    }
    const sy = dot(s, yv);
    if (sy > 1e-12) {
      if (S.length === m) {
        S.shift(); Y.shift(); rho.shift();
      }
      S.push(s); Y.push(yv); rho.push(1 / sy);
    }
    theta.set(next);
    [g, gNext] = [gNext, g];
    const change = f - fNext;
    f = fNext;
    if (change <= 2.2e-9 * Math.max(1, Math.abs(f), Math.abs(f + change))) break;
  }
  model.W = new Float64Array(F * K);
  for (let j = 0; j < F; j += 1) for (let k = 0; k < K; k += 1) model.W[j * K + k] = theta[k * F + j];
  model.b = theta.subarray(F * K).slice();
  model.scale = 1;
  return model;
}

module.exports = {
  inputsOf, typedInputs, TableFeatures, Featurizer, fitFullBatch, InputError, MAX_COLUMN_CHARS, categoryKey, mapInTurns, atOnce, inTurns,
  TURN_ROWS,
};
