// The lineage, benchmark and run verbs, run as the desktop runs them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');

function run(args) {
  const out = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
  return { ...out, json: out.status === 0 && out.stdout.startsWith('{') ? JSON.parse(out.stdout) : null };
}

function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tq-lineage-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const lines = (file) => fs.readFileSync(file, 'utf8').trim().split('\n').map((l) => JSON.parse(l));

test('experiments are appended, merged on update and listed by their latest version', (t) => {
  const dir = tempDir(t);
  const made = run(['benchmarks', 'experiment', 'create', dir, '--plain-dir', '--input', JSON.stringify({ experiment_id: 'exp-1', title: 'a' })]);
  assert.equal(made.status, 0, made.stderr);
  assert.equal(made.json.schema_version, 'tarnquiver.experiment.v1');
  const patch = { training: { approvals: [{ gate: 'provider_training_spend', approved_by: 'me', at: 'now' }] } };
  const updated = run(['benchmarks', 'experiment', 'update', dir, 'exp-1', '--plain-dir', '--input', JSON.stringify(patch)]);
  assert.equal(updated.status, 0, updated.stderr);
  assert.equal(updated.json.title, 'a');
  assert.equal(lines(path.join(dir, 'experiments.jsonl')).length, 2);
  const listed = run(['benchmarks', 'experiment', 'list', dir]).json;
  assert.equal(listed.experiments.length, 1);
  assert.deepEqual(listed.experiments[0].training, patch.training);

  for (const [args, why] of [
    [['benchmarks', 'experiment', 'create', dir, '--input', '[1]'], /must be a JSON object/],
    [['benchmarks', 'experiment', 'create', dir, '--input', JSON.stringify({ pad: 'x'.repeat(101 * 1024) })], /larger than 100 KiB/],
    [['benchmarks', 'experiment', 'update', dir, 'exp-9', '--input', '{}'], /no experiment exp-9/],
  ]) {
    const refused = run(args);
    assert.equal(refused.status, 2);
    assert.match(refused.stderr, why);
  }
  assert.equal(lines(path.join(dir, 'experiments.jsonl')).length, 2);
});

test('a benchmark is built from the dataset and its queued comparisons are recorded only', (t) => {
  const root = tempDir(t);
  fs.writeFileSync(path.join(root, 'dataset-manifest.json'), JSON.stringify({ dataset_id: 'tickets', splits: { holdout: { sha256: 'c' } } }));
  const help = run(['benchmarks', '--help']);
  assert.match(help.stdout, /^\s+from-dataset /m);
  const bench = path.join(root, 'benchmark');
  const built = run(['benchmarks', 'from-dataset', root, '--out', bench, '--json']);
  assert.equal(built.status, 0, built.stderr);
  assert.ok(fs.existsSync(path.join(bench, 'benchmark.json')));

  const queued = run(['runs', 'queue', '--benchmark', bench, '--local-arm', `mine=${root}`, '--models', 'inc', '--incumbent', 'inc', '--trivial-arms', 'majority_class']);
  assert.equal(queued.status, 0, queued.stderr);
  assert.equal(queued.json.status, 'queued');
  assert.equal(queued.json.executes_here, false);
  assert.deepEqual(run(['runs', 'list', '--benchmark', bench]).json.runs.map((r) => r.run_id), [queued.json.run_id]);

  // Values that look like options are read as the values of the options before them.
  for (const [label, incumbent] of [['-x', '-m'], ['a\tb', '--models'], ['-m', '--json']]) {
    const odd = run(['runs', 'queue', '--benchmark', bench, '--local-arm', `${label}=${root}`, '--models', incumbent, '--incumbent', incumbent, '--trivial-arms', 'majority_class']);
    assert.equal(odd.status, 0, odd.stderr);
    assert.deepEqual([odd.json.local_arm.label, odd.json.models, odd.json.incumbent], [label, [incumbent], incumbent]);
  }
});

test('the doctor reports the chain and local fine-tuning fails at once without MLX', (t) => {
  const root = tempDir(t);
  fs.writeFileSync(path.join(root, 'workload-card.json'), '{}');
  const report = run(['training', 'doctor', '--workload', root, '--json']).json;
  assert.equal(report.schema_version, 'tarnquiver.training.doctor.v1');
  assert.equal(report.checks.find((c) => c.name === 'workload_card').ok, true);
  assert.equal(report.ready_for_remote_training, false);
  assert.equal(report.checks.find((c) => c.name === 'training_plan').ok, false);

  // A plan compiled from a prepared dataset sits in the dataset's folder; one in a linked folder does not count.
  const dataset = path.join(root, 'classification', 'tickets-0a1b');
  fs.mkdirSync(path.join(dataset, 'remote-training', 'p1'), { recursive: true });
  fs.writeFileSync(path.join(dataset, 'remote-training', 'p1', 'plan.json'), '{}');
  fs.symlinkSync(dataset, path.join(root, 'classification', 'linked'));
  const withPlan = run(['training', 'doctor', '--workload', root, '--json']).json;
  assert.deepEqual(withPlan.checks.find((c) => c.name === 'training_plan'), { name: 'training_plan', ok: true, detail: '1 plan(s)' });

  const sft = run(['training', 'run-local-sft', '--plan', path.join(root, 'plan.json'), '--run-id', 'r1', '--jsonl']);
  assert.equal(sft.status, 2);
  assert.equal(sft.stdout, '');
  assert.equal(sft.stderr.trim().split('\n').length, 1);
  assert.match(sft.stderr, /MLX/);
});
