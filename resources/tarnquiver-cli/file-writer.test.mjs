// The tool's one file writer, and every command that writes through it: a FIFO, a link, a folder
// (or a file where a folder belongs) and a file past the reader's cap are refused at once in the
// tool's own words, and nothing is changed through a link.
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
const { ensurePrivateDir, writeBounded, appendBounded } = createRequire(import.meta.url)('./bundle/shared/file-writer.js');
const MiB = 1024 * 1024;
const LOG_CAP = 64 * MiB;

function mkfifo(file) {
  const out = spawnSync('mkfifo', [file]);
  assert.equal(out.status, 0, String(out.stderr));
}

function tempDir(t, prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const mode = (p) => fs.statSync(p).mode & 0o777;

test('the writer writes regular files within their cap and refuses the rest at once', (t) => {
  const dir = tempDir(t, 'tq-writer-');
  const outside = path.join(dir, 'outside');
  fs.mkdirSync(outside, { mode: 0o755 });
  fs.chmodSync(outside, 0o755);
  fs.writeFileSync(path.join(outside, 'target'), 'kept');
  const root = path.join(dir, 'root');
  fs.mkdirSync(root);
  mkfifo(path.join(root, 'fifo'));
  fs.mkdirSync(path.join(root, 'folder'));
  fs.symlinkSync(path.join(outside, 'target'), path.join(root, 'link'));
  fs.linkSync(path.join(outside, 'target'), path.join(root, 'hard-link'));
  fs.symlinkSync(outside, path.join(root, 'dir-link'));
  fs.writeFileSync(path.join(root, 'full'), '');
  fs.truncateSync(path.join(root, 'full'), 1020);
  const appendOnly = (file, options) => appendBounded(file, 'more\n', { maxBytes: 1024, ...options });
  const replace = (file, options) => writeBounded(file, 'new\n', { maxBytes: 1024, ...options });
  const folder = (dir_, options) => ensurePrivateDir(dir_, options);
  // [name, write, path, options, refusal code or null]
  const cases = [
    ['append to a new file', appendOnly, path.join(root, 'log'), {}, null],
    ['append to a FIFO', appendOnly, path.join(root, 'fifo'), {}, 'ENOTREG'],
    ['append to a folder', appendOnly, path.join(root, 'folder'), {}, 'ENOTREG'],
    ['append through a link', appendOnly, path.join(root, 'link'), {}, 'ELINK'],
    ['append to a file with another name outside', appendOnly, path.join(root, 'hard-link'), {}, 'EHARDLINK'],
    ['append below a linked folder', appendOnly, path.join(root, 'dir-link', 'target'), { root }, 'ELINK'],
    ['append past the cap', appendOnly, path.join(root, 'full'), {}, 'ETOOBIG'],
    ['replace a new file', replace, path.join(root, 'record'), {}, null],
    ['replace a FIFO', replace, path.join(root, 'fifo'), {}, 'ENOTREG'],
    ['replace a folder', replace, path.join(root, 'folder'), {}, 'ENOTREG'],
    ['replace a link', replace, path.join(root, 'link'), {}, 'ELINK'],
    ['replace a file with another name outside: only this name changes', replace, path.join(root, 'hard-link'), {}, null],
    ['replace below a linked folder', replace, path.join(root, 'dir-link', 'target'), { root }, 'ELINK'],
    ['replace with too much', (file) => writeBounded(file, 'x'.repeat(1025), { maxBytes: 1024 }), path.join(root, 'record'), {}, 'ETOOBIG'],
    ['a path that climbs out of the root', replace, path.join(root, '..', 'outside', 'target'), { root }, 'EOUTSIDE'],
    ['make a folder', folder, path.join(root, 'made', 'deeper'), { root }, null],
    ['a folder that is a link', folder, path.join(root, 'dir-link'), {}, 'ELINK'],
    ['a folder below a link', folder, path.join(root, 'dir-link', 'sub'), { root }, 'ELINK'],
    ['a folder that is a FIFO', folder, path.join(root, 'fifo'), {}, 'ENOTDIR'],
  ];
  for (const [name, write, file, options, code] of cases) {
    const started = Date.now();
    if (code === null) {
      write(file, options);
    } else {
      assert.throws(() => write(file, options), (err) => err.code === code && /^the (file|folder) /.test(err.message), name);
    }
    assert.ok(Date.now() - started < 5000, name);
  }
  assert.equal(fs.readFileSync(path.join(root, 'log'), 'utf8'), 'more\n');
  assert.equal(fs.readFileSync(path.join(root, 'record'), 'utf8'), 'new\n');
  assert.equal(mode(path.join(root, 'record')), 0o600);
  assert.equal(mode(path.join(root, 'made', 'deeper')), 0o700);
  // Nothing was changed through a link, and nothing was left half-written.
  assert.equal(fs.readFileSync(path.join(outside, 'target'), 'utf8'), 'kept');
  assert.equal(mode(outside), 0o755);
  assert.deepEqual(fs.readdirSync(outside), ['target']);
  assert.equal(fs.statSync(path.join(root, 'full')).size, 1020);
  assert.deepEqual(fs.readdirSync(root).filter((n) => n.endsWith('.tmp')), []);
});

// A workload with a prepared dataset, a benchmark, an experiment log, a queued run and a plan,
// written by the commands themselves.
function fixture(t) {
  const home = tempDir(t, 'tq-writes-');
  const cli = (args) => spawnSync(process.execPath, [script, ...args], {
    env: { ...process.env, HOME: home, TARNQUIVER_API_KEY: '', TARNQUIVER_GATEWAY_URL: 'http://127.0.0.1:9' },
    encoding: 'utf8', timeout: 60000,
  });
  const json = (out) => {
    assert.equal(out.status, 0, out.stderr);
    return JSON.parse(out.stdout.trim().split('\n').at(-1));
  };
  const lines = ['id,body,label'];
  const topics = [['billing', 'invoice payment refund'], ['access', 'login password account'], ['shipping', 'parcel delivery courier']];
  for (let i = 0; i < 60; i += 1) lines.push(`${i},customer ${i} asks about ${topics[i % 3][1]},${topics[i % 3][0]}`);
  const table = path.join(home, 'tickets.csv');
  fs.writeFileSync(table, `${lines.join('\n')}\n`);
  const compileArgs = ['capture-import', 'compile', '--source', table, '--json'];
  const card = json(cli(compileArgs)).workload_card_path;
  const root = path.dirname(card);
  const inspectArgs = ['capture-import', 'inspect-csv', '--source', table, '--artifact-root', root, '--json'];
  json(cli(inspectArgs));
  const prepareArgs = ['capture-import', 'prepare-classification', '--source', table, '--artifact-root', root,
    '--input-column', 'body', '--label-column', 'label', '--group-column', 'id', '--json'];
  const dataset = json(cli(prepareArgs));
  const bench = path.join(home, 'bench');
  const benchArgs = ['benchmarks', 'from-dataset', root, '--out', bench, '--json'];
  json(cli(benchArgs));
  const lineage = path.join(home, 'lineage');
  fs.mkdirSync(lineage);
  json(cli(['benchmarks', 'experiment', 'create', lineage, '--input', '{"experiment_id":"e1"}']));
  const queueArgs = ['runs', 'queue', '--benchmark', bench, '--local-arm', 'mine=run-1', '--models', 'm', '--incumbent', 'i'];
  json(cli(queueArgs));
  const planId = '3f2a9c1e-0000-4000-8000-00000000abcd';
  const plan = path.join(root, 'remote-training', planId);
  fs.mkdirSync(plan, { recursive: true });
  const train = '{"messages":[{"content":"hi","role":"user"},{"content":"bug","role":"assistant"}]}\n';
  fs.writeFileSync(path.join(plan, 'train.jsonl'), train);
  fs.writeFileSync(path.join(plan, 'plan.json'), JSON.stringify({
    schema_version: 'tarnquiver.training.plan.v1', plan_id: planId, maximum_spend_usd: 0,
    artifacts: [{ artifact_role: 'train', path: path.join(plan, 'train.jsonl'), row_count: 1, sha256: crypto.createHash('sha256').update(train).digest('hex') }],
  }));
  const goalArgs = ['training', 'goal-card', '--plan', path.join(plan, 'plan.json'), '--preview', '1', '--json'];
  json(cli(goalArgs));
  return { home, cli, root, card, dataset, bench, lineage, planId, compileArgs, inspectArgs, prepareArgs, benchArgs, queueArgs, goalArgs };
}

// Puts a hostile thing where `target` stands and gives back a function that restores it and
// says whether anything outside was touched.
function hostile(kind, target, cap, outside) {
  const saved = `${target}.saved`;
  const existed = fs.existsSync(target);
  if (existed) fs.renameSync(target, saved);
  const away = path.join(outside, crypto.randomBytes(4).toString('hex'));
  let untouched = () => true;
  if (kind === 'FIFO') mkfifo(target);
  else if (kind === 'folder') fs.mkdirSync(target);
  else if (kind === 'file') fs.writeFileSync(target, 'not a folder');
  else if (kind === 'link' && existed && fs.statSync(saved).isDirectory()) {
    fs.mkdirSync(away, { mode: 0o755 });
    fs.chmodSync(away, 0o755);
    fs.symlinkSync(away, target);
    untouched = () => mode(away) === 0o755 && fs.readdirSync(away).length === 0;
  } else if (kind === 'link' || kind === 'hard link') {
    fs.writeFileSync(away, 'kept');
    (kind === 'link' ? fs.symlinkSync : fs.linkSync)(away, target);
    untouched = () => fs.readFileSync(away, 'utf8') === 'kept';
  } else {
    if (existed) fs.copyFileSync(saved, target);
    else fs.writeFileSync(target, '');
    fs.truncateSync(target, cap);
    untouched = () => fs.statSync(target).size === cap;
  }
  return () => {
    const ok = untouched();
    fs.rmSync(target, { recursive: true, force: true });
    if (existed) fs.renameSync(saved, target);
    return ok;
  };
}

test('every command that writes a file refuses a FIFO, a link, a folder and an oversize file in its own words', (t) => {
  const f = fixture(t);
  const outside = tempDir(t, 'tq-outside-');
  const experiment = (verb) => () => verb === 'create'
    ? ['benchmarks', 'experiment', 'create', f.lineage, '--input', '{"title":"t"}']
    : ['benchmarks', 'experiment', 'update', f.lineage, 'e1', '--input', '{"title":"u"}'];
  const datasetDir = path.dirname(f.dataset.manifest_path);
  // [command, what it writes, kind (log: appended to, file: replaced, folder), cap of its reader,
  //  what an oversize file there gets: refused, or replaced by the new content]
  const rows = [
    ['experiment create: the experiment log', experiment('create'), path.join(f.lineage, 'experiments.jsonl'), 'log', LOG_CAP],
    ['experiment update: the experiment log', experiment('update'), path.join(f.lineage, 'experiments.jsonl'), 'log', LOG_CAP],
    ['runs queue: the run-request log', () => f.queueArgs, path.join(f.bench, 'run-requests.jsonl'), 'log', LOG_CAP],
    ['from-dataset: the benchmark folder', () => f.benchArgs, f.bench, 'folder'],
    ['from-dataset: the benchmark file', () => f.benchArgs, path.join(f.bench, 'benchmark.json'), 'file', 16 * MiB + 1, 'replaced'],
    ['compile: the workload card', () => f.compileArgs, f.card, 'file', 16 * MiB + 1, 'replaced'],
    ['inspect-csv: the inspection', () => f.inspectArgs, path.join(f.root, 'csv-inspection.json'), 'file', 16 * MiB + 1, 'replaced'],
    ['prepare-classification: the dataset folder', () => f.prepareArgs, datasetDir, 'folder'],
    ['prepare-classification: the dataset manifest', () => f.prepareArgs, f.dataset.manifest_path, 'file', 16 * MiB + 1, 'refused'],
    ['prepare-classification: the train split', () => f.prepareArgs, f.dataset.splits.train.path, 'file', 256 * MiB + 1, 'refused'],
    ['goal-card: the proposal folder', () => f.goalArgs, path.join(f.root, 'environment-proposals'), 'folder'],
    ['goal-card: the proposal', () => f.goalArgs, path.join(f.root, 'environment-proposals', `plan-${f.planId}.json`), 'file', 16 * MiB + 1, 'replaced'],
  ];
  const kinds = { log: ['FIFO', 'link', 'hard link', 'folder', 'oversize'], file: ['FIFO', 'link', 'folder', 'oversize'], folder: ['FIFO', 'link', 'file'] };
  for (const [name, args, target, kind, cap, oversize = 'refused'] of rows) {
    for (const planted of kinds[kind]) {
      const label = `${name}, ${planted}`;
      const restore = hostile(planted, target, cap, outside);
      const started = Date.now();
      let out;
      let untouched;
      let written = null;
      try {
        out = f.cli(args());
        if (planted === 'oversize' && out.status === 0) written = fs.statSync(target).size;
      } finally {
        untouched = restore();
      }
      assert.equal(out.error, undefined, `${label}: ${out.error}`);
      assert.equal(out.signal, null, label);
      assert.ok(Date.now() - started < 20000, label);
      if (planted === 'oversize' && oversize === 'replaced') {
        assert.equal(out.status, 0, `${label}: ${out.stderr}`);
        assert.ok(written > 0 && written < MiB, label);
        continue;
      }
      assert.notEqual(out.status, 0, `${label}: ${out.stdout.slice(0, 200)}`);
      assert.match(out.stderr, /^tarnquiver: /, label);
      assert.doesNotMatch(out.stderr, /internal error|E[A-Z]{3,}:/, label);
      assert.ok(untouched, `${label}: changed through the link, or appended past the cap`);
    }
  }
  // Everything was put back: the roads still work end to end.
  for (const args of [f.benchArgs, f.queueArgs, f.goalArgs, f.prepareArgs, experiment('update')()]) {
    const out = f.cli(args);
    assert.equal(out.status, 0, `${args.join(' ')}: ${out.stderr}`);
  }
});
