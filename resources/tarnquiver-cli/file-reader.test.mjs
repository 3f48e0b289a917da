// The tool's one file reader, and every command that reads a file through it: a FIFO, a link out
// of a confining root, /dev/zero and a file past its cap are refused at once, never waited on
// or read without bound.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const { readBounded, LIMITS } = createRequire(import.meta.url)('./bundle/shared/file-reader.js');
const MiB = 1024 * 1024;

function mkfifo(file) {
  const out = spawnSync('mkfifo', [file]);
  assert.equal(out.status, 0, String(out.stderr));
}

const CHILD_DEADLINE_MS = 15000;

// Each case's outcome ({ length } or { code }, with its time) as a child process read it, one
// line per case written as it ends: a case still waiting at the deadline has no entry.
function readInChild(cases) {
  const program = `
    const fs = require('node:fs');
    const { readBounded } = require(${JSON.stringify(path.join(here, 'bundle', 'shared', 'file-reader.js'))});
    for (const [name, file, options] of JSON.parse(process.argv[1])) {
      const started = Date.now();
      let out;
      try {
        out = { name, length: readBounded(file, options).length };
      } catch (err) {
        out = { name, code: err.code || err.message };
      }
      out.ms = Date.now() - started;
      fs.writeSync(1, JSON.stringify(out) + '\\n');
    }`;
  const run = spawnSync(process.execPath, ['-e', program, JSON.stringify(cases)], {
    encoding: 'utf8', timeout: CHILD_DEADLINE_MS, killSignal: 'SIGKILL',
  });
  const results = new Map();
  for (const line of run.stdout.split('\n').filter(Boolean)) {
    const got = JSON.parse(line);
    results.set(got.name, got);
  }
  if (run.status !== 0 && run.signal === null) assert.fail(`the reading child failed: ${run.stderr}`);
  return results;
}

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('the reader takes regular files within their cap and refuses the rest at once', (t) => {
  const dir = tempDir(t, 'tq-reader-');
  const root = path.join(dir, 'root');
  fs.mkdirSync(path.join(root, 'sub'), { recursive: true });
  fs.writeFileSync(path.join(root, 'sub', 'ok.json'), '{"a":1}');
  fs.writeFileSync(path.join(dir, 'outside.json'), '{"a":2}');
  mkfifo(path.join(root, 'fifo'));
  fs.symlinkSync(path.join(dir, 'outside.json'), path.join(root, 'link-out'));
  fs.symlinkSync(path.join(root, 'sub', 'ok.json'), path.join(root, 'link-in'));
  fs.symlinkSync(path.join(root, 'sub'), path.join(root, 'dir-link'));
  fs.symlinkSync('/dev/zero', path.join(dir, 'zero'));
  fs.writeFileSync(path.join(root, 'big'), '');
  fs.truncateSync(path.join(root, 'big'), 1025);
  const cases = [
    ['a regular file', path.join(root, 'sub', 'ok.json'), { root }, null],
    ['a regular file, unconfined', path.join(dir, 'outside.json'), {}, null],
    ['a FIFO', path.join(root, 'fifo'), {}, 'ENOTREG'],
    ['a FIFO under a root', path.join(root, 'fifo'), { root }, 'ENOTREG'],
    ['/dev/zero through a link', path.join(dir, 'zero'), {}, 'ENOTREG'],
    ['/dev/zero itself', '/dev/zero', {}, 'ENOTREG'],
    ['a link out of the root', path.join(root, 'link-out'), { root }, 'ELINK'],
    ['a link that stays inside the root', path.join(root, 'link-in'), { root }, 'ELINK'],
    ['a linked folder below the root', path.join(root, 'dir-link', 'ok.json'), { root }, 'ELINK'],
    ['a path that climbs out of the root', path.join(root, '..', 'outside.json'), { root }, 'EOUTSIDE'],
    ['a file past its cap', path.join(root, 'big'), { root }, 'ETOOBIG'],
    ['no file', path.join(root, 'none'), { root }, 'ENOENT'],
  ];
  // Read in a child under a deadline: a reader that waits on a FIFO's writer must fail the case
  // by name, not hold this process for good.
  const results = readInChild(cases.map(([name, file, options]) => [name, file, { maxBytes: 1024, ...options }]));
  for (const [name, , , code] of cases) {
    const got = results.get(name);
    assert.ok(got, `${name}: no answer within ${CHILD_DEADLINE_MS / 1000} s (the reader waited)`);
    if (code === null) assert.ok(got.length > 0, `${name}: ${got.code}`);
    else assert.equal(got.code, code, name);
    assert.ok(got.ms < 5000, `${name}: took ${got.ms} ms`);
  }
  // Exactly at the cap is read; a link outside the root's own path above it is the root's business.
  fs.truncateSync(path.join(root, 'big'), 1024);
  assert.equal(readBounded(path.join(root, 'big'), { maxBytes: 1024, root }).length, 1024);
  fs.symlinkSync(root, path.join(dir, 'root-link'));
  assert.equal(readBounded(path.join(dir, 'root-link', 'sub', 'ok.json'), { maxBytes: 1024, root: path.join(dir, 'root-link') }).toString(), '{"a":1}');
});

// One trained classifier, its table, registry and credentials, for the commands below.
function fixture(t) {
  const home = tempDir(t, 'tq-hostile-');
  const cli = (args, { input, env = {} } = {}) => spawnSync(process.execPath, [script, ...args], {
    env: { ...process.env, HOME: home, TARNQUIVER_API_KEY: '', TARNQUIVER_GATEWAY_URL: 'http://127.0.0.1:9', ...env },
    input, encoding: 'utf8', timeout: 60000, maxBuffer: 16 << 20,
  });
  const json = (out) => {
    assert.equal(out.status, 0, out.stderr);
    return JSON.parse(out.stdout.trim().split('\n').at(-1));
  };
  const lines = ['id,body,note,label'];
  const topics = [['billing', 'invoice payment refund'], ['access', 'login password account'], ['shipping', 'parcel delivery courier']];
  for (let i = 0; i < 240; i += 1) lines.push(`${i},customer ${i} asks about ${topics[i % 3][1]},note ${i % 7},${topics[i % 3][0]}`);
  const table = path.join(home, 'tickets.csv');
  fs.writeFileSync(table, `${lines.join('\n')}\n`);
  const root = path.dirname(json(cli(['capture-import', 'compile', '--source', table, '--json'])).workload_card_path);
  json(cli(['capture-import', 'inspect-csv', '--source', table, '--artifact-root', root, '--json']));
  const prepareArgs = ['capture-import', 'prepare-classification', '--source', table, '--artifact-root', root,
    '--input-column', 'body', '--input-column', 'note', '--label-column', 'label', '--group-column', 'id', '--json'];
  const dataset = json(cli(prepareArgs));
  let runs = 0;
  const trainArgs = () => ['capture-import', 'train-classification', '--manifest', dataset.manifest_path, '--run-id', `run-${(runs += 1)}`, '--model', 'cpu', '--jsonl'];
  const record = json(cli(trainArgs())).result;
  const tq = path.join(home, '.tarnquiver');
  fs.writeFileSync(path.join(tq, 'credentials.json'), JSON.stringify({ api_key: 'tq-test-key' }), { mode: 0o600 });
  const plan = path.join(root, 'remote-training', '3f2a9c1e-0000-4000-8000-00000000abcd');
  fs.mkdirSync(plan, { recursive: true });
  const train = '{"messages":[{"content":"hi","role":"user"},{"content":"bug","role":"assistant"}]}\n';
  fs.writeFileSync(path.join(plan, 'train.jsonl'), train);
  fs.writeFileSync(path.join(plan, 'plan.json'), JSON.stringify({
    schema_version: 'tarnquiver.training.plan.v1', plan_id: path.basename(plan), maximum_spend_usd: 0,
    artifacts: [{ artifact_role: 'train', path: path.join(plan, 'train.jsonl'), row_count: 1, sha256: crypto.createHash('sha256').update(train).digest('hex') }],
  }));
  return { home, cli, table, root, dataset, record, prepareArgs, trainArgs, tq, plan };
}

// Puts a hostile thing where `file` stands and gives back a function that restores it.
function hostile(kind, file, cap, outside) {
  const saved = `${file}.saved`;
  fs.renameSync(file, saved);
  if (kind === 'FIFO') mkfifo(file);
  else if (kind === 'link out') {
    const copy = path.join(outside, `${path.basename(file)}.${crypto.randomBytes(4).toString('hex')}`);
    fs.copyFileSync(saved, copy);
    fs.symlinkSync(copy, file);
  } else if (kind === '/dev/zero') fs.symlinkSync('/dev/zero', file);
  else {
    fs.copyFileSync(saved, file);
    fs.truncateSync(file, cap + 1);
  }
  return () => {
    fs.rmSync(file, { force: true });
    fs.renameSync(saved, file);
  };
}

test('every command that reads a file refuses a FIFO, a link out, /dev/zero and an oversize file without waiting', (t) => {
  const f = fixture(t);
  const outside = tempDir(t, 'tq-outside-');
  const runManifest = f.record.manifest_path;
  const listed = (out) => out.status === 0 && JSON.parse(out.stdout).some((r) => r.run_id === 'run-1');
  // [command, file it reads, cap, confined (a link is refused), how the command shows the refusal]
  const refusedExit = (out) => out.status !== 0;
  const rows = [
    ['inspect-csv: the table', () => ['capture-import', 'inspect-csv', '--source', f.table, '--artifact-root', f.root, '--json'], f.table, LIMITS.table, false],
    ['prepare-classification: the table', () => f.prepareArgs, f.table, LIMITS.table, false],
    ['prepare-classification: the inspection', () => f.prepareArgs, path.join(f.root, 'csv-inspection.json'), LIMITS.record, true],
    ['train-classification: the manifest', f.trainArgs, f.dataset.manifest_path, LIMITS.record, false],
    ['train-classification: a split', f.trainArgs, f.dataset.splits.train.path, LIMITS.split, true],
    ['list-classification-runs: the registry', () => ['capture-import', 'list-classification-runs', '--json'], path.join(f.tq, 'classifiers', 'runs.json'), LIMITS.record, true],
    ['list-classification-runs: a run record', () => ['capture-import', 'list-classification-runs', '--json'], runManifest, LIMITS.record, false, (out) => out.status === 0 && !listed(out)],
    ['classification-run: the registry', () => ['capture-import', 'classification-run', '--run-manifest', runManifest, '--name', 'n', '--json'], path.join(f.tq, 'classifiers', 'runs.json'), LIMITS.record, true],
    ['predict-classification: the run record', () => ['capture-import', 'predict-classification', '--run-manifest', runManifest, '--text-stdin', '--json'], runManifest, LIMITS.record, false],
    ['predict-classification: the model', () => ['capture-import', 'predict-classification', '--run-manifest', runManifest, '--text-stdin', '--json'], f.record.model.path, LIMITS.model, true],
    ['repeat-classification-evaluation: the held-out split', () => ['capture-import', 'repeat-classification-evaluation', '--run-manifest', runManifest, '--json'], f.record.dataset.splits.holdout.path, LIMITS.split, true],
    ['repeat-classification-evaluation: the model', () => ['capture-import', 'repeat-classification-evaluation', '--run-manifest', runManifest, '--json'], f.record.model.path, LIMITS.model, true],
    ['export-classification-predictions: the table', () => ['capture-import', 'export-classification-predictions', '--run-manifest', runManifest, '--json'], f.table, LIMITS.table, false],
    ['compare-classification-frontier: the credentials', () => ['capture-import', 'compare-classification-frontier', '--run-manifest', runManifest, '--model', 'gpt-5-mini', '--max-usd', '1', '--jsonl'], path.join(f.tq, 'credentials.json'), LIMITS.credentials, true],
    ['keys list: the credentials', () => ['keys', 'list', '--json'], path.join(f.tq, 'credentials.json'), LIMITS.credentials, true],
    ['benchmarks from-dataset: the manifest', () => ['benchmarks', 'from-dataset', f.root, '--out', path.join(outside, 'bench'), '--json'], f.dataset.manifest_path, LIMITS.record, true],
    ['training goal-card: the plan', () => ['training', 'goal-card', '--plan', path.join(f.plan, 'plan.json'), '--preview', '1', '--json'], path.join(f.plan, 'plan.json'), LIMITS.record, false],
  ];
  for (const [name, args, file, cap, confined, refused = refusedExit] of rows) {
    for (const kind of ['FIFO', 'link out', '/dev/zero', 'oversize']) {
      const restore = hostile(kind, file, cap, outside);
      let out;
      try {
        out = f.cli(args(), { input: 'body: my parcel is late\nnote: note 3' });
      } finally {
        restore();
      }
      const label = `${name}, ${kind}`;
      assert.equal(out.error, undefined, `${label}: ${out.error}`);
      assert.equal(out.signal, null, label);
      if (kind === 'link out' && !confined) continue; // the caller's own path: followed, as the desktop canonicalises it
      assert.ok(refused(out), `${label}: exit ${out.status}, ${out.stderr.trim()} ${out.stdout.slice(0, 200)}`);
    }
  }
  // Everything was put back: the road still works end to end.
  assert.ok(listed(f.cli(['capture-import', 'list-classification-runs', '--json'])));
  assert.equal(f.cli(['capture-import', 'predict-classification', '--run-manifest', runManifest, '--text-stdin', '--json'], { input: 'body: parcel\nnote: late' }).status, 0);
  // The oversize cases are sparse files: nothing was read past a cap, so this ran in little memory.
  assert.ok(LIMITS.model >= 128 * MiB);
});
