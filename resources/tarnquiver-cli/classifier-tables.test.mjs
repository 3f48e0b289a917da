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

test('a column\'s kind is decided by the cells that hold a value: each missing-value marker leaves a number column a number', () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const next = rng(3);
  const markers = ['', 'NA', 'N/A', 'n/a', 'NaN', 'null', 'NULL', 'None', '?', '-', '--', '#N/A'];
  // Per case: what a tenth of the cells hold instead of a value, and the kind the column keeps.
  const cases = [
    ...markers.map((m) => [m, 'number', () => (next() * 100).toFixed(2)]),
    // A column of short words keeps a marker as one of its values.
    ['NA', 'category', () => ['red', 'green', 'blue'][Math.floor(next() * 3)]],
    // Stray words past one in twenty values make a column of numbers text.
    ['lots', 'text', () => (next() * 100).toFixed(2)],
  ];
  for (const [marker, kind, value] of cases) {
    const rows = Array.from({ length: 400 }, (_, i) => [i % 10 === 0 ? marker : value()]);
    const table = TableFeatures.fit(rows, ['amount']);
    const got = table.numeric.length ? 'number' : table.categories.length ? 'category' : 'text';
    assert.equal(got, kind, `marker ${JSON.stringify(marker)}`);
    if (kind !== 'number') continue;
    // A marker reads as a missing value: at the training mean and in no bin, in training and in
    // a typed example alike.
    const { idx, val } = table.dense([marker]);
    assert.deepEqual([idx[0], val[0]], [0, 0], `marker ${JSON.stringify(marker)}`);
    assert.deepEqual(table.unreadableNumbers([marker]), [], `marker ${JSON.stringify(marker)}`);
    assert.deepEqual(table.unreadableNumbers(['lots']), ['amount']);
  }

  // Whether a value was missing is learnt where it tells the label, and left out where values
  // went missing at random.
  const labels = Array.from({ length: 600 }, (_, i) => i % 3);
  const at = (tells) => labels.map((y, i) => [(tells ? y === 2 && i % 2 === 0 : i % 7 === 0) ? 'NA' : String(i % 50)]);
  const told = TableFeatures.fit(at(true), ['amount'], labels);
  const random = TableFeatures.fit(at(false), ['amount'], labels);
  assert.equal(told.numeric[0].missing, true);
  assert.equal(random.numeric[0].missing, false);
  const missingRow = told.dense(['NA']);
  assert.deepEqual([...missingRow.idx], [0, 1]);
  assert.deepEqual(told.dense(['12']).idx.includes(1), false);
  // The saved form reads back into the same features.
  const again = TableFeatures.fromJSON(JSON.parse(JSON.stringify(told.toJSON())));
  for (const v of ['NA', '0', '12', '49', '1000']) assert.deepEqual(again.dense([v]), told.dense([v]), v);
});

test('beside text, a skewed number column that is never negative is read on a log scale; saved and read back alike', () => {
  const { TableFeatures } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  // size: mostly small, one row in forty huge; shifted: the same less 5 (negative values);
  // even: evenly spread.
  const rows = Array.from({ length: 400 }, (_, i) => {
    const size = i % 40 === 3 ? 200000 + i : i % 10;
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
  // Without text the numbers are read as they are.
  const tableOnly = TableFeatures.fit(rows.map((r) => [r[0], r[2], r[3]]), ['size', 'shifted', 'even']);
  assert.deepEqual(logs(tableOnly), [false, false, false]);
});

test('a number column with "NA" and "?" cells is learnt as a number through the whole road, and predicts from a typed marker', (t) => {
  const h = home(t);
  const next = rng(21);
  const lines = ['row_id,width,height,label'];
  for (let i = 0; i < 600; i += 1) {
    const width = next() * 100;
    const height = next() * 40 - 20;
    const label = width + 2 * height + (next() - 0.5) * 6 > 50 ? 'large' : 'small';
    const cell = (v, k) => (next() < 0.1 ? ['NA', '?'][k] : v.toFixed(2));
    lines.push(`r${i},${cell(width, 0)},${cell(height, 1)},${label}`);
  }
  const source = path.join(h.dir, 'dirty.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const inspection = JSON.parse(ok(cli(h.dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', h.root, '--json'])));
  assert.deepEqual(inspection.columns.filter((c) => c.name !== 'row_id' && c.name !== 'label').map((c) => c.profile_kind), ['number', 'number']);
  const { record } = road(h, source, ['width', 'height']);
  assert.deepEqual(record.model.selection.column_kinds, { width: 'number', height: 'number' });
  assert.ok(record.heldout.accuracy >= 0.8, `${record.heldout.accuracy}`);
  assert.equal(predict(h, record, 'width: 95\nheight: 15'), 'large');
  assert.equal(predict(h, record, 'width: NA\nheight: -18'), 'small');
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
