'use strict';
// capture-import inspect-csv: profiles a table (delimited text, JSON or a workbook) locally and keeps statistics only.
// capture-import prepare-classification: turns the table into a classification dataset with a
// deterministic, stratified split that never lets one leakage group span two splits.
const fs = require('node:fs');
const path = require('node:path');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
const { Fault, fail, readFlags, sha256, ensurePrivateDir, writePrivateAtomic, isRegular, resolveExisting, requireWorkloadRoot } =
  require('./dataset-files.js');
const { openTable, cellText, TableError, StoredText, MAX_DATA_ROWS } = require('./tables.js');
// A column is profiled as a number column by the rule the classifier reads it with.
const { readNumber, NumberTally, textHashes } = require('./cell-numbers.js');
const { readBounded, readJsonBounded, LIMITS } = require('../shared/file-reader.js');

const MAX_INPUT_COLUMNS = 127;
const MAX_LABELS = 512;
const MAX_LABEL_CHARS = 160;
const MAX_BARS = 12;
const INSPECTION_SCHEMA = 'tarnquiver.capture_import.csv_inspection.v1';
const DATASET_SCHEMA = 'tarnquiver.capture_import.classification_dataset.v2';
const EXAMPLE_SCHEMA = 'tarnquiver.classification_example.v2';
const SPLIT_POLICY = 'deterministic-stratified-group-aware-v2';
const GROUP_NORMALIZATION = 'casefold-reference-stripping-v1';
const EXAMPLE_FORM = 'inputs-apart';
// Every example's line holds its inputs twice (apart, and joined for people to read), and every
// distinct input with a label stands in one split at least, so the three split files take at
// least twice those inputs' characters; past what the three may hold together no split of the rows
// fits, and the table is refused as it is read, not once it is all held.
const MAX_SPLITS_BYTES = 3 * LIMITS.split;
const SPLITS_REFUSAL = `the prepared splits would be larger than ${MAX_SPLITS_BYTES / (1024 * 1024)} MiB together, more than their three files may hold; use fewer rows or input columns, or shorter text`;

// One column's value alone, otherwise one "column: value" line per non-empty value.
function joinedText(columns, inputs) {
  if (columns.length === 1) return inputs[0];
  return inputs.map((v, k) => (v === '' ? null : `${columns[k]}: ${v}`)).filter((line) => line !== null).join('\n');
}

// The table as the application's own inspection reads it (see tables.js), with every cell as the
// text the columns are profiled and prepared from.
async function openOrFail(source, again = null) {
  try {
    return await openTable(source, null, again);
  } catch (e) {
    if (e instanceof TableError) fail(e.message);
    throw e;
  }
}

// The rows as texts; with `columns`, only those of the named columns the table has (the header
// then lists just them, in the table's order), so that a step holds no column it does not use.
// `eachRow(cells, header)` may look at each row as it is read, and refuse it.
async function readTable(source, columns = null, eachRow = null) {
  const table = await openOrFail(source);
  const wanted = columns === null ? null : new Set(columns);
  const keep = [];
  table.fieldNames.forEach((name, at) => {
    if (wanted === null || wanted.has(name)) keep.push(at);
  });
  const header = keep.map((at) => table.fieldNames[at]);
  const rows = [];
  try {
    for await (const [row, times] of table.runs()) {
      // A row the sheet repeats is read once and stands for each of its rows.
      const cells = keep.map((at) => cellText(row[at]));
      for (let k = 0; k < times; k += 1) {
        if (eachRow) eachRow(cells, header);
        rows.push(cells);
      }
    }
  } finally {
    table.close();
  }
  return { header, rows, sourceSha256: table.sourceSha256 };
}

const DATE = /^\d{4}-\d{2}-\d{2}([T ][\d:.]+(Z|[+-]\d{2}:?\d{2})?)?$/;

function bars(counts) {
  let max = 0;
  for (const c of counts) if (c > max) max = c;
  if (counts.length === 0 || max === 0) return [0];
  return counts.map((c) => Math.round((c / max) * 1000) / 1000);
}

// Halves, so that a range from -1e308 to 1e308 does not overflow.
function bin(v, lo, hi) {
  return hi === lo ? 0 : Math.max(0, Math.min(MAX_BARS - 1, Math.floor(((v / 2 - lo / 2) / (hi / 2 - lo / 2)) * MAX_BARS)));
}

function charCount(s) {
  let n = s.length;
  for (let i = 0; i < s.length; i += 1) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) n -= 1;
  }
  return n;
}

// The number of distinct texts in a column with more than MAX_LABELS of them, where only that
// number is still needed: each text is kept as two 32-bit hashes in an open-addressed table, not
// as a key of its own (two different texts are taken for one with odds of about one in 2^63
// per pair).
//
// The table grows in place, in a buffer that reserves room for the most distinct texts a table
// may hold: a table copied into a larger one would leave the old behind, outside the heap, until
// a full collection (tens of megabytes over a table of many distinct columns). It is kept at most
// three quarters full and grows by half: its slots are most of what a column of distinct values
// costs the inspection.
const MAX_LOAD = 0.75;
const MAX_SLOTS = Math.ceil((MAX_DATA_ROWS + 2) / MAX_LOAD) + 1;
let regrown = null; // one buffer for the entries of whichever table is growing
class DistinctCounter {
  constructor() {
    this.buffer = new ArrayBuffer(2 * 4096 * 4, { maxByteLength: 2 * MAX_SLOTS * 4 });
    this.slots = new Int32Array(this.buffer); // tracks the buffer's length
    this.size = 0;
  }

  add(key) {
    const [a, b] = standsFor(key) ?? DistinctCounter.hash(key);
    this.put(a, b);
  }

  // A text's two hashes (its second word never 0, which marks an empty slot).
  static hash(text) {
    return textHashes(text);
  }

  put(a, b) {
    const slots = this.slots;
    const n = slots.length / 2;
    // The first hash spread over the slots by multiplication, whatever their number.
    for (let i = Math.floor(((a >>> 0) * n) / 2 ** 32); ; i = i + 1 === n ? 0 : i + 1) {
      const sb = slots[2 * i + 1];
      if (sb === 0) {
        slots[2 * i] = a;
        slots[2 * i + 1] = b;
        this.size += 1;
        if (this.size > MAX_LOAD * n) this.grow();
        return;
      }
      if (sb === b && slots[2 * i] === a) return;
    }
  }

  grow() {
    const n = this.slots.length;
    // A column holds no more distinct texts than the table has rows, which the room reserved
    // holds at MAX_LOAD.
    const room = Math.min(MAX_SLOTS, Math.ceil((n / 2) * 1.5));
    if (room <= n / 2) return;
    regrown ??= new ArrayBuffer(0, { maxByteLength: MAX_SLOTS * 2 * 4 });
    if (regrown.byteLength < n * 4) regrown.resize(n * 4);
    const old = new Int32Array(regrown, 0, n);
    old.set(this.slots);
    this.buffer.resize(2 * room * 4);
    this.slots.fill(0, 0, n);
    this.size = 0;
    for (let i = 0; i < n; i += 2) if (old[i + 1] !== 0) this.put(old[i], old[i + 1]);
  }
}

// What the profile works out of one cell's text: the text, its length, whether it reads as a
// date, its hashes. A StoredText (one text many cells hold) keeps it for all of them, so a long
// text costs its length once however many cells hold it.
function cellFacts(raw) {
  if (raw instanceof StoredText && raw.facts !== undefined) return raw.facts;
  const v = cellText(raw);
  const facts = { v, len: v === '' ? 0 : charCount(v), date: v !== '' && DATE.test(v), hash: null };
  if (raw instanceof StoredText) raw.facts = facts;
  return facts;
}

// A lone low surrogate, which no workbook's or CSV's text holds (both come as UTF-8); a text that
// starts with one anyway (from a JSON escape) is counted by its hashes too, so no key is taken for
// another.
const STAND_IN = '\udc00';

// The key a text is counted under while its column may still be a category. A text no label may
// be (longer than a label may be), no number (past what a figure holds, blanks aside) and no date
// is counted under its hashes, not kept: a column of a few long texts would otherwise hold each
// of them to the end of the walk. Such a column is never offered as labels.
function countKey(facts) {
  const long = facts.len > MAX_LABEL_CHARS && !facts.date && facts.v.trim().length > 64;
  if (!long && !facts.v.startsWith(STAND_IN)) return facts.v;
  if (facts.hash === null) facts.hash = DistinctCounter.hash(facts.v);
  return `${STAND_IN}${facts.hash[0]}:${facts.hash[1]}`;
}

// The hashes a key from countKey stands for, or null for a text kept as itself.
function standsFor(key) {
  if (!key.startsWith(STAND_IN)) return null;
  const [a, b] = key.slice(1).split(':').map(Number);
  return [a, b];
}

// Column profiles over two walks of the rows, so that no column's values are held: the first
// (countColumns) counts values, kinds and ranges, the second (fillHistograms) fills the
// histograms. A column's values are counted one by one while it may still be a category
// (MAX_LABELS of them at most); past that only how many there are is kept. A row the sheet
// repeats counts once with its weight. What the first walk leaves for the second is plain data.
async function countColumns(table) {
  const width = table.fieldNames.length;
  const cols = table.fieldNames.map((name) => ({
    name, counts: new Map(), distinct: null, unique: 0, present: 0, missing: 0, tally: new NumberTally(), dates: 0,
    shortest: Infinity, longest: 0, histogram: null,
  }));
  let rowCount = 0;
  for await (const [row, times] of table.runs()) {
    rowCount += times;
    for (let i = 0; i < width; i += 1) {
      const c = cols[i];
      const facts = cellFacts(row[i]);
      const v = facts.v;
      if (v === '') {
        c.missing += times;
        continue;
      }
      c.present += times;
      if (c.counts !== null) {
        const key = countKey(facts);
        c.counts.set(key, (c.counts.get(key) || 0) + times);
        if (c.counts.size > MAX_LABELS) {
          c.distinct = new DistinctCounter();
          for (const key of c.counts.keys()) c.distinct.add(key);
          c.counts = null;
        }
      } else {
        if (facts.hash === null) facts.hash = DistinctCounter.hash(v);
        c.distinct.put(facts.hash[0], facts.hash[1]);
      }
      const len = facts.len;
      if (len < c.shortest) c.shortest = len;
      if (len > c.longest) c.longest = len;
      c.tally.add(v, times);
      if (facts.date) c.dates += times;
    }
  }
  // A number column (see NumberTally: its markers and stray words are missing values there,
  // whatever they say) or a column whose filled cells are mostly dates is profiled as one; a
  // column of codes whose digits read as numbers too is profiled as the codes it is first (some
  // written with a leading zero, and repeating as a category's values do).
  NumberTally.settle(cols.map((c) => c.tally));
  for (const c of cols) {
    c.unique = c.counts !== null ? c.counts.size : c.distinct.size;
    const unique = c.unique;
    const categoryLike = unique <= MAX_LABELS && unique < Math.max(2, rowCount * 0.5 + 1);
    const numeric = c.tally.numeric && !(c.tally.code && c.tally.zeroCodes && categoryLike);
    if (numeric || c.dates * 2 > c.present) {
      c.kind = numeric ? 'number' : 'date';
      c.comma = c.tally.decimalComma;
      c.missing += c.present - (c.kind === 'number' ? c.tally.numbers : c.dates);
      if (c.counts !== null) for (const key of [...c.counts.keys()]) if (!isValue(c, key)) c.counts.delete(key);
      c.unique = c.counts !== null ? c.counts.size : c.unique;
    } else if (categoryLike) c.kind = 'category';
    else c.kind = 'text';
    if (c.kind !== 'category' && c.present > 0) {
      const [lo, hi] = c.kind === 'number' ? c.tally.bounds : [c.shortest, c.longest];
      c.range = [lo, hi];
      c.histogram = new Array(hi === lo ? 1 : MAX_BARS).fill(0);
    }
    c.tally = null;
    c.distinct = null;
  }
  regrown = null;
  return { cols, rowCount };
}

function isValue(c, v) {
  return c.kind === 'number' ? Number.isFinite(readNumber(v, c.comma)) : c.kind !== 'date' || DATE.test(v);
}

async function fillHistograms(table, cols) {
  const width = cols.length;
  if (cols.some((c) => c.histogram)) {
    for await (const [row, times] of table.runs()) {
      for (let i = 0; i < width; i += 1) {
        const c = cols[i];
        if (!c.histogram) continue;
        const facts = cellFacts(row[i]);
        const v = facts.v;
        if (v === '' || !isValue(c, v)) continue;
        c.histogram[bin(c.kind === 'number' ? readNumber(v, c.comma) : facts.len, c.range[0], c.range[1])] += times;
      }
    }
  }
}

function columnProfiles(cols) {
  return cols.map((c) => ({
    name: c.name,
    profile_kind: c.kind,
    profile_bars: c.kind === 'category'
      ? bars([...c.counts.values()].sort((a, b) => b - a).slice(0, MAX_BARS))
      : bars(c.histogram || []),
    unique_count: c.unique,
    missing_count: c.missing,
    max_chars: c.longest,
  }));
}

const LABEL_NAME = /^(label|labels|class|category|target|intent|sentiment|topic|tag|y)$/i;
const GROUP_NAME = /(^|_|-|\b)(group|user|customer|account|session|thread|conversation|ticket|author|source|doc|document|id)$/i;

function recommend(columns, rowCount) {
  const labelable = columns.filter((c) => c.unique_count >= 2 && c.unique_count <= MAX_LABELS &&
    c.max_chars <= MAX_LABEL_CHARS && (rowCount < 5 || c.unique_count < rowCount));
  const label = labelable.find((c) => LABEL_NAME.test(c.name)) ||
    labelable.filter((c) => c.profile_kind === 'category').sort((a, b) => a.unique_count - b.unique_count)[0] || null;
  const others = columns.filter((c) => !label || c.name !== label.name);
  const group = others.find((c) => GROUP_NAME.test(c.name)) || null;
  const inputs = others.filter((c) => (!group || c.name !== group.name) && c.profile_kind === 'text');
  return {
    input_columns: (inputs.length ? inputs : others.filter((c) => !group || c.name !== group.name))
      .slice(0, MAX_INPUT_COLUMNS).map((c) => c.name),
    label_column: label ? label.name : null,
    group_column: group ? group.name : null,
  };
}

// Inspects a table in two steps: `counted` is what the first left for the second, which fills
// the histograms. The second may run in a worker of its own, so that the first walk's heap (what
// it counted with and the garbage it made) is let go as a whole before the rows are read again:
// `passOn(counted)` answers whether another has taken the second step up (see run).
async function inspectCsv(args, counted = null, passOn = null) {
  let step = counted;
  if (step === null) {
    const flags = readFlags(args, ['source', 'artifact-root']);
    const source = resolveExisting(flags.source, 'source');
    const root = requireWorkloadRoot(flags['artifact-root']);
    const table = await openOrFail(source);
    try {
      const { cols, rowCount } = await countColumns(table);
      step = {
        source, root, sourceSha256: table.sourceSha256, format: table.format, rowCount, cols,
        head: { fieldNames: table.fieldNames, rowCount: table.rowCount },
      };
      if (cols.some((c) => c.histogram)) {
        const copy = table.copy();
        if (copy !== null && passOn !== null && await passOn({ ...step, copy })) return { passed: true };
        await fillHistograms(table, cols);
      }
    } finally {
      table.close();
    }
  } else {
    const table = await openOrFail(step.source, { copy: step.copy, head: step.head });
    try {
      await fillHistograms(table, step.cols);
    } finally {
      table.close();
    }
  }
  const { source, root, sourceSha256, rowCount, cols } = step;
  const header = step.head.fieldNames;
  const columns = columnProfiles(cols);
  const counts = cols.map((c) => c.counts);
  const mapping = recommend(columns, rowCount);
  const labelAggregates = {};
  if (mapping.label_column) {
    for (const [label, n] of counts[header.indexOf(mapping.label_column)]) labelAggregates[label] = n;
  }
  const artifactPath = path.join(root, 'csv-inspection.json');
  const inspection = {
    schema_version: INSPECTION_SCHEMA,
    local_only: true,
    payload_read: true,
    source_rows_persisted: false,
    row_preview_persisted: false,
    persisted_data: 'statistics-and-label-aggregates',
    source_path: source,
    source_sha256: sourceSha256,
    artifact_path: artifactPath,
    source_format: step.format,
    row_count: rowCount,
    column_count: header.length,
    columns,
    recommended_mapping: mapping,
    trainable_targets: columns.filter((c) => c.unique_count >= 2 && c.unique_count <= MAX_LABELS).map((c) => c.name),
    label_aggregates: { column: mapping.label_column, counts: labelAggregates },
    row_preview: [],
  };
  writePrivateAtomic(artifactPath, `${JSON.stringify(inspection, null, 2)}\n`, { what: 'inspection' });
  return inspection;
}

// Runs of white space other than one plain space: the only ones folding changes. Matching just
// those keeps a long text of single spaces from being rebuilt piece by piece (seconds a value).
const LOOSE_SPACE = /\s{2,}|[^\S ]/g;
const CLOSING_MARKS = new Set(['"', "'", '>', ')', ']']);

// A value in compatibility form, lower case, every run of white space one space, trimmed.
// Compatibility form leaves ASCII as it is, so plain ASCII text skips it.
function foldedText(value) {
  const compatible = /[^\x00-\x7f]/.test(value) ? value.normalize('NFKC') : value;
  return compatible.toLowerCase().replace(LOOSE_SPACE, ' ').trim();
}

// Group values that differ only in letter case, spacing or a reference decoration ("#123",
// "<a@b>", quotes) are one group.
function normaliseGroup(value) {
  let key = foldedText(value).replace(/^["'<#(\[]+/, '');
  // The closing marks are cut by hand: a pattern anchored at the end would try every run of
  // them in the value, the square of its length when a long run stands before other text.
  let end = key.length;
  while (end > 0 && CLOSING_MARKS.has(key[end - 1])) end -= 1;
  return key.slice(0, end).trim();
}

function splitCounts(n) {
  if (n < 3) return [n, 0, 0];
  const train = Math.min(Math.max(Math.floor((n * 70) / 100), 1), n - 2);
  const dev = Math.min(n - 1 - train, Math.max(1, Math.floor((n * 15) / 100)));
  return [train, dev, n - train - dev];
}

// Identical inputs in two splits would let the model be scored on what it was trained on. The
// key keeps the columns apart, so two rows whose joined texts merely look alike stay apart.
function inputKey(inputs) {
  return JSON.stringify(inputs.map(foldedText));
}

// A prepared dataset never changes: its folder is named by an id made from the source and the
// mapping, so another mapping is another dataset. Preparing the same table with the same mapping
// again yields the same bytes; the existing files are then kept and only checked. The table may
// have moved since (same bytes, another path): the dataset is still the same one.
function keepExisting(dir, manifest, splitTexts) {
  const manifestPath = path.join(dir, 'dataset-manifest.json');
  if (!isRegular(manifestPath)) return null;
  let existing;
  try {
    existing = readJsonBounded(manifestPath, { what: 'dataset manifest', maxBytes: LIMITS.record, root: dir });
  } catch {
    existing = null;
  }
  const comparable = (m) => JSON.stringify({ ...m, source_path: null });
  const same = existing !== null && comparable(existing) === comparable(manifest) &&
    Object.entries(splitTexts).every(([name, text]) => {
      const file = path.join(dir, `${name}.jsonl`);
      try {
        return readBounded(file, { what: `${name} split`, maxBytes: LIMITS.split, root: dir }).equals(text);
      } catch {
        return false;
      }
    });
  if (!same) {
    fail(`the prepared dataset ${path.basename(dir)} already exists with other contents in ${dir}; a prepared dataset is never rewritten`);
  }
  return existing;
}

async function prepareClassification(args) {
  const flags = readFlags(args, ['source', 'artifact-root', 'label-column', 'group-column'], ['input-column']);
  const source = resolveExisting(flags.source, 'source');
  const root = requireWorkloadRoot(flags['artifact-root']);
  const inspectionPath = path.join(root, 'csv-inspection.json');
  if (!isRegular(inspectionPath)) fail('the artifact root holds no csv-inspection.json; inspect the table first');
  const labelColumn = (flags['label-column'] || '').trim();
  const groupColumn = (flags['group-column'] || '').trim();
  const inputColumns = flags['input-column'];
  if (!labelColumn || !groupColumn) fail('--label-column and --group-column are required');
  if (inputColumns.length < 1 || inputColumns.length > MAX_INPUT_COLUMNS) {
    fail(`give 1 to ${MAX_INPUT_COLUMNS} --input-column values`);
  }
  if (labelColumn === groupColumn) fail('the label and leakage group must be different columns');
  if (inputColumns.some((c) => c.trim() === labelColumn)) {
    fail(`the label column ${JSON.stringify(labelColumn)} cannot also be an input column: the answer would be part of the input`);
  }

  let inputsAt = null;
  let labelsAt = -1;
  let least = 0;
  const counted = new DistinctCounter();
  const { header, rows, sourceSha256 } = await readTable(source, [...inputColumns, labelColumn, groupColumn], (cells, names) => {
    inputsAt ??= inputColumns.map((name) => names.indexOf(name)).filter((at) => at >= 0);
    if (labelsAt < 0) labelsAt = names.indexOf(labelColumn);
    if (labelsAt < 0 || cells[labelsAt].trim() === '') return;
    const inputs = inputsAt.map((at) => cells[at].trim());
    if (inputs.every((v) => v === '')) return;
    const before = counted.size;
    counted.add(inputKey(inputs));
    if (counted.size === before) return;
    for (const v of inputs) least += 2 * v.length;
    if (least > MAX_SPLITS_BYTES) fail(SPLITS_REFUSAL);
  });
  let inspected;
  try {
    inspected = readJsonBounded(inspectionPath, { what: 'inspection', maxBytes: LIMITS.record, root });
  } catch {
    return fail('csv-inspection.json is unreadable; inspect the table again');
  }
  if (inspected.source_sha256 !== sourceSha256) fail('the table changed after it was inspected; inspect it again');
  const index = (name) => {
    const at = header.indexOf(name);
    if (at < 0) fail(`the column ${JSON.stringify(name)} is not in the table`);
    return at;
  };
  const inputAt = inputColumns.map(index);
  const labelAt = index(labelColumn);
  const groupAt = index(groupColumn);

  const mapping = { group_column: groupColumn, input_columns: inputColumns, label_column: labelColumn };
  const mappingSha256 = sha256(JSON.stringify(mapping));
  const examples = [];
  let skipped = 0;
  rows.forEach((row, i) => {
    // `inputs` is what the classifier reads, one value per input column; `text` is the same
    // example joined for people to read (the preview) and is never split again.
    const inputs = inputAt.map((at) => row[at].trim());
    const text = joinedText(inputColumns, inputs);
    const label = row[labelAt].trim();
    if (text === '' || label === '') {
      skipped += 1;
      return;
    }
    if ([...label].length > MAX_LABEL_CHARS) fail(`the label on data row ${i + 1} is longer than ${MAX_LABEL_CHARS} characters`);
    // A row without a group value stands alone; rows with the same text still share a group.
    const groupValue = normaliseGroup(row[groupAt]);
    const groupKey = groupValue === '' ? `inputs:${sha256(JSON.stringify(inputs))}` : `group:${groupValue}`;
    examples.push({
      example_id: sha256(`${mappingSha256}\0${sourceSha256}\0${i}`).slice(0, 24),
      group_id: sha256(groupKey).slice(0, 24),
      label,
      text,
      inputs,
    });
  });
  // The examples hold what the splits need from here on.
  rows.length = 0;
  const labels = [...new Set(examples.map((e) => e.label))].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  if (labels.length < 2 || labels.length > MAX_LABELS) {
    fail(`classification needs 2 to ${MAX_LABELS} labels; this table has ${labels.length}`);
  }

  // Each group joins the stratum of its most frequent label; within a stratum, groups are
  // ordered by their id (a hash), so the split depends on the data only.
  const groups = new Map();
  for (const e of examples) {
    if (!groups.has(e.group_id)) groups.set(e.group_id, { id: e.group_id, rows: [], labels: new Map() });
    const g = groups.get(e.group_id);
    g.rows.push(e);
    g.labels.set(e.label, (g.labels.get(e.label) || 0) + 1);
  }
  const strata = new Map();
  for (const g of groups.values()) {
    const top = [...g.labels.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1))[0][0];
    if (!strata.has(top)) strata.set(top, []);
    strata.get(top).push(g);
  }
  const splits = [[], [], []];
  for (const label of [...strata.keys()].sort()) {
    const list = strata.get(label).sort((a, b) => (a.id < b.id ? -1 : 1));
    const [train, dev] = splitCounts(list.length);
    list.forEach((g, k) => {
      const split = splits[k < train ? 0 : k < train + dev ? 1 : 2];
      for (const row of g.rows) split.push(row);
    });
  }
  // An input already in an earlier split (train, then dev, then holdout) is dropped from the
  // later one, even when its rows belong to different groups.
  const seenInputs = new Map();
  let duplicatesDropped = 0;
  const filled = splits.map((list) => list.length > 0);
  splits.forEach((list, k) => {
    splits[k] = list.filter((e) => {
      const key = inputKey(e.inputs);
      const first = seenInputs.get(key);
      if (first === undefined) seenInputs.set(key, k);
      else if (first !== k) {
        duplicatesDropped += 1;
        return false;
      }
      return true;
    });
  });
  const names = ['train', 'dev', 'holdout'];
  names.forEach((name, k) => {
    if (splits[k].length > 0) return;
    if (filled[k]) {
      fail(`the ${name} split would be empty: every input in it already stands in an earlier split `
        + `(${duplicatesDropped} repeated inputs dropped); choose input columns that tell the rows apart`);
    }
    fail(`the ${name} split would be empty; the table needs at least 3 leakage groups per label`);
  });
  const heldLabels = new Set(splits[2].map((e) => e.label));
  const unevaluated = labels.filter((l) => !heldLabels.has(l));
  const notices = [];
  if (unevaluated.length) {
    notices.push(`${unevaluated.length === 1 ? 'The label' : 'The labels'} ${unevaluated.map((l) => JSON.stringify(l)).join(', ')} `
      + `${unevaluated.length === 1 ? 'has' : 'have'} too few leakage groups (fewer than 3) to reach the held-out split, `
      + 'so no held-out score says anything about them.');
  }
  if (duplicatesDropped) {
    notices.push(`${duplicatesDropped} ${duplicatesDropped === 1 ? 'row was' : 'rows were'} dropped because the same input already stood in an earlier split.`);
  }

  const stem = path.basename(source, path.extname(source)).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 48);
  // Examples that keep their columns apart are another dataset than the joined ones of before.
  const datasetId = `${stem || 'table'}-${sha256(`${sourceSha256}\0${mappingSha256}\0${EXAMPLE_FORM}`).slice(0, 16)}`;
  ensurePrivateDir(path.join(root, 'classification'), { what: 'dataset folder', root });
  const dir = path.join(root, 'classification', datasetId);
  ensurePrivateDir(dir, { what: 'dataset folder', root });
  const splitTexts = {};
  const splitRecords = {};
  const line = (e) => `${JSON.stringify({ schema_version: EXAMPLE_SCHEMA, ...e })}\n`;
  names.forEach((name, k) => {
    // A split's lines are measured first, then written into one buffer of their size: the split
    // is held once, as its bytes, and one past its file bound is refused before it is built.
    let bytes = 0;
    for (const e of splits[k]) {
      bytes += Buffer.byteLength(line(e), 'utf8');
      if (bytes > LIMITS.split) {
        fail(`the ${name} split would be larger than ${LIMITS.split / (1024 * 1024)} MiB; use fewer rows or input columns, or shorter text`);
      }
    }
    const text = Buffer.allocUnsafe(bytes);
    let at = 0;
    for (const e of splits[k]) at += text.write(line(e), at, 'utf8');
    splitTexts[name] = text;
    splitRecords[name] = { path: path.join(dir, `${name}.jsonl`), row_count: splits[k].length, sha256: sha256(text) };
  });
  const manifestPath = path.join(dir, 'dataset-manifest.json');
  const labelCounts = {};
  for (const e of examples) labelCounts[e.label] = (labelCounts[e.label] || 0) + 1;
  const manifest = {
    schema_version: DATASET_SCHEMA,
    dataset_id: datasetId,
    source_sha256: sourceSha256,
    source_path: source,
    mapping_sha256: mappingSha256,
    mapping_confirmation: 'caller-provided',
    local_only: true,
    network_required: false,
    source_rows_persisted_as_transformed_examples: true,
    labels,
    label_counts: labelCounts,
    unevaluated_labels: unevaluated,
    mapping,
    split_policy: {
      name: SPLIT_POLICY,
      group_key: groupColumn,
      group_normalization: GROUP_NORMALIZATION,
      no_group_overlap: true,
    },
    splits: splitRecords,
    skipped_rows: skipped,
    duplicate_inputs_dropped: duplicatesDropped,
    notices,
    artifact_root: dir,
    manifest_path: manifestPath,
  };
  const existing = keepExisting(dir, manifest, splitTexts);
  if (existing) return existing;
  // The manifest goes last: a folder without one was never a dataset anyone used.
  names.forEach((name) => writePrivateAtomic(splitRecords[name].path, splitTexts[name], { what: `${name} split`, maxBytes: LIMITS.split, root }));
  writePrivateAtomic(manifestPath, `${JSON.stringify(manifest, null, 2)}\n`, { what: 'dataset manifest', root });
  return manifest;
}

// The table is read in a worker whose young generation is kept small: reading a table makes
// much short-lived garbage, and a young generation of the usual size would add tens of
// megabytes to every inspection. Its old generation gets the limit this process has (a large
// workbook read whole by the library may need it), named, so that a heap run out ends in a
// sentence, not in the engine's report.
const WORKER_LIMITS = {
  maxYoungGenerationSizeMb: 4,
  maxOldGenerationSizeMb: Math.floor(require('node:v8').getHeapStatistics().heap_size_limit / (1024 * 1024)),
};

// The second step of an inspection is offered to this worker's parent, which opens the copy of
// the table for itself before this worker (and what it opened) ends.
function passOn(next) {
  return new Promise((resolve) => {
    parentPort.once('message', (m) => resolve(m.taken === true));
    parentPort.postMessage({ next });
  });
}

async function work(words, args, counted) {
  try {
    const result = words[1] === 'inspect-csv' ? await inspectCsv(args, counted, passOn) : await prepareClassification(args);
    if (result.passed) return { code: 0, passed: true };
    return { code: 0, out: `${JSON.stringify(result)}\n` };
  } catch (e) {
    // A table refused on any walk of its rows (a reader that fails later on) is the user's words.
    const said = e instanceof Fault || e instanceof TableError;
    const message = said ? e.message : `internal error: ${e.message}`;
    return { code: said ? 2 : 1, err: `tarnquiver: ${message.replace(/\s+/g, ' ')}\n` };
  }
}

// A worker may offer the next step (`next`, with the copy of the table it read) to a new worker.
// The copy is opened again here, as this thread's own, before the offering worker ends: a worker's
// descriptors close with it. The new worker borrows it; it is closed once that worker is done.
function run(words, args) {
  return new Promise((resolve) => {
    const start = (counted, lent) => {
      const worker = new Worker(__filename, { workerData: { words, args, counted }, resourceLimits: WORKER_LIMITS, stdout: false, stderr: false });
      let answer = null;
      let next = null;
      worker.on('message', (m) => {
        if (m && m.next && next === null) {
          try {
            next = { ...m.next, copy: { ...m.next.copy, fd: fs.openSync(`/proc/self/fd/${m.next.copy.fd}`, 'r') } };
          } catch {
            // No way to keep the copy past the worker: it takes the step itself.
          }
          worker.postMessage({ taken: next !== null });
          return;
        }
        answer = m;
      });
      worker.on('error', (err) => {
        answer = {
          code: 1,
          err: err.code === 'ERR_WORKER_OUT_OF_MEMORY' ? 'tarnquiver: the table did not fit in the memory given to reading it\n'
            : `tarnquiver: internal error: ${String(err.message).replace(/\s+/g, ' ')}\n`,
        };
      });
      worker.on('exit', () => {
        if (lent !== undefined) fs.closeSync(lent);
        if (next !== null && answer && answer.passed) {
          start(next, next.copy.fd);
          return;
        }
        if (next !== null) fs.closeSync(next.copy.fd);
        const done = answer || { code: 1, err: 'tarnquiver: internal error: the table reader stopped without an answer\n' };
        if (done.out) process.stdout.write(done.out);
        if (done.err) process.stderr.write(done.err);
        resolve(done.code);
      });
    };
    start(null);
  });
}

if (!isMainThread && workerData && Array.isArray(workerData.words)) {
  work(workerData.words, workerData.args, workerData.counted ?? null).then((m) => parentPort.postMessage(m));
}

module.exports = { run, normaliseGroup, splitCounts, readTable, joinedText };
