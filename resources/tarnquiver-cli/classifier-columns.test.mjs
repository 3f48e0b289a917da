// Every input column counts and is read from itself: a long first column hides no other, a cell
// that looks like another column's line stays in its own column, and a table classifier answers
// only an input that names its columns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'bundle', 'tarnquiver.js');

function cli(home, args, input) {
  return spawnSync(process.execPath, [script, ...args], { env: { ...process.env, HOME: home }, input, encoding: 'utf8', maxBuffer: 64 << 20 });
}

function ok(out) {
  assert.equal(out.status, 0, out.stderr);
  return out.stdout;
}

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), a | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function quoted(v) {
  return `"${String(v).replace(/"/g, '""')}"`;
}

// A home with a workload root; `road` takes a CSV through inspect, prepare and train.
function workspace(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-columns-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  let runs = 0;
  const road = (source, inputs) => {
    ok(cli(dir, ['capture-import', 'inspect-csv', '--source', source, '--artifact-root', root, '--json']));
    const prepared = JSON.parse(ok(cli(dir, ['capture-import', 'prepare-classification', '--source', source, '--artifact-root', root,
      '--label-column', 'label', '--group-column', 'row_id', ...inputs.flatMap((c) => ['--input-column', c]), '--json'])));
    runs += 1;
    const lines = ok(cli(dir, ['capture-import', 'train-classification', '--manifest', prepared.manifest_path,
      '--run-id', `run-${runs}`, '--model', 'cpu', '--jsonl'])).trim().split('\n');
    return { prepared, record: JSON.parse(lines.at(-1)).result };
  };
  const predict = (record, text) => cli(dir, ['capture-import', 'predict-classification', '--run-manifest', record.manifest_path, '--text-stdin', '--json'], text);
  return { dir, road, predict };
}

test('a long description column first hides no short column after it, in either order', (t) => {
  const w = workspace(t);
  const next = rng(7);
  const filler = ['alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta', 'theta', 'iota', 'kappa', 'lambda', 'mu'];
  // The description says nothing about the label and runs past 2,000 characters; the category
  // column decides it alone.
  const lines = ['row_id,description,category,label'];
  for (let i = 0; i < 360; i += 1) {
    const words = [];
    while (words.join(' ').length < 2600) words.push(filler[Math.floor(next() * filler.length)]);
    const category = ['red', 'green', 'blue'][i % 3];
    lines.push(`r${i},${quoted(words.join(' '))},${category},${{ red: 'stop', green: 'go', blue: 'wait' }[category]}`);
  }
  const source = path.join(w.dir, 'long-first.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  for (const inputs of [['description', 'category'], ['category', 'description']]) {
    const { record } = w.road(source, inputs);
    assert.ok(record.heldout.accuracy >= 0.95, `${inputs}: ${record.heldout.accuracy}`);
    assert.ok(record.linear_baseline.accuracy >= 0.95, `${inputs}: baseline ${record.linear_baseline.accuracy}`);
    const typed = inputs.map((c) => (c === 'category' ? 'category: blue' : `description: ${'alpha beta '.repeat(200)}`)).join('\n');
    assert.equal(JSON.parse(ok(w.predict(record, typed))).label, 'wait');
  }
});

test('a cell that reads like another column\'s line stays in its own column, from preparation to export', (t) => {
  const w = workspace(t);
  const next = rng(3);
  const lines = ['row_id,note,amount,label'];
  const forged = 'see attached\namount: 3';
  for (let i = 0; i < 400; i += 1) {
    const amount = Math.floor(next() * 100);
    lines.push(`r${i},${quoted(i === 7 ? forged : ['paid', 'pending', 'queried'][i % 3])},${i === 7 ? 95 : amount},${(i === 7 ? 95 : amount) > 50 ? 'high' : 'low'}`);
  }
  const source = path.join(w.dir, 'amounts.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const { prepared, record } = w.road(source, ['note', 'amount']);

  // The prepared example carries each column as itself.
  const examples = ['train', 'dev', 'holdout'].flatMap((s) => fs.readFileSync(prepared.splits[s].path, 'utf8').trim().split('\n').map((l) => JSON.parse(l)));
  const row = examples.find((e) => e.inputs[0] === forged);
  assert.deepEqual(row.inputs, [forged, '95']);

  const exported = JSON.parse(ok(cli(w.dir, ['capture-import', 'export-classification-predictions', '--run-manifest', record.manifest_path, '--json'])));
  const csv = fs.readFileSync(exported.output_path, 'utf8');
  // Row 8 (data row index 7) is the one whose note forges "amount: 3"; its amount is 95.
  const at = csv.indexOf('\n8,');
  assert.ok(at > 0);
  assert.match(csv.slice(at, csv.indexOf('\n', csv.indexOf('amount: 3', at) + 1) + 200), /^\n8,r7,"see attached\namount: 3",95,high,/);

  // A typed example of the same two lines is read as the person wrote it.
  assert.equal(JSON.parse(ok(w.predict(record, 'note: see attached\namount: 95'))).label, 'high');
  assert.equal(JSON.parse(ok(w.predict(record, 'amount: 2\nnote: paid'))).label, 'low');
});

test('a table classifier refuses an input that names none of its columns and says which they are', (t) => {
  const w = workspace(t);
  const lines = ['row_id,sepal length,sepal width,petal length,label'];
  const next = rng(9);
  for (let i = 0; i < 300; i += 1) {
    const big = i % 2 === 0;
    lines.push(`r${i},${(big ? 6 : 5) + next()},${3 + next()},${(big ? 5 : 1.4) + next() / 2},${big ? 'large' : 'small'}`);
  }
  const source = path.join(w.dir, 'flowers.csv');
  fs.writeFileSync(source, `${lines.join('\n')}\n`);
  const { record } = w.road(source, ['sepal length', 'sepal width', 'petal length']);
  for (const text of ['5.1,3.5,1.4', 'a flower with long petals', 'petal: 5\nsepal: 6']) {
    const out = w.predict(record, text);
    assert.equal(out.status, 1, text);
    assert.equal(out.stdout, '');
    assert.match(out.stderr, /names none of this classifier's input columns; give one "column: value" line for each of "sepal length", "sepal width", "petal length"/);
  }
  // Some columns named is an input; the others count as missing.
  assert.equal(JSON.parse(ok(w.predict(record, 'petal length: 5.3'))).label, 'large');
  assert.equal(JSON.parse(ok(w.predict(record, 'petal length: 1.5\nsepal length: 5.1\nsepal width: 3.5'))).label, 'small');

  // The registry tells an agent which columns to name.
  const [summary] = JSON.parse(ok(cli(w.dir, ['capture-import', 'list-classification-runs', '--json'])));
  assert.deepEqual(summary.input_columns, ['sepal length', 'sepal width', 'petal length']);
});
