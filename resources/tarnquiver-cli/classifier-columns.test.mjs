// Every input column counts and is read from itself: a long first column hides no other, a cell
// that looks like another column's line stays in its own column, and a table classifier answers
// only an input in its typed form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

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

test('a table classifier answers only the typed form, and its refusal names each problem', (t) => {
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
  const refusals = [
    ['5.1,3.5,1.4', /line 1 names no input column; no line gives "sepal length", "sepal width", "petal length"\. The input columns are "sepal length", "sepal width", "petal length"; a value that spans lines/],
    ['petal: 5\nsepal: 6', /line 1: "petal" is not an input column; line 2: "sepal" is not an input column; no line gives "sepal length", "sepal width", "petal length"\./],
    // Some columns named is not an input: nothing is filled in.
    ['petal length: 5.3', /: no line gives "sepal length", "sepal width"\. The input columns are/],
  ];
  for (const [text, message] of refusals) {
    const out = w.predict(record, text);
    assert.equal(out.status, 1, text);
    assert.equal(out.stdout, '');
    assert.match(out.stderr, /^tarnquiver: capture-import predict-classification: the text must give each of this classifier's input columns once, one "column: value" line each: /);
    assert.match(out.stderr, message);
  }
  // What a number column cannot read as a number is a missing value there, as in training.
  const unread = JSON.parse(ok(w.predict(record, 'petal length: 5.3\nsepal width: wide\nsepal length: 1e999')));
  const empty = JSON.parse(ok(w.predict(record, 'petal length: 5.3\nsepal width:\nsepal length:')));
  assert.deepEqual(unread.scores, empty.scores);
  assert.equal(JSON.parse(ok(w.predict(record, 'petal length: 5.3\nsepal width: 3.1\nsepal length: 6.4'))).label, 'large');
  assert.equal(JSON.parse(ok(w.predict(record, 'petal length: 1.5\r\nsepal length: 5.1\r\nsepal width: "3.5"'))).label, 'small');

  // The registry tells an agent which columns to name.
  const [summary] = JSON.parse(ok(cli(w.dir, ['capture-import', 'list-classification-runs', '--json'])));
  assert.deepEqual(summary.input_columns, ['sepal length', 'sepal width', 'petal length']);
});

test('the typed form is read exactly: JSON strings, overlapping names, and every way a line can miss', () => {
  const { typedInputs } = createRequire(import.meta.url)('./bundle/tool/classifier-features.js');
  const two = ['note', 'amount'];
  const read = (text, columns = two) => {
    try {
      return typedInputs(text, columns);
    } catch (err) {
      return err.message;
    }
  };
  const cases = [
    ['any order, an empty value', 'amount:\nnote: paid', ['paid', '']],
    ['blanks around a plain value dropped', 'note:   paid  \namount: 3', ['paid', '3']],
    // A value's line break and quotation marks travel only as a JSON string, so no value forges a column.
    ['a JSON string value', 'note: "see attached\\namount: 3"\namount: 95', ['see attached\namount: 3', '95']],
    ['a quoted value', 'note: "\\"urgent\\" she said"\namount: 1', ['"urgent" she said', '1']],
    ['a quoted name', '"amount": 4\nnote: x', ['x', '4']],
    ['the longest name wins', 'a: b: c\na: x', ['x', 'c'], ['a', 'a: b']],
    ['the shorter name through a JSON value', 'a: "b: c"\na: b: x', ['b: c', 'x'], ['a', 'a: b']],
    ['another case', 'Note: x\namount: 1', /^the text must .*: line 1: "Note" is not an input column \(names are exact: "note"\)\. The input/],
    ['indented', 'note: x\n  amount: 1', /: line 2: "amount" is indented; a name starts its line\./],
    ['no blank after the colon', 'note: x\namount:95', /: line 2: a blank must follow "amount:"\./],
    ['given twice', 'note: see attached\namount: 3\namount: 95', /: "amount" is given more than once \(lines 2, 3\)\./],
    ['a line of a value that spans lines', 'note: see\nattached\namount: 3', /: line 2 names no input column\. .*; a value that spans lines is written as one JSON string/],
    ['an empty line', 'note: x\n\namount: 3', /: line 2 is empty\./],
    ['an unclosed JSON value', 'note: "see\namount: 3', /: line 1: the value of "note" opens with a quotation mark but is not one JSON string\. The input/],
    ['text after a JSON value', 'note: "a" b\namount: 3', /: line 1: the value of "note" opens with a quotation mark but is not one JSON string\./],
    ['an unknown quoted name', '"notes": x\namount: 3', /: line 1: "notes" is not an input column; no line gives "note"\./],
    ['a missing column', 'note: x', /: no line gives "amount"\. The input columns are "note", "amount"\.$/],
  ];
  for (const [name, text, expected, columns] of cases) {
    const got = read(text, columns);
    if (expected instanceof RegExp) assert.match(String(got), expected, name);
    else assert.deepEqual(got, expected, name);
  }
  // A classifier of one column reads the whole text as its value.
  assert.deepEqual(read('note: x\namount: 3', ['text']), ['note: x\namount: 3']);
  // However many lines miss, the refusal stays short enough to reach the caller whole.
  const many = read(Array.from({ length: 500 }, (_, i) => `col${i}: ${'v'.repeat(300)}`).join('\n'), two.concat(Array.from({ length: 60 }, (_, i) => `a much longer column name number ${i}`)));
  assert.match(many, /; and 495 more\. The input columns are "note", "amount", .* and \d+ more\.$/);
  assert.ok(many.length <= 700, many.length);
});
