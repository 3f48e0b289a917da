// The classifier verbs after training: the registry, prediction, repeat evaluation, export and
// the frontier comparison, run as the desktop runs them on a table taken through the drop road.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const providerFake = path.join(here, '..', '..', 'tests', 'fakes', 'provider_openai.mjs');

function cli(args, home, { input, env = {} } = {}) {
  const clean = { ...process.env, HOME: home, ...env };
  delete clean.TARNQUIVER_API_KEY;
  delete clean.TARNQUIVER_GATEWAY_URL;
  Object.assign(clean, env);
  return spawnSync(process.execPath, [script, ...args], { env: clean, input, encoding: 'utf8' });
}

function json(out) {
  assert.equal(out.status, 0, out.stderr);
  return JSON.parse(out.stdout);
}

// A trained run on a small three-topic table: its home, run record path and source rows.
function trainedRun(t, runId = 'run-1') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-classifier-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const topics = [['billing', 'invoice payment refund'], ['access', 'login password account'], ['shipping', 'parcel delivery courier']];
  const lines = ['text,label,group'];
  for (let i = 0; i < 300; i += 1) {
    const [label, words] = topics[i % 3];
    lines.push(`"customer ${i} asks about ${words} again",${label},g${Math.floor(i / 2)}`);
  }
  lines.push(',billing,g-empty');
  const table = path.join(home, 'tickets.csv');
  fs.writeFileSync(table, `${lines.join('\n')}\n`);
  const compiled = json(cli(['capture-import', 'compile', '--source', table, '--json'], home));
  const root = path.dirname(compiled.workload_card_path);
  json(cli(['capture-import', 'inspect-csv', '--source', table, '--artifact-root', root, '--json'], home));
  const prepared = json(cli(['capture-import', 'prepare-classification', '--source', table, '--artifact-root', root,
    '--input-column', 'text', '--label-column', 'label', '--group-column', 'group', '--json'], home));
  const trained = cli(['capture-import', 'train-classification', '--manifest', prepared.manifest_path, '--run-id', runId,
    '--model', 'cpu-text', '--jsonl'], home);
  assert.equal(trained.status, 0, trained.stderr);
  const result = trained.stdout.trim().split('\n').map((l) => JSON.parse(l)).at(-1).result;
  return { home, manifest: result.manifest_path, record: result, sourceRows: 301 };
}

test('the registry lists, renames, archives and restores a run with its canonical identity', (t) => {
  const { home, manifest, record } = trainedRun(t);
  const [listed] = json(cli(['capture-import', 'list-classification-runs', '--limit', '5', '--json'], home));
  assert.equal(listed.model_id, 'classifier.run-1');
  assert.deepEqual(listed.identity.tint, { palette_id: 'cyan', rgb: [103, 232, 249], css: 'rgb(103 232 249)' });
  assert.equal(listed.identity.certification.status, 'evaluated');
  assert.equal(listed.evaluation.row_count, record.heldout.examples);
  assert.equal(listed.archived_at, null);

  const renamed = json(cli(['capture-import', 'classification-run', '--run-manifest', manifest, '--name', '  Tickets  ',
    '--archive', '--json'], home));
  assert.equal(renamed.display_name, 'Tickets');
  assert.equal(renamed.identity.display_name, 'Tickets');
  assert.equal(typeof renamed.archived_at, 'string');
  assert.deepEqual(json(cli(['capture-import', 'list-classification-runs', '--json'], home)), []);
  assert.equal(json(cli(['capture-import', 'list-classification-runs', '--archived', '--json'], home)).length, 1);

  const restored = json(cli(['capture-import', 'classification-run', '--run-manifest', manifest, '--restore', '--json'], home));
  assert.equal(restored.archived_at, null);
  assert.equal(restored.display_name, 'Tickets');
  const mode = fs.statSync(path.join(home, '.tarnquiver', 'classifiers', 'runs.json')).mode & 0o777;
  assert.equal(mode, 0o600);

  // Deleted model files show as unavailable rather than vanishing from the list.
  fs.rmSync(record.model.path);
  const [gone] = json(cli(['capture-import', 'list-classification-runs', '--json'], home));
  assert.equal(gone.model.available, false);
  assert.equal(gone.identity.certification.status, 'files_unavailable');
});

test('prediction reads its text from stdin; a repeated evaluation reproduces and is recorded', (t) => {
  const { home, manifest } = trainedRun(t);
  const prediction = json(cli(['capture-import', 'predict-classification', '--run-manifest', manifest, '--text-stdin', '--json'],
    home, { input: '  my parcel delivery is late  ' }));
  assert.equal(prediction.label, 'shipping');
  assert.equal(prediction.model_id, 'classifier.run-1');
  assert.equal(prediction.scores.length, 3);
  const empty = cli(['capture-import', 'predict-classification', '--run-manifest', manifest, '--text-stdin', '--json'], home, { input: '   ' });
  assert.equal(empty.status, 1);

  const repeat = json(cli(['capture-import', 'repeat-classification-evaluation', '--run-manifest', manifest, '--json'], home));
  assert.equal(repeat.verdict.status, 'reproduced');
  assert.ok(fs.existsSync(repeat.artifact_path));
  const [listed] = json(cli(['capture-import', 'list-classification-runs', '--json'], home));
  assert.equal(listed.repeat_validation.count, 1);
  assert.equal(listed.repeat_validation.latest_status, 'reproduced');
});

test('an export labels the source rows, skips empty inputs and reconciles its counts', (t) => {
  const { home, manifest, sourceRows } = trainedRun(t);
  const exported = json(cli(['capture-import', 'export-classification-predictions', '--run-manifest', manifest, '--json'], home));
  assert.equal(exported.row_count, sourceRows);
  assert.equal(exported.skipped_row_count, 1);
  assert.equal(exported.predicted_row_count + exported.skipped_row_count, exported.row_count);
  assert.equal(path.dirname(exported.output_path), path.dirname(fs.realpathSync(manifest)));
  const csv = fs.readFileSync(exported.output_path, 'utf8').trim().split('\n');
  assert.equal(csv[0], 'text,predicted_label,score');
  assert.equal(csv.length, sourceRows + 1);
});

async function startProvider(t, script) {
  const child = spawn(process.execPath, [providerFake, '--script-json', JSON.stringify(script)], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  const first = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const url = `http://127.0.0.1:${JSON.parse(first).port}`;
  const requests = async () => (await fetch(`${url}/__requests`)).json();
  return { url, requests };
}

function compareArgs(manifest, budget) {
  return ['capture-import', 'compare-classification-frontier', '--run-manifest', manifest, '--model', 'glm-5.2',
    '--confirm-remote', '--confirm-spend', '--budget-usd', budget, '--jsonl'];
}

test('a comparison sends only held-out rows, within its preflight, and records the spend', async (t) => {
  const { home, manifest, record } = trainedRun(t);
  const provider = await startProvider(t, { require_key: 'sk-test', turns: [{ text: 'billing', usage: { input: 40, output: 2 } }] });
  const env = { TARNQUIVER_API_KEY: 'sk-test', TARNQUIVER_GATEWAY_URL: provider.url };
  const out = await new Promise((resolve) => {
    const child = spawn(process.execPath, [script, ...compareArgs(manifest, '5')], { env: { ...process.env, HOME: home, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
  assert.equal(out.status, 0, out.stderr);
  const lines = out.stdout.trim().split('\n').map((l) => JSON.parse(l));
  const result = lines.at(-1).result;
  assert.equal(result.row_count, record.dataset.row_counts.holdout);
  assert.equal(result.served_model, 'glm-5.2');
  assert.ok(result.spend.attributed_cost_usd <= result.spend.estimated_max_cost_usd);
  assert.ok(result.spend.estimated_max_cost_usd <= 5);
  assert.ok(result.heldout.weakest_classes.length >= 1);

  const sent = (await provider.requests()).map((r) => r.body.messages[1].content);
  assert.equal(sent.length, result.row_count);
  const dataset = JSON.parse(fs.readFileSync(record.dataset.manifest_path, 'utf8'));
  const holdout = fs.readFileSync(dataset.splits.holdout.path, 'utf8');
  for (const text of sent) assert.ok(holdout.includes(JSON.stringify(text)), text);
  assert.ok(!out.stderr.includes('sk-test'));
});

test('an over-budget preflight or a missing sign-in sends nothing', async (t) => {
  const { home, manifest } = trainedRun(t);
  const provider = await startProvider(t, { turns: [{ text: 'billing' }] });
  const over = cli(compareArgs(manifest, '0.000001'), home, { env: { TARNQUIVER_API_KEY: 'sk-test', TARNQUIVER_GATEWAY_URL: provider.url } });
  assert.equal(over.status, 1);
  assert.match(over.stderr, /exceeds the budget/);
  const unsigned = cli(compareArgs(manifest, '5'), home, { env: { TARNQUIVER_GATEWAY_URL: provider.url } });
  assert.equal(unsigned.status, 1);
  assert.match(unsigned.stderr, /not signed in/);
  assert.deepEqual(await provider.requests(), []);
});

test('concurrent updates of the registry keep every change', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-classifier-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const dir = path.join(home, '.tarnquiver', 'classifiers');
  fs.mkdirSync(dir, { recursive: true });
  const runs = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((id) => ({
    run_id: `run-${id}`, run_status: 'failed', generated_at: '2026-12-01T00:00:00Z', manifest_path: path.join(home, id, 'run-manifest.json'),
  }));
  fs.writeFileSync(path.join(dir, 'runs.json'), JSON.stringify({ schema_version: 'tarnquiver.local_classifier.runs.v1', runs }));
  const rename = (run) => new Promise((resolve) => {
    const child = spawn(process.execPath, [script, 'capture-import', 'classification-run', '--run-manifest', run.manifest_path,
      '--name', `named ${run.run_id}`, '--json'], { env: { ...process.env, HOME: home } });
    child.on('close', resolve);
  });
  assert.deepEqual(await Promise.all(runs.map(rename)), runs.map(() => 0));
  const listed = json(cli(['capture-import', 'list-classification-runs', '--json'], home));
  assert.deepEqual(listed.map((s) => s.display_name).sort(), runs.map((r) => `named ${r.run_id}`));
  assert.equal(listed[0].identity.certification.status, 'terminal');
});
