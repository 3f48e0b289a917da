// The dataset commands of the command-line tool, run as a child exactly as the desktop runs them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), 'bundle', 'tarnquiver.js');

function tq(...args) {
  const r = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
  return { code: r.status, out: r.stdout, err: r.stderr, json: r.status === 0 ? JSON.parse(r.stdout) : null };
}

function workload(t, csv) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-data-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const source = path.join(dir, 'tickets.csv');
  fs.writeFileSync(source, csv);
  return { dir, root, source };
}

// 60 rows, three labels; tickets share a group whose spelling varies in case and decoration.
function ticketsCsv() {
  const rows = ['ticket,body,label'];
  const spell = ['T-{}', 't-{}', '#T-{}'];
  for (let i = 0; i < 60; i += 1) {
    const label = ['billing', 'bug', 'praise'][i % 3];
    rows.push(`${spell[i % 3].replace('{}', Math.floor(i / 3))},"secret row ${i}, about ${label}",${label}`);
  }
  return `\ufeff${rows.join('\r\n')}\r\n`;
}

const inspect = (w) => tq('capture-import', 'inspect-csv', '--source', w.source, '--artifact-root', w.root, '--json');
const prepare = (w, ...mapping) => tq('capture-import', 'prepare-classification', '--source', w.source,
  '--artifact-root', w.root, ...mapping, '--json');

test('inspect-csv keeps statistics only and recommends a mapping', (t) => {
  const w = workload(t, ticketsCsv());
  const r = inspect(w);
  assert.equal(r.code, 0, r.err);
  assert.equal(r.json.row_count, 60);
  assert.deepEqual(r.json.recommended_mapping, { input_columns: ['body'], label_column: 'label', group_column: 'ticket' });
  assert.deepEqual(r.json.columns.map((c) => [c.name, c.unique_count]), [['ticket', 60], ['body', 60], ['label', 3]]);
  assert.deepEqual(r.json.row_preview, []);
  for (const c of r.json.columns) assert.ok(c.profile_bars.length >= 1 && c.profile_bars.every((b) => b >= 0 && b <= 1));
  const stored = fs.readFileSync(path.join(w.root, 'csv-inspection.json'), 'utf8');
  assert.ok(!stored.includes('secret row'), 'row content must not be persisted');
  assert.equal((fs.statSync(path.join(w.root, 'csv-inspection.json')).mode & 0o777), 0o600);
});

// A long text is counted by its hashes while its column may be a category, never kept: the count
// stays exact when the column passes the most labels a category holds, and a column of texts no
// label may be is not offered as labels, whatever its name.
test('long texts are counted exactly without being kept, and never offered as labels', (t) => {
  const long = (i) => `${'a long description '.repeat(12)}number ${i}`;
  const rows = ['label,text,note'];
  // The long texts before and after 600 short ones: the column passes the most labels between.
  for (let i = 0; i < 20; i += 1) rows.push(`"${long(i % 10)}","${long(i % 10)}",n${i % 2}`);
  for (let i = 0; i < 600; i += 1) rows.push(`"${long(i % 10)}",short ${i},n${i % 2}`);
  for (let i = 0; i < 20; i += 1) rows.push(`"${long(i % 10)}","${long(i % 10)}",n${i % 2}`);
  const r = inspect(workload(t, `${rows.join('\n')}\n`));
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(r.json.columns.map((c) => [c.name, c.unique_count]), [['label', 10], ['text', 610], ['note', 2]]);
  assert.equal(r.json.recommended_mapping.label_column, 'note');
});

// The distinct count of a column past the most labels grows its table many times over: it stays
// exact through every growth, for texts and for numbers, repeated or not.
test('distinct values are counted exactly however many times their table grows', (t) => {
  const rows = ['id,code,amount,label'];
  for (let i = 0; i < 60000; i += 1) rows.push(`r${i},c${(i * 7919) % 20737},${(i % 33333) / 4},${i % 3}`);
  const r = inspect(workload(t, `${rows.join('\n')}\n`));
  assert.equal(r.code, 0, r.err);
  assert.deepEqual(r.json.columns.map((c) => [c.name, c.unique_count]), [['id', 60000], ['code', 20737], ['amount', 33333], ['label', 3]]);
});

test('prepare-classification splits by case-folded group, deterministically, with a manifest', (t) => {
  const w = workload(t, ticketsCsv());
  assert.equal(inspect(w).code, 0);
  const first = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body');
  assert.equal(first.code, 0, first.err);
  const m = first.json;
  assert.equal(m.artifact_root, path.join(fs.realpathSync(w.root), 'classification', m.dataset_id));
  assert.equal(m.manifest_path, path.join(m.artifact_root, 'dataset-manifest.json'));
  assert.deepEqual(JSON.parse(fs.readFileSync(m.manifest_path, 'utf8')), m);
  assert.deepEqual(m.labels, ['billing', 'bug', 'praise']);
  const groups = {};
  let total = 0;
  for (const [name, split] of Object.entries(m.splits)) {
    const bytes = fs.readFileSync(split.path);
    assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), split.sha256);
    const rows = bytes.toString('utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(rows.length, split.row_count);
    total += rows.length;
    for (const row of rows) {
      assert.match(row.example_id, /^[0-9a-f]{24}$/);
      assert.equal(row.schema_version, 'tarnquiver.classification_example.v2');
      (groups[row.group_id] ||= new Set()).add(name);
    }
  }
  assert.equal(total, 60);
  // "T-1", "t-1" and "#T-1" are one group: 20 groups, none in two splits.
  assert.equal(Object.keys(groups).length, 20);
  assert.ok(Object.values(groups).every((s) => s.size === 1));
});

// Group values fold case, compatibility forms, white space and reference decoration; a long value
// folds in one pass (a run of closing marks before other text once took the square of its length).
test('group values fold alike, and a long one folds at once', { timeout: 60000 }, () => {
  const { normaliseGroup } = createRequire(import.meta.url)('./bundle/tool/capture-import-dataset.js');
  const cases = [
    ['#T-1', 't-1'], ['<A@B>', 'a@b'], ['"Quoted"', 'quoted'], ['  Mixed \t\n Case  ', 'mixed case'],
    ['ＡＢＣ', 'abc'], ['a\u00a0b', 'a b'], ['a \u3000 b', 'a b'], ['(x) ', 'x'], ['x"" ', 'x'], ['"a " ', 'a'],
    ['a ) ', 'a'], [']', ''], ['', ''], ['one two', 'one two'],
  ];
  for (const [value, folded] of cases) assert.equal(normaliseGroup(value), folded, JSON.stringify(value));
  const marks = '"'.repeat(1 << 20);
  assert.equal(normaliseGroup(`${marks}X${marks}`), 'x');
  assert.equal(normaliseGroup(`X${marks}y`), `x${marks}y`);
  const words = 'Refund  please '.repeat(1 << 16);
  assert.equal(normaliseGroup(words), 'refund please '.repeat(1 << 16).trim());
});

const snapshot = (dir) => Object.fromEntries(fs.readdirSync(dir).map((n) => [n, fs.readFileSync(path.join(dir, n), 'utf8')]));

test('a prepared dataset never changes: the same mapping finds it again, another mapping is another dataset', (t) => {
  const csv = ['ticket,body,summary,label'];
  for (let i = 0; i < 60; i += 1) csv.push(`T-${Math.floor(i / 3)},body ${i} about ${['bill', 'bug', 'love'][i % 3]},summary ${i},${['billing', 'bug', 'praise'][i % 3]}`);
  const w = workload(t, `${csv.join('\n')}\n`);
  assert.equal(inspect(w).code, 0);
  const first = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body').json;
  const before = snapshot(first.artifact_root);
  const mtime = fs.statSync(first.manifest_path).mtimeMs;

  const same = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body').json;
  assert.deepEqual(same, first);
  assert.equal(fs.statSync(first.manifest_path).mtimeMs, mtime, 'the same preparation must not rewrite the files');

  const other = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'summary').json;
  assert.notEqual(other.dataset_id, first.dataset_id);
  assert.notEqual(other.artifact_root, first.artifact_root);
  assert.deepEqual(snapshot(first.artifact_root), before);

  // A dataset whose files were edited is refused rather than quietly rewritten.
  fs.appendFileSync(first.splits.train.path, '\n');
  const edited = snapshot(first.artifact_root);
  const refused = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body');
  assert.equal(refused.code, 2);
  assert.match(refused.err, new RegExp(`prepared dataset ${first.dataset_id} already exists with other contents`));
  assert.deepEqual(snapshot(first.artifact_root), edited);
});

test('leakage and thin labels are said plainly', (t) => {
  // "same words" stands under three different tickets; "rare" has two tickets, too few for a holdout.
  const csv = ['ticket,body,label'];
  for (let i = 0; i < 60; i += 1) csv.push(`T-${i},${i % 10 === 0 ? 'same words' : `body ${i}`},${['billing', 'bug'][i % 2]}`);
  csv.push('R-1,rare one,rare', 'R-2,rare two,rare');
  const w = workload(t, `${csv.join('\n')}\n`);
  assert.equal(inspect(w).code, 0);

  const leaking = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body', '--input-column', 'label');
  assert.equal(leaking.code, 2);
  assert.match(leaking.err, /label column "label" cannot also be an input column/);

  const m = prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body').json;
  const where = new Map();
  for (const [name, split] of Object.entries(m.splits)) {
    for (const line of fs.readFileSync(split.path, 'utf8').trim().split('\n')) {
      const { text } = JSON.parse(line);
      assert.ok(!where.has(text) || where.get(text) === name, `${text} is in ${where.get(text)} and ${name}`);
      where.set(text, name);
    }
  }
  assert.ok(m.duplicate_inputs_dropped >= 1);
  assert.deepEqual(m.unevaluated_labels, ['rare']);
  assert.match(m.notices.join(' '), /The label "rare" has too few leakage groups/);
  assert.match(m.notices.join(' '), /dropped because the same input already stood in an earlier split/);

  // An input that repeats across every group leaves nothing to evaluate on, and says why.
  const lowInfo = ['ticket,kind,label'];
  for (let i = 0; i < 60; i += 1) lowInfo.push(`T-${i},${i % 2 ? 'mail' : 'phone'},${['billing', 'bug'][i % 2]}`);
  const w2 = workload(t, `${lowInfo.join('\n')}\n`);
  assert.equal(inspect(w2).code, 0);
  const repeated = prepare(w2, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'kind');
  assert.equal(repeated.code, 2);
  assert.match(repeated.err, /split would be empty: every input in it already stands in an earlier split/);
});

test('each refusal is one line on standard error and a non-zero exit', (t) => {
  const w = workload(t, ticketsCsv());
  const cases = [
    [() => prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body'), /inspect the table first/],
    [() => { inspect(w); return prepare(w, '--label-column', ' label ', '--group-column', 'label', '--input-column', 'body'); }, /different columns/],
    [() => prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'nope'), /"nope" is not in the table/],
    [() => prepare(w, '--label-column', 'label', '--group-column', 'ticket'), /1 to 127 --input-column/],
    [() => prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body', '--input-column', 'label'), /cannot also be an input column/],
    [() => tq('capture-import', 'inspect-csv', '--source', w.source, '--artifact-root', w.dir, '--json'), /workload-card\.json/],
    [() => { fs.appendFileSync(w.source, 'T-99,late,bug\r\n'); return prepare(w, '--label-column', 'label', '--group-column', 'ticket', '--input-column', 'body'); }, /changed after it was inspected/],
  ];
  for (const [call, want] of cases) {
    const r = call();
    assert.notEqual(r.code, 0);
    assert.match(r.err, want);
    assert.equal(r.err.trim().split('\n').length, 1);
  }
});

const PLAN_ID = '3f2a9c1e-0000-4000-8000-00000000abcd';

test('goal-card previews train rows only and never opens the held-out split', (t) => {
  const w = workload(t, '');
  const plan = path.join(w.root, 'remote-training', PLAN_ID);
  fs.mkdirSync(plan, { recursive: true });
  const train = '{"messages":[{"content":"s","role":"system"},{"content":"hi","role":"user"},{"content":"bug","role":"assistant"}]}\n'.repeat(4);
  fs.writeFileSync(path.join(plan, 'train.jsonl'), train);
  const artifacts = [
    { artifact_role: 'train', path: path.join(plan, 'train.jsonl'), row_count: 4, sha256: crypto.createHash('sha256').update(train).digest('hex') },
    { artifact_role: 'heldout', path: path.join(plan, 'missing-heldout.jsonl'), row_count: 1, sha256: 'x' },
  ];
  const planPath = path.join(plan, 'plan.json');
  fs.writeFileSync(planPath, JSON.stringify({ schema_version: 'tarnquiver.training.plan.v1', plan_id: PLAN_ID, artifacts, maximum_spend_usd: 0 }));
  const r = tq('training', 'goal-card', '--plan', planPath, '--preview', '2', '--json');
  assert.equal(r.code, 0, r.err);
  assert.equal(r.json.privacy.heldout_targets_visible, false);
  assert.deepEqual(r.json.training_preview.map((p) => [p.source_split, p.input, p.target]), [['train', 'hi', 'bug'], ['train', 'hi', 'bug']]);
  assert.ok(fs.existsSync(r.json.environment.proposal_path));
  assert.equal(tq('training', 'goal-card', '--plan', planPath, '--preview', '4', '--json').code, 2);
  fs.appendFileSync(path.join(plan, 'train.jsonl'), '\n');
  assert.match(tq('training', 'goal-card', '--plan', planPath, '--preview', '1', '--json').err, /changed after the plan was written/);
});

test('goal-card writes nothing outside environment-proposals, whatever the plan id says', (t) => {
  const w = workload(t, '');
  const victim = path.join(w.root, 'settings.json');
  fs.writeFileSync(victim, '{"mine":true}');
  const cases = [
    ['../../../settings', 'settings'],
    [`${PLAN_ID}/../../x`, PLAN_ID],
    ['p1', 'p1'],
    [PLAN_ID.toUpperCase(), PLAN_ID.toUpperCase()],
    [PLAN_ID, 'another-folder'],
  ];
  for (const [planId, folder] of cases) {
    const plan = path.join(w.root, 'remote-training', folder);
    fs.mkdirSync(plan, { recursive: true });
    const train = '{"input":"hi","target":"bug"}\n';
    fs.writeFileSync(path.join(plan, 'train.jsonl'), train);
    const artifacts = [{ artifact_role: 'train', path: path.join(plan, 'train.jsonl'), row_count: 1, sha256: crypto.createHash('sha256').update(train).digest('hex') }];
    const planPath = path.join(plan, 'plan.json');
    fs.writeFileSync(planPath, JSON.stringify({ schema_version: 'tarnquiver.training.plan.v1', plan_id: planId, artifacts }));
    const r = tq('training', 'goal-card', '--plan', planPath, '--preview', '1', '--json');
    assert.equal(r.code, 2, planId);
    assert.match(r.err, /plan id/);
  }
  assert.equal(fs.readFileSync(victim, 'utf8'), '{"mine":true}');
  assert.ok(!fs.existsSync(path.join(w.root, 'environment-proposals')));
});
