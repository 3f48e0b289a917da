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
  assert.equal(csv[0], 'row_number,group,text,predicted_label,score');
  assert.equal(csv.length, sourceRows + 1);
  assert.equal(exported.omitted_row_count, 0);
});

// A table taken through the drop road with two possible inputs, trained on `body`.
function twoInputRun(t, rows, bodyOf = (i) => `customer ${i} asks about ${['invoice payment refund', 'login password account', 'parcel delivery courier'][i % 3]}`) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-classifier-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const lines = ['id,body,note,label'];
  for (let i = 0; i < rows; i += 1) {
    const body = bodyOf(i).replace(/"/g, '""');
    lines.push(`${i},"${body}",note ${i},${['billing', 'access', 'shipping'][i % 3]}`);
  }
  const table = path.join(home, 'tickets.csv');
  fs.writeFileSync(table, `${lines.join('\n')}\n`);
  const root = path.dirname(json(cli(['capture-import', 'compile', '--source', table, '--json'], home)).workload_card_path);
  json(cli(['capture-import', 'inspect-csv', '--source', table, '--artifact-root', root, '--json'], home));
  const prepare = (input) => json(cli(['capture-import', 'prepare-classification', '--source', table, '--artifact-root', root,
    '--input-column', input, '--label-column', 'label', '--group-column', 'id', '--json'], home));
  const dataset = prepare('body');
  const trained = cli(['capture-import', 'train-classification', '--manifest', dataset.manifest_path, '--run-id', 'run-1',
    '--model', 'cpu-text', '--jsonl'], home);
  assert.equal(trained.status, 0, trained.stderr);
  const record = trained.stdout.trim().split('\n').map((l) => JSON.parse(l)).at(-1).result;
  return { home, table, root, prepare, dataset, record, manifest: record.manifest_path };
}

test('a classifier keeps what it was measured on when its workload is prepared again', async (t) => {
  const { home, prepare, dataset, record, manifest } = twoInputRun(t, 300);
  const other = prepare('note');
  assert.notEqual(other.manifest_path, dataset.manifest_path);
  assert.deepEqual(record.dataset.splits.holdout, { path: dataset.splits.holdout.path, sha256: dataset.splits.holdout.sha256, row_count: dataset.splits.holdout.row_count });

  const repeat = json(cli(['capture-import', 'repeat-classification-evaluation', '--run-manifest', manifest, '--json'], home));
  assert.equal(repeat.verdict.status, 'reproduced');
  assert.equal(repeat.holdout_sha256, dataset.splits.holdout.sha256);

  const exported = json(cli(['capture-import', 'export-classification-predictions', '--run-manifest', manifest, '--json'], home));
  const csv = fs.readFileSync(exported.output_path, 'utf8').trim().split('\n');
  assert.equal(csv[0], 'row_number,id,body,predicted_label,score');
  assert.equal(csv[1], `1,0,customer 0 asks about invoice payment refund,billing,${csv[1].split(',').at(-1)}`);

  const provider = await startProvider(t, { turns: [{ text: 'billing', usage: { input: 40, output: 2 } }] });
  const env = { TARNQUIVER_API_KEY: 'sk-test', TARNQUIVER_GATEWAY_URL: provider.url };
  const compared = cli(compareArgs(manifest, '5'), home, { env });
  assert.equal(compared.status, 0, compared.stderr);
  const result = compared.stdout.trim().split('\n').map((l) => JSON.parse(l)).at(-1).result;
  assert.equal(result.holdout_sha256, dataset.splits.holdout.sha256);
  const holdout = fs.readFileSync(dataset.splits.holdout.path, 'utf8');
  for (const r of await provider.requests()) assert.ok(holdout.includes(JSON.stringify(r.body.messages[1].content)));

  // Pinned bytes gone or changed: each use refuses and says which split, and nothing is sent.
  fs.appendFileSync(dataset.splits.holdout.path, '\n');
  const before = (await provider.requests()).length;
  for (const args of [['capture-import', 'repeat-classification-evaluation', '--run-manifest', manifest, '--json'], compareArgs(manifest, '5')]) {
    const out = cli(args, home, { env });
    assert.equal(out.status, 1);
    assert.match(out.stderr, /the holdout split this classifier used changed since it was trained/);
  }
  fs.rmSync(dataset.splits.holdout.path);
  const gone = cli(['capture-import', 'repeat-classification-evaluation', '--run-manifest', manifest, '--json'], home);
  assert.match(gone.stderr, /the holdout split this classifier used is gone/);
  assert.equal((await provider.requests()).length, before);
});

test('an export guards formula cells, keeps row ids and says how many rows it left out', (t) => {
  const formulas = ['=HYPERLINK("http://x.test","open")', '@SUM(A1:A2)', '+1+2', '-3', '\tlead',
    '\uff1dSUM(A1)', '\uff0b1', '\uff0d1', '\uff20SUM(A1)', '\u200b=1+1', '\ufeff=1+1', '|calc', '\u200b \ufeff+1'];
  const { home, table, manifest } = twoInputRun(t, 10003, (i) => (i < formulas.length ? formulas[i] : `customer ${i} asks about ${['invoice payment refund', 'login password account', 'parcel delivery courier'][i % 3]}`));
  const exported = json(cli(['capture-import', 'export-classification-predictions', '--run-manifest', manifest, '--json'], home));
  assert.equal(exported.row_count, 10000);
  assert.equal(exported.source_row_count, 10003);
  assert.equal(exported.omitted_row_count, 3);
  assert.match(exported.notice, /3 rows were left out/);
  const csv = fs.readFileSync(exported.output_path, 'utf8').split('\n');
  // Cells are trimmed as the application reads them, so the leading tab never reaches the export.
  const guarded = ['"\'=HYPERLINK(""http://x.test"",""open"")"', "'@SUM(A1:A2)", "'+1+2", "'-3", 'lead',
    "'\uff1dSUM(A1)", "'\uff0b1", "'\uff0d1", "'\uff20SUM(A1)", "'\u200b=1+1", "'\ufeff=1+1", "'|calc", "'\u200b \ufeff+1"];
  guarded.forEach((cell, i) => assert.ok(csv[i + 1].startsWith(`${i + 1},${i},${cell},`), csv[i + 1]));
  for (const line of csv.slice(1, -1)) assert.doesNotMatch(line, /^\d+,\d+,"?[\s\u200b\ufeff]*[=+\-@|\uff1d\uff0b\uff0d\uff20]/u);

  // The table itself changed after training: the export refuses rather than label other rows.
  fs.appendFileSync(table, '99999,late row,note,billing\n');
  const changed = cli(['capture-import', 'export-classification-predictions', '--run-manifest', manifest, '--json'], home);
  assert.equal(changed.status, 1);
  assert.match(changed.stderr, /the table this classifier was trained on changed since/);
});

async function startProvider(t, script) {
  const child = spawn(process.execPath, [providerFake, '--script-json', JSON.stringify(script)], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.stdin.end());
  const first = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once('line', resolve));
  const url = `http://127.0.0.1:${JSON.parse(first).port}`;
  // A loaded machine may starve the stand-in for a moment: a failed look-up is tried again.
  const requests = async () => {
    for (let attempt = 1; ; attempt += 1) {
      try {
        return await (await fetch(`${url}/__requests`)).json();
      } catch (err) {
        if (attempt === 5) throw err;
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
    }
  };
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
