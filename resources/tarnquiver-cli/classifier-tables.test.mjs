// Tables through the whole local road (inspect-csv, prepare-classification, train-classification,
// predict-classification): numbers are learnt as numbers, also when missing values are written
// as markers, and a table at the size limits goes through end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'bundle', 'tarnquiver.js');
const LIMIT_BYTES = 33554432;

function cli(home, args, input) {
  return spawnSync(process.execPath, [script, ...args], {
    env: { ...process.env, HOME: home }, input, encoding: 'utf8', maxBuffer: 64 << 20,
  });
}

function ok(out) {
  assert.equal(out.status, 0, out.stderr);
  return out.stdout;
}

function home(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-tables-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  return { dir, root };
}

// Deterministic pseudo-random numbers in [0, 1).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// inspect, prepare with the given inputs (group: row_id, label: label), train; the run record.
function road(h, source, inputs, runId = 'run-1') {
  ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json']));
  const prepared = JSON.parse(ok(cli(h.dir, ['capture-import', 'prepare-classification', '--source', source,
    '--artifact-root', h.root, '--label-column', 'label', '--group-column', 'row_id',
    ...inputs.flatMap((c) => ['--input-column', c]), '--json'])));
  const lines = ok(cli(h.dir, ['capture-import', 'train-classification', '--manifest', prepared.manifest_path,
    '--run-id', runId, '--model', 'tarnquiver-cpu-ngram-logreg-v1', '--jsonl'])).trim().split('\n');
  return { prepared, record: JSON.parse(lines.at(-1)).result };
}

function predict(h, record, text) {
  return JSON.parse(ok(cli(h.dir, ['capture-import', 'predict-classification', '--run-manifest', record.manifest_path,
    '--text-stdin', '--json'], text))).label;
}

test('numeric columns are learnt as numbers, alone and beside a text column', (t) => {
  const h = home(t);
  const next = rng(11);
  // The label is a linear rule over two measurements; the note is filler that says nothing.
  const lines = ['row_id,width,height,note,label'];
  for (let i = 0; i < 600; i += 1) {
    const width = (next() * 100).toFixed(2);
    const height = (next() * 40 - 20).toFixed(3);
    const label = Number(width) + 2 * Number(height) + (next() - 0.5) * 6 > 50 ? 'large' : 'small';
    lines.push(`r${i},${width},${height},${['plain note', 'another remark', 'see ticket'][i % 3]},${label}`);
  }
  const source = path.join(h.dir, 'shapes.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);

  for (const inputs of [['width', 'height'], ['width', 'note', 'height']]) {
    const { record, prepared } = road(h, source, inputs, `run-${inputs.length}`);
    assert.ok(record.heldout.accuracy >= record.baseline.accuracy + 0.25,
      `${inputs}: ${record.heldout.accuracy} against the majority's ${record.baseline.accuracy}`);
    assert.ok(record.heldout.accuracy >= 0.9, `${inputs}: ${record.heldout.accuracy}`);

    // Standardised with the training split's statistics, not the whole table's.
    const model = JSON.parse(fs.readFileSync(record.model.path, 'utf8'));
    const train = fs.readFileSync(prepared.splits.train.path, 'utf8').trim().split('\n').map((l) => JSON.parse(l).text);
    const widths = train.map((text) => Number(/^width: (.*)$/m.exec(text)[1]));
    const mean = widths.reduce((a, b) => a + b, 0) / widths.length;
    const saved = model.features.table.numeric_columns;
    assert.deepEqual(saved.map((c) => c.name), ['width', 'height']);
    assert.ok(Math.abs(saved[0].mean - mean) < 1e-9, `${saved[0].mean} against ${mean}`);

    // A prediction reads the same features from a typed example.
    const typed = inputs.map((c) => `${c}: ${{ width: '95', height: '15', note: 'plain note' }[c]}`).join('\n');
    assert.equal(predict(h, record, typed), 'large');
    assert.equal(predict(h, record, typed.replace('95', '3').replace('15', '-18')), 'small');
  }
});

test('a number column with a few huge values, standardised, cannot throw the text fit about: it ends near the optimum', async () => {
  const req = createRequire(import.meta.url);
  const { LogisticRegression } = req('./bundle/tool/capture-import-train.js');
  const { fitFullBatch } = req('./bundle/tool/classifier-features.js');
  const next = rng(3);
  const K = 3;
  // A word tells the label (one row in five another's word); the number says nothing, and one row
  // in fifty is a thousand times the rest, so standardised it stands near nine spreads out.
  const raw = [];
  const ys = [];
  const cues = [];
  for (let i = 0; i < 300; i += 1) {
    raw.push(i % 50 === 7 ? 1000 + next() * 1000 : next() * 10);
    ys.push(i % K);
    cues.push(next() < 0.8 ? i % K : Math.floor(next() * K));
  }
  const mean = raw.reduce((a, b) => a + b, 0) / raw.length;
  const sd = Math.sqrt(raw.reduce((a, b) => a + (b - mean) ** 2, 0) / raw.length);
  const xs = raw.map((x, i) => ({ idx: Int32Array.of(0, 1 + cues[i]), val: Float64Array.of((x - mean) / sd, 1) }));
  const loss = (model) => {
    const s = new Float64Array(K);
    let total = 0;
    xs.forEach((x, i) => {
      model.scores(x, s);
      const max = Math.max(...s);
      total += max + Math.log(s.reduce((a, v) => a + Math.exp(v - max), 0)) - s[ys[i]];
    });
    return total / xs.length;
  };
  const none = async () => {};
  const optimum = loss(await fitFullBatch(new LogisticRegression(1 + K, K), xs, ys, { lambda: 1e-6, checkpoint: none }));
  const fitted = await new LogisticRegression(1 + K, K).fit(xs, ys, { lambda: 1e-6, epochs: 20, seed: 1, onEpoch: none, checkpoint: none });
  // A step of the same size for every row ended at twice the optimum's loss.
  assert.ok(loss(fitted) < optimum + 0.1, `${loss(fitted)} against the optimum's ${optimum}`);
});

test('a cell reads as a person reads it, and a column whose filled cells are mostly numbers is a number column', () => {
  const req = createRequire(import.meta.url);
  const { readNumber } = req('./bundle/tool/cell-numbers.js');
  const { TableFeatures } = req('./bundle/tool/classifier-features.js');
  // A cell, its value in a column of decimal points and in one of decimal commas (null: none).
  const cells = [
    ['42', 42, 42], ['-3.5', -3.5, null], ['1e3', 1000, 1000], ['1.79769e+308', 1.79769e308, null], ['.5', 0.5, null],
    ['$1,234.56', 1234.56, null], ['(1,234.56)', -1234.56, null], ['-$5', -5, -5], ['$-5', -5, -5], ['US$ 12', 12, 12],
    ['12.5%', 0.125, null], ['12,5 %', null, 0.125], ['1,200', 1200, 1.2], ['0,125', null, 0.125], ['1.234,56 \u20ac', null, 1234.56],
    [' 1 200 ', 1200, 1200], ['1\u00a0200', 1200, 1200], ["1'234.50", 1234.5, null], ['1,00,000', 100000, null], ['\u22127', -7, -7],
    // Markers of a missing value, whatever their spelling, and what a person would not read as one figure.
    ['', null, null], ['.', null, null], ['-', null, null], ['--', null, null], ['n.a.', null, null], ['<NA>', null, null],
    ['missing', null, null], ['nil', null, null], ['unknown', null, null], ['NaN', null, null], ['Infinity', null, null],
    ['1e400', null, null], ['555 1234', null, null], ['2024-01-05', null, null], ['12-05', null, null], ['1,2,3', null, null],
    ['$12%', null, null], ['12 kg', null, null], ['0x1F', null, null],
  ];
  for (const [cell, point, comma] of cells) {
    assert.deepEqual([readNumber(cell, false), readNumber(cell, true)].map((x) => (Number.isNaN(x) ? null : x)), [point, comma],
      JSON.stringify(cell));
  }

  // Columns of 400 cells: per case, how a figure is written, what some cells hold instead and how
  // many, the kind the column gets and whether it reads with a decimal comma. A number column's
  // mean is that of the figures its cells are written from: its cells read as they were meant.
  const next = rng(3);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const plain = (x) => x.toFixed(2);
  const money = (x) => `$${x.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
  const euro = (x) => `${x.toLocaleString('de-DE', { minimumFractionDigits: 2, maximumFractionDigits: 2 })} \u20ac`;
  const spellings = ['.', 'missing', 'n.a.', 'nil', '<NA>', 'unknown', 'not recorded'];
  const cases = [
    ['five spellings in 8% of the cells', plain, spellings.slice(0, 5), 0.08, 'number', false],
    ['seven spellings in 42% of the cells', plain, spellings, 0.42, 'number', false],
    ['a stray word in 3% of the cells', plain, ['unknown'], 0.03, 'number', false],
    ['currency and thousands separators', (x) => money(x * 100), ['-'], 0.05, 'number', false],
    ['percent signs and blanks around', (x) => ` ${x.toFixed(1)}% `, [], 0, 'number', false],
    ['thousands without decimals', (x) => Math.round(x * 1000).toLocaleString('en-US'), ['n/a'], 0.1, 'number', false],
    ['decimal commas and euro signs', (x) => euro(x * 100), ['k. A.'], 0.1, 'number', true],
    // Words that many cells hold alike beside figures are markers: the figures make the column.
    ['figures beside words in 55% of the cells', plain, ['red', 'green', 'blue'], 0.55, 'number', false],
    ['a lab\'s markers in 90% of the cells', plain, ['k.A.', '<LOD', 'NR'], 0.9, 'number', false],
    ['figures in 0.5% of the cells', plain, ['red', 'green', 'blue'], 0.995, 'category', false],
    ['figures beside a different word in each cell', plain, Array.from({ length: 400 }, (_, i) => `note ${i}`), 0.55, 'text', false],
    // A column is judged by the cells that hold a value: markers of a missing one take no part,
    // whatever their share and spelling.
    ['"n/a" in 60% of the cells', plain, ['n/a'], 0.6, 'number', false],
    ['five spellings in 85% of the cells', plain, ['N/A', 'NULL', '-', '?', 'none'], 0.85, 'number', false],
    ['words in 55% of the cells, spellings in 30%', plain, ['red', 'green', 'blue', 'n/a', 'NULL'], 0.85, 'number', false],
    ['a marker among short words', () => pick(['red', 'green', 'blue']), ['NA'], 0.1, 'category', false],
  ];
  for (const [name, write, others, share, kind, comma] of cases) {
    const figures = [];
    const rows = Array.from({ length: 400 }, () => {
      if (next() < share) return [pick(others)];
      const x = 1 + next() * 99;
      figures.push(write === plain ? Number(plain(x)) : x);
      return [write(x)];
    });
    const table = TableFeatures.fit(rows, ['amount']);
    const got = table.numeric.length ? 'number' : table.categories.length ? 'category' : 'text';
    assert.equal(got, kind, name);
    if (kind !== 'number') continue;
    const n = table.numeric[0];
    assert.equal(n.comma === true, comma, name);
    const scale = write === plain || name.startsWith('percent') ? 1 : name.startsWith('thousands') ? 1000 : 100;
    const mean = (figures.reduce((a, b) => a + b, 0) / figures.length) * (name.startsWith('percent') ? 0.01 : scale);
    assert.ok(Math.abs(n.mean - mean) < 1e-6 * Math.abs(mean) + 0.01, `${name}: mean ${n.mean} against ${mean}`);
    // Any other cell reads as a missing value: at the training mean, in no bin.
    for (const other of [...others, 'anything else']) {
      const { idx, val } = table.dense([other]);
      assert.deepEqual([idx[0], val[0]], [0, 0], `${name}: ${other}`);
      assert.ok(idx.length === 1 || (n.missing && idx.length === 2 && idx[1] === 1), `${name}: ${other}`);
    }
  }
  // A column that reads as many numbers with either mark ("1.449", "-499") takes the mark of the
  // table's other number columns: beside decimal commas, thousands.
  const beside = Array.from({ length: 200 }, (_, i) => [`${i % 7},${i % 10}5`, `${1 + (i % 9)}.${String(100 + i).slice(-3)}`]);
  const read = TableFeatures.fit(beside, ['rate', 'count']);
  assert.deepEqual(read.numeric.map((c) => c.comma === true), [true, true]);
  assert.ok(read.numeric[1].mean > 1000, `${read.numeric[1].mean}`);

  // Whether a value was missing is learnt where it tells the label, and left out where values
  // went missing at random.
  const labels = Array.from({ length: 600 }, (_, i) => i % 3);
  const at = (tells) => labels.map((y, i) => [(tells ? y === 2 && i % 2 === 0 : i % 7 === 0) ? 'n.a.' : String(i % 50)]);
  const told = TableFeatures.fit(at(true), ['amount'], labels);
  const random = TableFeatures.fit(at(false), ['amount'], labels);
  assert.equal(told.numeric[0].missing, true);
  assert.equal(random.numeric[0].missing, false);
  assert.deepEqual([...told.dense(['unknown']).idx], [0, 1]);
  assert.deepEqual(told.dense(['12']).idx.includes(1), false);
  // The saved form reads back into the same features.
  const again = TableFeatures.fromJSON(JSON.parse(JSON.stringify(told.toJSON())));
  for (const v of ['NA', '0', '12', '49', '1,000', '1e308']) assert.deepEqual(again.dense([v]), told.dense([v]), v);

  // Measured errors spread log-normally about a small median: one fifteen times the median is a
  // value inside the column's body; a sentinel or an export's overflow is a value too, drawn in
  // to the body's edge and marked as beyond it, and a farther value still orders beyond a nearer
  // one (in the saved model too). Only a cell that is no figure is missing.
  const gauss = rng(11);
  const errors = Array.from({ length: 400 }, (_, i) => {
    const z = Math.sqrt(-2 * Math.log(1 - gauss())) * Math.cos(2 * Math.PI * gauss());
    return [i === 5 ? '1e15' : String(0.026 * Math.exp(0.7 * z))];
  });
  const measured = TableFeatures.fit(errors, ['error']);
  assert.equal(measured.numeric[0].outer, true);
  const saved = TableFeatures.fromJSON(JSON.parse(JSON.stringify(measured.toJSON())));
  for (const t of [measured, saved]) {
    const z = (v) => t.dense([v]).val[0];
    assert.equal(t.dense(['0.396']).idx.includes(1), false);
    const order = ['-999', '-1', '0.01', '0.396', '50', '1e15', '1e300', '1.79769e+308'].map(z);
    for (let i = 1; i < order.length; i += 1) assert.ok(order[i] > order[i - 1], `${order}`);
    assert.ok(order.every((x) => Number.isFinite(x) && Math.abs(x) < 100), `${order}`);
    for (const far of ['1e15', '1.79769e+308', '-999']) assert.deepEqual([...t.dense([far]).idx].slice(0, 2), [0, 1], far);
    for (const none of ['', 'n/a', '1e999', 'twelve']) assert.deepEqual([...t.dense([none]).idx, ...t.dense([none]).val], [0, 0], none);
  }
  // A model saved with fences and no clip still reads a value beyond them as missing.
  const fenced = TableFeatures.fromJSON({ input_columns: ['error'], text_columns: 'separate',
    numeric_columns: [{ index: 0, name: 'error', mean: 0.03, scale: 0.02, body: [-0.2, 0.3], missing: false, edges: [] }] });
  assert.equal(fenced.dense(['1e15']).val[0], 0);
  assert.notEqual(fenced.dense(['0.25']).val[0], 0);
});

test('a skewed number column that is never negative is read on a log scale beside text, and alone where it spans orders of magnitude; saved and read back alike', () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  // size: log-normal, from ones to hundreds of thousands; shifted: the same less 5 (negative
  // values); even: evenly spread.
  const next = rng(8);
  const rows = Array.from({ length: 400 }, (_, i) => {
    const normal = Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
    const size = i === 3 ? 200003 : Math.round(Math.exp(3 + 2 * normal));
    return [String(size), `note ${i} on item ${i % 7}`, String(size - 5), String(i)];
  });
  const columns = ['size', 'note', 'shifted', 'even'];
  const logs = (table) => table.toJSON().numeric_columns.map((n) => n.log === true);
  const withText = TableFeatures.fit(rows, columns);
  assert.deepEqual(logs(withText), [true, false, false]);
  const huge = withText.dense(['200003', 'note 1', '0', '0']).val[0];
  assert.ok(huge > 3 && huge < 6, `${huge}`);
  const back = TableFeatures.fromJSON(JSON.parse(JSON.stringify(withText.toJSON())));
  for (const values of [['200003', 'x', '7', '9'], ['4', 'x', '-1', '300'], ['', 'x', '', '']]) {
    assert.deepEqual(back.dense(values), withText.dense(values));
  }
  // Without text the numbers are read as they are, but for a skewed column that spans orders of
  // magnitude (size: from ones to hundreds of thousands); count, as skewed, spans one.
  const count = (i) => String(i % 25 === 0 ? 40 + (i % 7) : 1 + (i % 3));
  const tableOnly = TableFeatures.fit(rows.map((r, i) => [r[0], r[2], r[3], count(i)]), ['size', 'shifted', 'even', 'count']);
  assert.deepEqual(logs(tableOnly), [true, false, false, false]);
  const backOnly = TableFeatures.fromJSON(JSON.parse(JSON.stringify(tableOnly.toJSON())));
  for (const values of [['200003', '7', '9', '1'], ['4', '-1', '300', '45'], ['', '', '', '']]) {
    assert.deepEqual(backOnly.dense(values), tableOnly.dense(values));
  }
});

test('a number column keeps its bins only where its label follows them, not a straight line', async () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const next = rng(17);
  const rows = Array.from({ length: 900 }, (_, i) => [(next() * 100).toFixed(1), (next() * 100).toFixed(1), `note ${i % 13}`]);
  const columns = ['band', 'line', 'note'];
  // Labels told by a middle range of band, and labels whose odds grow along a straight line of
  // line; the other column says nothing.
  const bandTells = rows.map((r) => (r[0] > 40 && r[0] < 60 ? 1 : 0));
  const lineTells = rows.map((r) => (next() < 1 / (1 + Math.exp((50 - r[1]) / 8)) ? 1 : 0));
  for (const [labels, kept] of [[bandTells, [true, false]], [lineTells, [false, false]]]) {
    const table = TableFeatures.fit(rows, columns, labels);
    assert.deepEqual(table.numeric.map((n) => n.edges.length > 0), [true, true]);
    const chosen = await table.keepTellingBins(rows, labels, async () => {});
    assert.deepEqual(chosen.numeric.map((n) => n.edges.length > 0), kept);
  }
});

test('formatted numbers and any spelling of a missing value read alike through the whole road: inspected, trained, predicted', (t) => {
  const h = home(t);
  const next = rng(21);
  // width as an amount of money, height as a percentage, each with missing values spelt
  // several ways; the label is a linear rule over the two.
  const lines = ['row_id,width,height,label'];
  const spellings = ['n.a.', '.', 'missing', '<NA>', 'nil', '?'];
  for (let i = 0; i < 600; i += 1) {
    const width = next() * 100;
    const height = next() * 40 - 20;
    const label = width + 2 * height + (next() - 0.5) * 6 > 50 ? 'large' : 'small';
    const cell = (text) => (next() < 0.12 ? spellings[Math.floor(next() * spellings.length)] : text);
    const money = `"$${(width * 100).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}"`;
    lines.push(`r${i},${cell(money)},${cell(` ${height.toFixed(1)}% `)},${label}`);
  }
  const source = path.join(h.dir, 'dirty.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const inspection = JSON.parse(ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json'])));
  const profiled = inspection.columns.filter((c) => c.name === 'width' || c.name === 'height');
  assert.deepEqual(profiled.map((c) => c.profile_kind), ['number', 'number']);
  for (const c of profiled) assert.ok(c.missing_count > 40 && c.missing_count < 110, `${c.name}: ${c.missing_count} missing`);
  const { record } = road(h, source, ['width', 'height']);
  assert.deepEqual(record.model.selection.column_kinds, { width: 'number', height: 'number' });
  assert.ok(record.heldout.accuracy >= 0.8, `${record.heldout.accuracy}`);
  // Typed as the table writes them, plainly, or as a missing value spelt any way: a word the
  // training split never held included.
  assert.equal(predict(h, record, 'width: $9,500.00\nheight: 15%'), 'large');
  assert.equal(predict(h, record, 'width: 9500\nheight: 0.15'), 'large');
  assert.equal(predict(h, record, 'width: unknown\nheight: -18 %'), 'small');
  assert.equal(predict(h, record, 'width: not recorded\nheight: n.a.'), predict(h, record, 'width:\nheight:'));
});

test('cells of the largest double neither break nor skew a model: trained, saved, reloaded, repeated and predicted alike', async (t) => {
  const h = home(t);
  const next = rng(13);
  // Three kinds by two sizes (a rule a straight line draws), and a size that says little; the
  // same table again with three cells of the largest double, one of them negative.
  const clean = ['row_id,petal,sepal,stem,label'];
  for (let i = 0; i < 450; i += 1) {
    const kind = i % 3;
    const petal = 1.5 + 2 * kind + next() * 1.6;
    const sepal = 5 + kind * 0.6 + next() * 1.5;
    clean.push(`r${i},${petal.toFixed(2)},${sepal.toFixed(2)},${(next() * 10).toFixed(1)},${['setosa', 'versicolor', 'virginica'][kind]}`);
  }
  const dirty = clean.map((line, i) => {
    if (i === 0 || i % 150 !== 7) return line;
    const cells = line.split(',');
    cells[1 + (i - 7) / 150] = i === 157 ? '-1.79769e+308' : '1.79769e+308';
    return cells.join(',');
  });
  const write = (name, lines) => {
    const file = path.join(h.dir, name);
    fs.writeFileSync(file, `${lines.join('\n')}\n`);
    return file;
  };
  const before = road(h, write('clean.csv', clean), ['petal', 'sepal', 'stem'], 'clean').record;
  const { record } = road(h, write('dirty.csv', dirty), ['petal', 'sepal', 'stem'], 'dirty');
  assert.equal(record.model.selection.chosen, 'tarnquiver-cpu-ngram-logreg-v1');
  assert.deepEqual(record.model.selection.column_kinds, { petal: 'number', sepal: 'number', stem: 'number' });
  assert.ok(record.heldout.accuracy >= before.heldout.accuracy - 0.02, `${record.heldout.accuracy} against ${before.heldout.accuracy} without them`);
  // Every statistic the model saved is a finite number.
  const model = JSON.parse(fs.readFileSync(record.model.path, 'utf8'));
  for (const n of model.features.table.numeric_columns) {
    for (const x of [n.mean, n.scale, ...n.clip]) assert.ok(typeof x === 'number' && Number.isFinite(x), `${n.name}: ${JSON.stringify(n)}`);
  }
  // Read back, it answers as it was scored, and a prediction of the extreme value is a finite
  // answer: the value reads as the largest (or smallest) of its column, never as a missing one.
  const repeat = JSON.parse(ok(cli(h.dir, ['capture-import', 'repeat-classification-evaluation', '--run-manifest', record.manifest_path, '--json'])));
  assert.equal(repeat.verdict.status, 'reproduced');
  assert.deepEqual(repeat.repeat, { accuracy: record.heldout.accuracy, macro_f1: record.heldout.macro_f1 });
  const answer = (text) => JSON.parse(ok(cli(h.dir, ['capture-import', 'predict-classification', '--run-manifest', record.manifest_path,
    '--text-stdin', '--json'], text)));
  const extreme = answer('petal: 1.79769e+308\nsepal: -1.79769e+308\nstem: 1e308');
  assert.ok(extreme.scores.every((s) => Number.isFinite(s.score) && s.score >= 0 && s.score <= 1), JSON.stringify(extreme.scores));
  assert.equal(answer('petal: 1.79769e+308\nsepal:\nstem:').label, 'virginica');
  assert.equal(answer('petal: 5.9\nsepal: 6.4\nstem: 1.79769e+308').label, 'virginica');

  // A column whose every value is near the largest double is a column like any other: its sums
  // and squares would overflow, its statistics do not.
  const { TableFeatures: Features } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const huge = Features.fit(Array.from({ length: 60 }, (_, i) => [`${1 + (i % 17) / 10}e308`, `-${1 + (i % 13) / 10}e308`]), ['a', 'b']);
  for (const n of huge.numeric) assert.ok(Number.isFinite(n.mean) && Number.isFinite(n.scale) && n.scale > 1e306, JSON.stringify(n));
  const dense = huge.dense(['1.5e308', '-1.79e308']).val;
  assert.ok(dense.every(Number.isFinite) && Math.abs(dense[0]) < 3 && Math.abs(dense[1]) < 3, `${dense}`);

  // A model that saved a statistic as null (an infinite one, as JSON writes it) is refused in
  // words, never answered with scores of no number.
  model.features.table.numeric_columns[0].scale = null;
  fs.writeFileSync(record.model.path, JSON.stringify(model));
  for (const verb of ['predict-classification', 'repeat-classification-evaluation']) {
    const out = cli(h.dir, ['capture-import', verb, '--run-manifest', record.manifest_path, ...(verb.startsWith('predict') ? ['--text-stdin'] : []), '--json'],
      'petal: 2\nsepal: 5\nstem: 3');
    assert.equal(out.status, 1, verb);
    assert.match(out.stderr, /statistics of the column "petal" that are not finite numbers; train it again/, verb);
  }

  // A run whose saved model would not read back so is refused before it says it succeeded, and
  // keeps no model: here the statistics are saved infinite, as they once were.
  const req = createRequire(import.meta.url);
  const { train } = req('./bundle/tool/capture-import-train.js');
  const { TableFeatures } = req('./bundle/tool/classifier-features.js');
  const saveAs = TableFeatures.prototype.toJSON;
  TableFeatures.prototype.toJSON = function infinite() {
    const saved = saveAs.call(this);
    return { ...saved, numeric_columns: saved.numeric_columns.map((n) => ({ ...n, scale: Infinity })) };
  };
  try {
    await assert.rejects(train({
      manifestPath: before.dataset.manifest_path, runId: 'infinite', requestedId: 'x', seed: 42, emit: () => {}, checkpoint: async () => {}, home: h.dir,
    }), /the saved model, read back, cannot be used: this classifier saved statistics of the column "petal" that are not finite numbers/);
    // One that answers another label names the example and what to do next.
    TableFeatures.prototype.toJSON = function shifted() {
      const saved = saveAs.call(this);
      return { ...saved, numeric_columns: saved.numeric_columns.map((n) => ({ ...n, mean: n.mean + 100 * n.scale })) };
    };
    await assert.rejects(train({
      manifestPath: before.dataset.manifest_path, runId: 'shifted', requestedId: 'x', seed: 42, emit: () => {}, checkpoint: async () => {}, home: h.dir,
    }), /the saved model, read back, gives another label than the run scored for held-out example \d+; no model was kept\. Train again from the same prepared dataset; if this check fails again, prepare the dataset again without/);
  } finally {
    TableFeatures.prototype.toJSON = saveAs;
  }
  const runs = path.join(path.dirname(before.dataset.manifest_path), 'classification-runs', 'infinite');
  assert.deepEqual(fs.readdirSync(runs), []);
});

test('a table at the limits (250,000 rows in 32 MiB) is inspected, prepared and trained; one row or byte more is refused', (t) => {
  const h = home(t);
  const next = rng(5);
  const rows = ['row_id,amount,rate,note,label'];
  for (let i = 0; i < 250000; i += 1) {
    const amount = Math.floor(next() * 1000);
    const rate = (next() * 10).toFixed(6);
    // A rate in fifty is missing, so the missing values are weighed over the whole table too.
    rows.push(`r${i},${amount},${i % 50 === 7 ? 'NA' : rate},n${i % 97},${amount + Number(rate) * 40 > 700 ? 'yes' : 'no'}`);
  }
  let body = `${rows.join('\n')}\n`;
  // The note of the last row pads the file to exactly the byte limit.
  const pad = LIMIT_BYTES - Buffer.byteLength(body);
  assert.ok(pad > 0);
  body = `${body.slice(0, body.lastIndexOf(',', body.length - 5))}${'x'.repeat(pad)}${body.slice(body.lastIndexOf(',', body.length - 5))}`;
  const source = path.join(h.dir, 'large.csv');
  fs.writeFileSync(source, body);
  assert.equal(fs.statSync(source).size, LIMIT_BYTES);

  const inspection = JSON.parse(ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json'])));
  assert.equal(inspection.row_count, 250000);
  assert.equal(inspection.columns.find((c) => c.name === 'amount').profile_kind, 'number');
  const { record } = road(h, source, ['amount', 'rate']);
  assert.equal(record.status, 'completed');
  const counts = record.dataset.row_counts;
  const manifest = JSON.parse(fs.readFileSync(record.dataset.manifest_path, 'utf8'));
  assert.equal(counts.train + counts.dev + counts.holdout + manifest.duplicate_inputs_dropped, 250000);
  assert.ok(record.heldout.accuracy >= record.baseline.accuracy + 0.2, `${record.heldout.accuracy} against ${record.baseline.accuracy}`);

  const inspect = (file) => cli(h.dir, ['capture-import', 'inspect-csv', '--source', file, '--artifact-root', h.root, '--json']);
  const oneByteMore = path.join(h.dir, 'larger.csv');
  fs.writeFileSync(oneByteMore, `${body} `);
  assert.match(inspect(oneByteMore).stderr, /1 to 33554432 bytes/);
  const oneRowMore = path.join(h.dir, 'longer.csv');
  fs.writeFileSync(oneRowMore, `${rows.join('\n')}\nr250000,1,1,n,no\n`);
  assert.match(inspect(oneRowMore).stderr, /at most 250000 delimited rows/);
});

test('a table of categories is fitted to convergence, and what the validation split cannot tell is told by whole-group folds', (t) => {
  const h = home(t);
  const next = rng(5);
  // The label is random: neither model can be clearly better on the validation split, so the
  // folds of the training and validation rows decide.
  const pick = (values) => values[Math.floor(next() * values.length)];
  const lines = ['row_id,colour,shape,size,maker,label'];
  for (let i = 0; i < 300; i += 1) {
    lines.push(`r${i},${pick(['red', 'green', 'blue', 'grey'])},${pick(['round', 'flat', 'tall'])},${pick(['S', 'M', 'L', 'XL', 'XXL'])},`
      + `${pick(['acme', 'globex', 'initech', 'hooli', 'stark', 'wayne', 'tyrell', 'soylent'])},${pick(['a', 'b', 'c'])}`);
  }
  const source = path.join(h.dir, 'noise.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const { record } = road(h, source, ['colour', 'shape', 'size', 'maker']);
  const { selection } = record.model;
  assert.deepEqual(selection.column_kinds, { colour: 'category', shape: 'category', size: 'category', maker: 'category' });
  const cv = selection.cross_validation;
  assert.ok(cv, JSON.stringify(selection));
  const rows = record.dataset.row_counts;
  assert.equal(cv.rows, rows.train + rows.dev);
  assert.equal(cv.folds, 5);
  assert.equal(selection.chosen, cv.classifier_chosen ? 'tarnquiver-cpu-ngram-logreg-v1' : 'tfidf-logistic-regression');
  assert.ok(cv.classifier_chosen || /^Cross-validation over the training and validation rows did not find/.test(record.verdict.reason),
    record.verdict.reason);

  // The folds choose by the same measure as `dev`: ahead by at least the square root of the rows
  // on which exactly one of the two is right. A few rows ahead over hundreds is a row's chance.
  const { foldsOf, clearlyBetter, Vectorizer, wordTerms } = createRequire(import.meta.url)('./bundle/tool/capture-import-train.js');
  const answers = (n, onlyA, onlyB) => {
    const truth = Array.from({ length: n }, (_, i) => i % 3);
    const a = truth.map((k, i) => (i >= onlyA && i < onlyA + onlyB ? (k + 1) % 3 : k));
    const b = truth.map((k, i) => (i < onlyA ? (k + 1) % 3 : k));
    return [a, b, truth];
  };
  for (const [onlyA, onlyB, chosen] of [[0, 0, true], [12, 8, false], [30, 24, false], [30, 20, true], [9, 0, true], [2, 0, true], [1, 1, false]]) {
    assert.equal(clearlyBetter(...answers(300, onlyA, onlyB)), chosen, `${onlyA} right only by the first, ${onlyB} only by the second`);
  }

  // A held-out row is read as a new row: a term no fitted row of its fold holds is unknown, and
  // what remains is scaled as a new row's vector is.
  const { Featurizer, TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const words = new Featurizer(TableFeatures.asOneText(['note']), new Vectorizer(wordTerms, { sublinear: true, kind: 'word' }));
  const docs = [['red apple pie'], ['green apple tart'], ['red plum zzyzx']];
  const xs = words.fitTransform(docs);
  const known = words.termsHeldBy(xs.slice(0, 2));
  const asNew = new Featurizer(TableFeatures.asOneText(['note']), new Vectorizer(wordTerms, { sublinear: true, kind: 'word' }));
  asNew.fitTransform(docs.slice(0, 2));
  const held = words.transform(docs[2], known);
  const vocabulary = (f, x) => [...x.idx].map((j) => f.vectorizer.terms[j]);
  assert.deepEqual(vocabulary(words, held), vocabulary(asNew, asNew.transform(docs[2])));
  assert.ok(Math.abs(held.val.reduce((n, v) => n + v * v, 0) - 1) < 1e-12);
  assert.ok(vocabulary(words, xs[2]).some((t) => /zzyzx/.test(t)) && !vocabulary(words, held).some((t) => /zzyzx/.test(t)));

  // Every row is held out exactly once, by the fold of its group, and never fitted on there.
  const pool = Array.from({ length: 60 }, (_, i) => ({ group: `g${i % 17}` }));
  const truth = pool.map((_, i) => (i === 3 ? -1 : i % 3));
  const folds = foldsOf(pool, truth);
  assert.ok(folds.length >= 2);
  const heldIn = new Map();
  for (const [f, fold] of folds.entries()) {
    assert.equal(fold.fit.length + fold.held.length, 59);
    for (const i of fold.held) {
      assert.ok(!heldIn.has(i));
      heldIn.set(i, f);
      assert.ok(!fold.fit.some((j) => pool[j].group === pool[i].group), `group ${pool[i].group} is fitted and held in fold ${f}`);
    }
  }
  assert.deepEqual([...heldIn.keys()].sort((a, b) => a - b), pool.map((_, i) => i).filter((i) => i !== 3));
});

test('the folds read each held-out row as a new row, and on a text beside a category with random labels that decides the saved model', (t) => {
  const h = home(t);
  const next = rng(7);
  const pick = (values) => values[Math.floor(next() * values.length)];
  // A few words each, drawn so that some repeat often and many are rare, and a colour: nothing
  // tells the label, so the validation split cannot choose and the folds decide. A held-out row
  // read with every term of the training rows, its own rare ones included, answers otherwise:
  // there the folds found the classifier 79 rows right against the baseline's 72, and kept the
  // baseline.
  const lines = ['row_id,note,colour,label'];
  for (let i = 0; i < 300; i += 1) {
    const words = Array.from({ length: 2 + Math.floor(next() * 5) }, () => `w${Math.floor(400 * next() ** 2)}`);
    lines.push(`r${i},${words.join(' ')},${pick(['red', 'green', 'blue', 'grey'])},${pick(['a', 'b', 'c'])}`);
  }
  const source = path.join(h.dir, 'noise.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const { record } = road(h, source, ['note', 'colour']);
  const { selection } = record.model;
  assert.deepEqual(selection.cross_validation, {
    folds: 5, rows: record.dataset.row_counts.train + record.dataset.row_counts.dev, classifier_right: 83, baseline_right: 73, classifier_chosen: true,
  });
  assert.equal(selection.chosen, 'tarnquiver-cpu-ngram-logreg-v1');
  assert.deepEqual(selection.column_kinds, { note: 'text', colour: 'category' });
});

test('codes read both ways: leading zeros or one width make codes of digits, and a code\'s leading part is kept where it alone tells', async () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const next = rng(29);
  const pick = (list) => list[Math.floor(next() * list.length)];
  // Per case: how a cell is written from its row number, and the views the column gets
  // ("number", "whole" and "prefix N"); without labels, every leading part whose values repeat.
  const views = (table) => [
    ...table.numeric.map(() => 'number'),
    ...table.categories.map((c) => (c.prefix ? `prefix ${c.prefix}` : 'whole')),
  ];
  const cases = [
    ['store codes with leading zeros', (i) => `0${1 + (i % 9)}${String(1 + (i % 7)).padStart(2, '0')}`, ['number', 'whole', 'prefix 2', 'prefix 3']],
    ['one width, no leading zero', (i) => String(100 + (i % 60)), ['number', 'whole', 'prefix 2']],
    ['digits of several widths', (i) => String(i % 300), ['number']],
    ['a missing spelling among codes', (i) => (i % 10 === 0 ? 'n/a' : `0${i % 50}`.padStart(3, '0')), ['number', 'whole', 'prefix 2']],
    ['one cell in a hundred with a leading zero is no code', (i) => (i % 100 === 3 ? '042' : String(1 + ((i * 37) % 400))), ['number']],
    ['decimals are no code', (i) => `0${(i % 90) / 10}`, ['number']],
  ];
  for (const [name, write, expected] of cases) {
    const table = TableFeatures.fit(Array.from({ length: 600 }, (_, i) => [write(i)]), ['code']);
    assert.deepEqual(views(table), expected, name);
    const back = TableFeatures.fromJSON(JSON.parse(JSON.stringify(table.toJSON())));
    for (const v of [write(7), write(8), '0999', '']) assert.deepEqual(back.dense([v]), table.dense([v]), `${name}: ${v}`);
  }
  // Zip codes whose first digit decides the label keep that digit; store codes whose store alone
  // decides keep the whole code only.
  const zips = Array.from({ length: 300 }, () => `${Math.floor(next() * 10)}${String(Math.floor(next() * 10000)).padStart(4, '0')}`);
  const stores = Array.from({ length: 120 }, (_, i) => `0${1 + (i % 9)}${String(1 + Math.floor(i / 9)).padStart(2, '0')}`);
  const storeLabel = new Map(stores.map((s) => [s, Math.floor(next() * 3)]));
  for (const [name, pool, label, expected] of [
    ['zip codes', zips, (z) => [0, 1, 2, 0, 2, 1, 1, 0, 2, 1][Number(z[0])], ['number', 'whole', 'prefix 1']],
    ['store codes', stores, (s) => storeLabel.get(s), ['number', 'whole']],
  ]) {
    const rows = Array.from({ length: 2400 }, () => [pick(pool)]);
    const labels = rows.map(([v]) => (next() < 0.1 ? Math.floor(next() * 3) : label(v)));
    const table = TableFeatures.fit(rows, ['code'], labels);
    assert.deepEqual(views(table), expected, name);
    const prefix = table.categories.find((c) => c.prefix);
    if (prefix) assert.deepEqual(table.dense(['01234']).idx.length, table.dense(['91234']).idx.length, name);
  }
  // Read both ways, a column keeps each reading only where it tells the label beyond the other: a
  // store's code does, and its number then tells nothing more; units padded to "000042", whose
  // label follows their number, keep the number and drop their codes.
  const units = Array.from({ length: 2400 }, () => 1 + Math.floor(next() * 600));
  const padded = units.map((u) => [String(u).padStart(6, '0')]);
  const unitLabels = units.map((u) => (next() < 0.1 ? Math.floor(next() * 3) : u < 170 ? 0 : u < 430 ? 1 : 2));
  const ledger = TableFeatures.fit(padded, ['units'], unitLabels);
  assert.deepEqual(views(ledger).slice(0, 2), ['number', 'whole']);
  const read = views(await ledger.keepTellingViews(padded, unitLabels, async () => {}));
  assert.ok(read[0] === 'number' && !read.includes('whole'), `${read}`);
  const storeRows = Array.from({ length: 2400 }, () => [pick(stores)]);
  const storeLabels = storeRows.map(([v]) => (next() < 0.1 ? Math.floor(next() * 3) : storeLabel.get(v)));
  const kept = await TableFeatures.fit(storeRows, ['code'], storeLabels).keepTellingViews(storeRows, storeLabels, async () => {});
  assert.deepEqual(views(kept), ['whole']);
});

// Tables whose cells allow two readings, through the whole road: no few cells turn quantities into
// codes or codes into quantities, a marker is known by how it stands in its column, whatever it
// says, and a column that reads both ways is given to the model both ways. Per case: the column's
// cell from a row's drawn value, the label from that value, the kind the inspection profiles, the
// kind the saved model reads, and the held-out accuracy it reaches at least.
test('no few cells decide what a column is: quantities, codes and markers each read as they stand', (t) => {
  const h = home(t);
  const next = rng(41);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const stores = Array.from({ length: 60 }, (_, i) => `0${1 + (i % 9)}${String(1 + Math.floor(i / 9)).padStart(2, '0')}`);
  const storeLabel = new Map(stores.map((s) => [s, pick(['east', 'west', 'north'])]));
  const products = Array.from({ length: 60 }, () => 10000 + Math.floor(next() * 90000));
  const productLabel = new Map(products.map((p) => [p, pick(['tools', 'garden', 'kitchen'])]));
  const zips = Array.from({ length: 80 }, () => `${Math.floor(next() * 10)}${String(Math.floor(next() * 10000)).padStart(4, '0')}`);
  const region = (zip) => ['south', 'west', 'east', 'central', 'west', 'south', 'east', 'central', 'south', 'west'][Number(zip[0])];
  const size = (x, lo, hi) => (x < lo ? 'small' : x < hi ? 'medium' : 'large');
  const cases = [
    // 3 of 900 quantities written with a leading zero, as a hand-typed sheet has them.
    ['stray leading zeros', (i) => {
      const units = i % 300 === 7 ? 42 : 1 + Math.floor(next() * 400);
      return [units === 42 && i % 300 === 7 ? '042' : String(units), size(units, 130, 270)];
    }, 'number', 'number', 0.9],
    // A fixed-width ledger export: every amount padded with zeros.
    // (Its codes are kept only where they tell the label beyond its numbers.)
    ['padded quantities', () => {
      const cents = Math.floor(next() * 120000);
      return [String(cents).padStart(8, '0'), size(cents, 37000, 83000)];
    }, 'number', /^number/, 0.9],
    // Store codes, 1% of them the head office's "HQ".
    ['codes with a few letters', () => {
      if (next() < 0.01) return ['HQ', 'north'];
      const store = pick(stores);
      return [store, storeLabel.get(store)];
    }, 'category', /category$/, 0.9],
    // Product codes of one width, 1% with a variant's suffix letter.
    ['codes with a suffix letter', () => {
      const product = pick(products);
      return [next() < 0.01 ? `${product}B` : String(product), productLabel.get(product)];
    }, 'number', /category$/, 0.9],
    // Zip codes, 3% written ZIP+4.
    ['postal codes with extensions', () => {
      const zip = pick(zips);
      return [next() < 0.03 ? `${zip}-${String(Math.floor(next() * 10000)).padStart(4, '0')}` : zip, region(zip)];
    }, 'category', /category$/, 0.9],
    // A lab's figures: below the detection limit "<LOD", not run "NR" or "k.A.", the figure in
    // one row in ten; "<LOD" tells a low value apart from one not measured.
    ['unlisted markers', () => {
      const x = next() * 100;
      const cell = x < 40 ? '<LOD' : next() < 0.85 ? pick(['NR', 'k.A.']) : x.toFixed(1);
      return [cell, size(x, 40, 70)];
    }, 'number', 'number and category', 0.6],
  ];
  cases.forEach(([name, draw, profiled, kind, floor], c) => {
    // Beside an amount that tells nothing, so that no two rows' inputs are alike.
    const lines = ['row_id,value,amount,label'];
    for (let i = 0; i < 900; i += 1) {
      const [value, label] = draw(i);
      lines.push(`r${i},${value},${(next() * 500).toFixed(2)},${label}`);
    }
    const source = path.join(h.dir, `shape-${c}.csv`);
    fs.writeFileSync(source, `${lines.join('\n')}\n`);
    const inspection = JSON.parse(ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json'])));
    assert.equal(inspection.columns[1].profile_kind, profiled, name);
    const { record } = road(h, source, ['value', 'amount'], `shape-${c}`);
    if (kind instanceof RegExp) assert.match(record.model.selection.column_kinds.value, kind, name);
    else assert.equal(record.model.selection.column_kinds.value, kind, name);
    assert.ok(record.heldout.accuracy >= floor, `${name}: ${record.heldout.accuracy}`);
  });
  // A text of one column whose sentences hold ";" is that one column.
  const lines = ['sentence'];
  for (let i = 0; i < 200; i += 1) lines.push(i % 4 ? `we came; we saw ${i}` : `and then, at last, ${i}`);
  const source = path.join(h.dir, 'sentences.txt');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const inspection = JSON.parse(ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json'])));
  assert.deepEqual(inspection.columns.map((c) => [c.name, c.profile_kind]), [['sentence', 'text']]);
  assert.equal(inspection.row_count, 200);
});

test('a short note beside a category may be read by its words and word pairs alone: saved, read back and refused by name', (t) => {
  const h = home(t);
  const next = rng(41);
  const pick = (list) => list[Math.floor(next() * list.length)];
  // A few filler words and one or two of the topic's (now and then another topic's), and a
  // channel whose rare value decides the label alone. Each word's character n-grams carry the
  // filler as much as the topic: the fit on words and pairs answers more validation rows right.
  const topics = {
    billing: 'invoice charge refund payment receipt', login: 'password signin locked reset account',
    shipping: 'parcel courier delivery tracking address', returns: 'return exchange label warehouse damaged',
    mobile: 'app phone android ios crash', reports: 'report export chart dashboard numbers',
  };
  const filler = 'the a please thanks about since today again still order help issue question note week would like'.split(' ');
  const names = Object.keys(topics);
  const lines = ['row_id,note,channel,label'];
  for (let i = 0; i < 1500; i += 1) {
    const topic = pick(names);
    const words = Array.from({ length: 2 + Math.floor(next() * 4) }, () => pick(filler));
    for (let k = 0; k < 1 + Math.floor(next() * 2); k += 1) words.splice(Math.floor(next() * (words.length + 1)), 0, pick(topics[topic].split(' ')));
    if (next() < 0.2) words.splice(Math.floor(next() * (words.length + 1)), 0, pick(topics[pick(names)].split(' ')));
    const legal = next() < 0.03;
    lines.push(`r${i},${words.join(' ')},${legal ? 'legal' : pick(['email', 'phone', 'chat', 'web'])},${legal ? 'legal-review' : topic}`);
  }
  const source = path.join(h.dir, 'notes.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const { record } = road(h, source, ['note', 'channel']);
  assert.equal(record.model.selection.chosen, 'tarnquiver-cpu-ngram-logreg-v1');
  const saved = JSON.parse(fs.readFileSync(record.model.path, 'utf8'));
  assert.equal(saved.features.terms, 'word-pairs');
  assert.equal(saved.features.char_ngrams, undefined);
  assert.ok(saved.features.vocabulary.every((term) => /^(\d+\|)?[wb]:/.test(term)), 'no character n-gram among the terms');
  assert.equal(predict(h, record, 'note: please refund the invoice\nchannel: legal'), 'legal-review');
  const repeated = JSON.parse(ok(cli(h.dir, ['capture-import', 'repeat-classification-evaluation', '--run-manifest', record.manifest_path, '--json'])));
  assert.equal(repeated.verdict.status, 'reproduced');

  // Read back by the kind of terms it names; a model saved before they were named read word and
  // character n-grams, and a kind this tool does not know is refused, never read as another.
  const { modelFromWeights } = createRequire(import.meta.url)('./bundle/tool/capture-import-train.js');
  const model = modelFromWeights(saved);
  assert.equal(model.labels[model.predict(['please refund the invoice', 'legal'])], 'legal-review');
  assert.throws(() => modelFromWeights({ ...saved, features: { ...saved.features, terms: 'letters' } }),
    /the saved model is damaged \(text terms of an unknown kind\); train the classifier again/);
  const older = modelFromWeights({ ...saved, features: { ...saved.features, terms: undefined } });
  assert.equal(older.labels.length, saved.labels.length);
});

test('a figure far out that many rows hold alike is a marker of no value; measured extremes, each its own, stay values', () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const next = rng(17);
  // amount: about 50, one row in twenty -999 (an export's marker for no value), and a few
  // amounts far beyond the rest, each its own figure.
  const rows = Array.from({ length: 400 }, (_, i) => {
    const amount = i % 20 === 0 ? '-999' : i % 50 === 1 ? (5000 + 37 * i).toFixed(2) : (50 + 10 * (next() - 0.5)).toFixed(2);
    return [amount];
  });
  const table = TableFeatures.fit(rows, ['amount']);
  const [column] = table.toJSON().numeric_columns;
  assert.deepEqual(column.markers, [-999]);
  const value = (cell) => table.dense([cell]).val[0];
  assert.equal(value('-999'), 0, 'the marker sits at the mean, as an empty cell does');
  assert.equal(value('-999'), value(''));
  assert.ok(value('-998') < value('45'), 'a figure next to the marker is a value');
  assert.ok(value('9000.00') > value('5074.00') && value('5074.00') > value('60'), 'the largest values still order above the rest');
  // Two rows alike are not yet a marker.
  const twice = TableFeatures.fit(rows.map((r, i) => (r[0] === '-999' && i > 20 ? ['50'] : r)), ['amount']);
  assert.equal(twice.toJSON().numeric_columns[0].markers, undefined);
  // Saved and read back alike; a saved marker that is not a finite number is refused.
  const saved = JSON.parse(JSON.stringify(table.toJSON()));
  const back = TableFeatures.fromJSON(saved);
  for (const cell of ['-999', '', '9000', '48.5']) assert.deepEqual(back.dense([cell]), table.dense([cell]));
  saved.numeric_columns[0].markers = [null];
  assert.throws(() => TableFeatures.fromJSON(saved), /statistics of the column "amount" that are not finite numbers/);
});

test('a marker is counted wherever its first cell stands, after any number of one-off notes', () => {
  const { NumberTally } = createRequire(import.meta.url)('./bundle/tool/cell-numbers.js');
  // 2,000 figures, 1,000 "n/a" and 1,500 notes each written once: the notes alone are too many to
  // count one by one. Read in any order, "n/a" is the column's marker and the column holds numbers.
  const notes = Array.from({ length: 1500 }, (_, i) => `note ${i}`);
  const figures = Array.from({ length: 2000 }, (_, i) => String(i * 3));
  const marks = Array(1000).fill('n/a');
  for (const [name, parts] of [['notes first', [notes, marks, figures]], ['marker first', [marks, notes, figures]],
    ['marker last', [figures, notes, marks]]]) {
    const tally = new NumberTally();
    for (const part of parts) for (const cell of part) tally.add(cell);
    NumberTally.settle([tally]);
    assert.deepEqual(tally.markers, [['n/a', 1000]], name);
    assert.equal(tally.numeric, true, name);
  }
});
