// The capture-import verbs of the command-line tool, run as the desktop runs them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const { generateRows, writeDataset } = createRequire(import.meta.url)('./test-support/classification-dataset.js');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-capture-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function cli(args, home) {
  return spawnSync(process.execPath, [script, ...args], { env: { ...process.env, HOME: home }, encoding: 'utf8' });
}

function lines(stdout) {
  return stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

test('compile reads metadata only, so an unreadable file still compiles', (t) => {
  const dir = tempDir(t);
  const source = path.join(dir, 'Sales Data');
  fs.mkdirSync(path.join(source, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(source, 'a.csv'), 'text,label\n');
  fs.writeFileSync(path.join(source, 'sub', 'secret.txt'), 'never read');
  fs.chmodSync(path.join(source, 'sub', 'secret.txt'), 0o000);

  const out = cli(['capture-import', 'compile', '--source', source, '--json'], dir);
  assert.equal(out.status, 0, out.stderr);
  const result = JSON.parse(out.stdout);
  assert.equal(result.local_only, true);
  assert.equal(result.payload_read, false);
  assert.equal(result.source_type, 'folder');
  assert.equal(result.file_count, 2);
  assert.match(path.basename(result.artifact_root), /^sales-data-[0-9a-f]{8}$/);
  assert.equal(result.workload_card_path, path.join(result.artifact_root, 'workload-card.json'));
  assert.equal(fs.statSync(result.artifact_root).mode & 0o777, 0o700);
  assert.equal(fs.statSync(result.workload_card_path).mode & 0o777, 0o600);
  const card = JSON.parse(fs.readFileSync(result.workload_card_path, 'utf8'));
  assert.deepEqual(card.entries.map((e) => e.path), ['a.csv', 'sub', 'sub/secret.txt']);
  assert.doesNotMatch(fs.readFileSync(result.workload_card_path, 'utf8'), /never read/);

  const missing = cli(['capture-import', 'compile', '--source', path.join(dir, 'gone'), '--json'], dir);
  assert.notEqual(missing.status, 0);
  assert.match(missing.stderr, /ENOENT/);
});

function trainArgs(manifestPath, runId) {
  return ['capture-import', 'train-classification', '--manifest', manifestPath, '--run-id', runId, '--model', 'asked-for', '--jsonl'];
}

test('training is seeded, measured, and beats the majority class on a separable set', (t) => {
  const dir = tempDir(t);
  const { manifestPath } = writeDataset(path.join(dir, 'ds'), generateRows({ rows: 3000, labels: 5, seed: 3 }));
  const first = cli(trainArgs(manifestPath, 'run-a'), dir);
  assert.equal(first.status, 0, first.stderr);
  const events = lines(first.stdout);
  const phases = events.filter((e) => e.type === 'phase');
  assert.ok(phases.length > 3);
  for (const p of phases) {
    assert.equal(p.run_id, 'run-a');
    assert.notEqual(p.phase, 'downloading');
    assert.ok(Number.isInteger(p.current) && Number.isInteger(p.total) && p.total >= 1 && p.current <= p.total, JSON.stringify(p));
  }
  assert.deepEqual([...new Set(phases.map((p) => p.phase))], ['preparing', 'training', 'evaluating', 'saving']);
  const result = events.at(-1);
  assert.equal(result.type, 'result');
  const record = result.result;
  assert.equal(record.status, 'completed');
  assert.equal(record.model.requested_id, 'asked-for');
  assert.ok(record.heldout.accuracy > record.baseline.accuracy + 0.5, JSON.stringify(record.heldout));
  assert.ok(record.heldout.failures.length <= 25);
  assert.ok(record.heldout.weakest_classes.length <= 5);
  assert.ok(['promising', 'improved_not_ready', 'not_better'].includes(record.verdict.status));
  assert.deepEqual(JSON.parse(fs.readFileSync(record.manifest_path, 'utf8')), record);
  const weights = JSON.parse(fs.readFileSync(record.model.path, 'utf8'));
  assert.equal(weights.weights.length, weights.features.vocabulary.length * weights.labels.length);
  const registry = JSON.parse(fs.readFileSync(path.join(dir, '.tarnquiver', 'classifiers', 'runs.json'), 'utf8'));
  assert.deepEqual(registry.runs.map((r) => [r.run_id, r.run_status]), [['run-a', 'completed']]);

  const second = lines(cli(trainArgs(manifestPath, 'run-b'), dir).stdout).at(-1).result;
  for (const key of ['baseline', 'linear_baseline']) assert.deepEqual(second[key], record[key]);
  const { latency_ms_p50: _a, ...heldA } = record.heldout;
  const { latency_ms_p50: _b, ...heldB } = second.heldout;
  assert.deepEqual(heldB, heldA);
});

test('a changed split or a bad run id fails without a model', (t) => {
  const dir = tempDir(t);
  const { manifestPath, splits } = writeDataset(path.join(dir, 'ds'), generateRows({ rows: 200, labels: 2 }));
  for (const runId of ['../x', '-r', 'a/b']) {
    const out = cli(trainArgs(manifestPath, runId), dir);
    assert.equal(out.status, 2, runId);
  }
  fs.appendFileSync(splits.train.path, '\n');
  const out = cli(trainArgs(manifestPath, 'run-c'), dir);
  assert.equal(out.status, 1);
  assert.match(out.stderr, /train split changed after preparation/);
  const stopped = JSON.parse(fs.readFileSync(path.join(dir, 'ds', 'classification-runs', 'run-c', 'run-manifest.json'), 'utf8'));
  assert.equal(stopped.status, 'failed');
  assert.ok(!fs.existsSync(path.join(dir, 'ds', 'classification-runs', 'run-c', 'model.json')));
});

// A training started as the desktop starts it, once its output so far matches `seen`: the child,
// its exit code to come, and its output (still growing).
async function trainingUntil(dir, manifestPath, runId, seen) {
  const child = spawn(process.execPath, [script, ...trainArgs(manifestPath, runId)], { env: { ...process.env, HOME: dir } });
  const run = { child, stdout: '', exited: new Promise((resolve) => child.on('exit', (code) => resolve(code))) };
  await new Promise((resolve) => {
    child.stdout.on('data', (chunk) => {
      run.stdout += chunk;
      if (seen.test(run.stdout)) resolve();
    });
  });
  return run;
}

test('TERM records a cancelled run and exits non-zero', async (t) => {
  const dir = tempDir(t);
  const { manifestPath } = writeDataset(path.join(dir, 'ds'), generateRows({ rows: 20000, labels: 10 }));
  const run = await trainingUntil(dir, manifestPath, 'run-t', /"phase":"training"/);
  run.child.kill('SIGTERM');
  const code = await run.exited;
  assert.notEqual(code, 0);
  assert.doesNotMatch(run.stdout, /"type":"result"/);
  const record = JSON.parse(fs.readFileSync(path.join(dir, 'ds', 'classification-runs', 'run-t', 'run-manifest.json'), 'utf8'));
  assert.equal(record.status, 'cancelled');
});

test('a training stopped while its features are built gives its id back: TERM is seen within the building, KILL is found out', async (t) => {
  const dir = tempDir(t);
  const registered = () => JSON.parse(fs.readFileSync(path.join(dir, '.tarnquiver', 'classifiers', 'runs.json'), 'utf8')).runs
    .map((r) => [r.run_id, r.run_status]);
  // TERM as the text features are being built (a few seconds of work here): the run stops there,
  // before it reports them built, and records itself cancelled, so the desktop's wait of a few
  // seconds before KILL is enough.
  const { manifestPath } = writeDataset(path.join(dir, 'ds'), generateRows({ rows: 60000, labels: 10 }));
  const run = await trainingUntil(dir, manifestPath, 'run-t', /"phase":"preparing","current":2/);
  run.child.kill('SIGTERM');
  assert.equal(await run.exited, 143);
  assert.doesNotMatch(run.stdout, /"phase":"preparing","current":3/);
  assert.deepEqual(registered(), [['run-t', 'cancelled']]);

  // KILL leaves the claim of a process that is gone, which the next claim of the id finds out.
  const small = writeDataset(path.join(dir, 'small'), generateRows({ rows: 300, labels: 3 })).manifestPath;
  const killed = await trainingUntil(dir, small, 'run-k', /./);
  killed.child.kill('SIGKILL');
  await killed.exited;
  assert.deepEqual(registered(), [['run-t', 'cancelled'], ['run-k', 'running']]);
  const again = cli(trainArgs(small, 'run-k'), dir);
  assert.equal(again.status, 0, again.stderr);
  assert.deepEqual(registered(), [['run-t', 'cancelled'], ['run-k', 'completed']]);
  // A claim whose process still runs is kept: this one names the test's own process.
  const file = path.join(dir, '.tarnquiver', 'classifiers', 'runs.json');
  const registry = JSON.parse(fs.readFileSync(file, 'utf8'));
  const stat = fs.readFileSync(`/proc/${process.pid}/stat`, 'latin1');
  const boot = fs.readFileSync('/proc/sys/kernel/random/boot_id', 'latin1').trim();
  registry.runs.push({ run_id: 'run-live', run_status: 'running', generated_at: new Date().toISOString(), manifest_path: null,
    claimed_by: `${boot}:${process.pid}:${stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]}` });
  fs.writeFileSync(file, JSON.stringify(registry));
  const live = cli(trainArgs(small, 'run-live'), dir);
  assert.equal(live.status, 3);
  assert.match(live.stderr, /the run id "run-live" is already used/);
});

test('a run id names one run: a used id is refused before anything is written, on any dataset', async (t) => {
  const dir = tempDir(t);
  const { manifestPath } = writeDataset(path.join(dir, 'ds'), generateRows({ rows: 300, labels: 3 }));
  const { manifestPath: otherPath } = writeDataset(path.join(dir, 'other'), generateRows({ rows: 300, labels: 3, seed: 9 }));
  const first = cli(trainArgs(manifestPath, 'run-a'), dir);
  assert.equal(first.status, 0, first.stderr);
  const record = lines(first.stdout).at(-1).result;
  const recordText = fs.readFileSync(record.manifest_path, 'utf8');
  const registryFile = path.join(dir, '.tarnquiver', 'classifiers', 'runs.json');
  const registry = fs.readFileSync(registryFile, 'utf8');

  for (const manifest of [manifestPath, otherPath]) {
    // Started, then cancelled as soon as it shows progress, as a user who notices the clash would.
    const child = spawn(process.execPath, [script, ...trainArgs(manifest, 'run-a')], { env: { ...process.env, HOME: dir } });
    let stderr = '';
    child.stderr.on('data', (c) => { stderr += c; });
    const closed = new Promise((resolve) => child.on('close', resolve));
    await Promise.race([new Promise((resolve) => child.stdout.once('data', resolve)), closed]);
    child.kill('SIGTERM');
    assert.equal(await closed, 3);
    assert.match(stderr, /the run id "run-a" is already used/);
    const again = cli(trainArgs(manifest, 'run-a'), dir);
    assert.equal(again.status, 3);
    assert.match(again.stderr, /the run id "run-a" is already used/);
    assert.equal(again.stdout, '');
  }
  assert.equal(fs.readFileSync(record.manifest_path, 'utf8'), recordText);
  assert.equal(fs.readFileSync(registryFile, 'utf8'), registry);
  assert.ok(!fs.existsSync(path.join(dir, 'other', 'classification-runs', 'run-a')));
});

test('a refused training leaves nothing stuck: no run stays "running", nothing is written, the id stays free', async (t) => {
  const dir = tempDir(t);
  const ds = path.join(dir, 'ds');
  const { manifestPath } = writeDataset(ds, generateRows({ rows: 300, labels: 3 }));
  const runs = path.join(ds, 'classification-runs');
  const registryFile = path.join(dir, '.tarnquiver', 'classifiers', 'runs.json');
  const registered = () => (fs.existsSync(registryFile) ? JSON.parse(fs.readFileSync(registryFile, 'utf8')).runs : []);
  const elsewhere = path.join(dir, 'elsewhere');
  fs.mkdirSync(elsewhere);
  const cases = [
    ['a FIFO stands for the run folder', () => spawnSync('mkfifo', [runs]), manifestPath, /classification-runs is not a folder/],
    ['a link stands for the run folder', () => fs.symlinkSync(elsewhere, runs), manifestPath, /classification-runs is a link/],
    ['the manifest is a folder', () => {}, ds, /is not a regular file/],
  ];
  for (const [name, plant, manifest, refusal] of cases) {
    plant();
    const out = cli(trainArgs(manifest, 'x1'), dir);
    assert.equal(out.status, 1, `${name}: ${out.stderr}`);
    assert.match(out.stderr, refusal, name);
    assert.equal(out.stdout, '', name);
    assert.deepEqual(registered(), [], name);
    assert.deepEqual(fs.readdirSync(elsewhere), [], name);
    assert.ok(!fs.existsSync(path.join(dir, 'classification-runs')), name);
    fs.rmSync(runs, { force: true });
  }
  // The same id then trains, and is used once.
  const trained = cli(trainArgs(manifestPath, 'x1'), dir);
  assert.equal(trained.status, 0, trained.stderr);
  assert.deepEqual(registered().map((r) => [r.run_id, r.run_status]), [['x1', 'completed']]);

  // A run folder replaced while training refuses the save: the run gives its id back.
  const big = path.join(dir, 'big');
  const { manifestPath: bigManifest } = writeDataset(big, generateRows({ rows: 20000, labels: 10 }));
  const racing = spawn(process.execPath, [script, ...trainArgs(bigManifest, 'x2')], { env: { ...process.env, HOME: dir } });
  let stderr = '';
  racing.stderr.on('data', (c) => { stderr += c; });
  const closed = new Promise((resolve) => racing.on('close', resolve));
  await new Promise((resolve) => {
    let stdout = '';
    racing.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('"phase":"training"')) resolve();
    });
  });
  fs.mkdirSync(path.join(big, 'classification-runs'), { recursive: true });
  fs.renameSync(path.join(big, 'classification-runs'), path.join(dir, 'moved-runs'));
  fs.symlinkSync(elsewhere, path.join(big, 'classification-runs'));
  assert.equal(await closed, 1, stderr);
  assert.match(stderr, /classification-runs is a link/);
  assert.deepEqual(registered().map((r) => [r.run_id, r.run_status]), [['x1', 'completed']]);
  assert.deepEqual(fs.readdirSync(elsewhere), []);
});

test('the verdict rests on accuracy and on labels with enough held-out rows, and no one row decides it', () => {
  const { verdictOf } = createRequire(import.meta.url)('./bundle/tool/capture-import-train.js');
  const labels = ['a', 'b', 'c', 'rare'];
  // Held-out rows as [truth, classifier's answer, baseline's answer, how many].
  const held = (...groups) => {
    const at = (l) => labels.indexOf(l);
    const out = { truth: [], predicted: [], baseline: [], labels, total: 0 };
    for (const [t, m, b, n] of groups) {
      for (let i = 0; i < n; i += 1) {
        out.truth.push(at(t)); out.predicted.push(at(m)); out.baseline.push(at(b));
      }
    }
    out.total = out.truth.length;
    return out;
  };
  const cases = [
    // 15 rows, 5 per label: the classifier and the baseline differ on one row only.
    ['one row cannot make it promising', held(['a', 'a', 'a', 4], ['a', 'a', 'b', 1], ['b', 'b', 'b', 4], ['b', 'c', 'c', 1], ['c', 'c', 'c', 5]), 'not_better', false],
    ['a clear win stands', held(['a', 'a', 'a', 14], ['a', 'a', 'b', 6], ['b', 'b', 'b', 14], ['b', 'b', 'c', 6], ['c', 'c', 'c', 20]), 'promising', true],
    ['a rare row cannot make it promising', held(['a', 'a', 'a', 34], ['a', 'b', 'a', 6], ['b', 'b', 'b', 34], ['b', 'a', 'b', 6], ['rare', 'rare', 'a', 1]), 'not_better', true],
    ['a rare row cannot break it either', held(['a', 'a', 'b', 40], ['b', 'b', 'a', 4], ['b', 'b', 'b', 36], ['rare', 'a', 'rare', 1]), 'promising', true],
    ['better but not accurate enough', held(['a', 'a', 'a', 26], ['a', 'a', 'b', 2], ['a', 'b', 'b', 12], ['b', 'b', 'b', 26], ['b', 'b', 'a', 2], ['b', 'a', 'a', 12]), 'improved_not_ready', true],
    ['no label has enough rows', held(['a', 'a', 'b', 4], ['b', 'b', 'b', 4]), 'not_better', true],
  ];
  for (const [name, rows, want, stable] of cases) {
    const v = verdictOf(rows);
    assert.equal(v.status, want, `${name}: ${v.reason}`);
    assert.equal(v.one_row_stable, stable, name);
    assert.deepEqual(v.measures, ['accuracy', 'judged_macro_f1'], name);
    assert.ok(v.reason.length >= 1 && v.reason.length <= 500, name);
  }
  const rare = verdictOf(cases[2][1]);
  assert.deepEqual(rare.unjudged_labels, ['rare']);
  assert.match(rare.reason, /macro-F1 over the 2 labels with at least 5 held-out rows/);
  assert.match(verdictOf(cases[0][1]).reason, /one held-out row counted against the classifier would change the verdict/);
});
