'use strict';
// training doctor, training run-local-sft, benchmarks (from-dataset, experiment create|update|list)
// and runs (list, queue): the lineage and benchmark verbs the desktop calls. Records are kept as
// JSON lines beside the benchmark or lineage folder. Queued comparison runs are recorded only:
// nothing in this tool runs them.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Fault, fail, sha256, ensurePrivateDir, writePrivateAtomic, appendPrivateLine, resolveExisting, isRegular } = require('./dataset-files.js');
const { readBounded, LIMITS } = require('../shared/file-reader.js');

// The experiment and run-request logs are read whole; past this they are refused, not guessed at.
const MAX_LOG_BYTES = 64 * 1024 * 1024;

const EXPERIMENT_SCHEMA = 'tarnquiver.experiment.v1';
const EXPERIMENT_ID = /^[A-Za-z0-9._-]{1,128}$/;
const MAX_INPUT_BYTES = 100 * 1024;
// The prepared datasets of a workload the doctor looks into for plans; far above any real workload's.
const MAX_DATASET_FOLDERS = 4096;

const BENCHMARKS_HELP = [
  'Usage: tarnquiver benchmarks <verb> ...',
  '',
  'Verbs:',
  '  from-dataset <artifact-root> --out <dir> --json   build a benchmark from the prepared dataset',
  '  experiment create <dir> [--plain-dir] --input <json>   record an experiment',
  '  experiment update <dir> <experiment-id> [--plain-dir] --input <json>   update an experiment',
  '  experiment list <dir>   list the latest version of every experiment',
  '',
].join('\n');

function directory(value, what) {
  const dir = resolveExisting(value, what);
  if (!fs.statSync(dir).isDirectory()) fail(`the ${what} must be a directory`);
  return dir;
}

// "--name value" pairs and bare switches; positional words are returned in order.
function split(args, valued, switches = []) {
  const flags = {};
  const words = [];
  for (let i = 0; i < args.length; i += 1) {
    const a = args[i];
    if (a.startsWith('--')) {
      const name = a.slice(2);
      if (switches.includes(name) || name === 'json') {
        flags[name] = true;
      } else if (valued.includes(name)) {
        if (i + 1 >= args.length) fail(`${a} needs a value`);
        if (name in flags) fail(`${a} was given twice`);
        flags[name] = args[(i += 1)];
      } else {
        fail(`unexpected argument ${JSON.stringify(a)}`);
      }
    } else {
      words.push(a);
    }
  }
  return { flags, words };
}

function input(flags) {
  const text = flags.input;
  if (typeof text !== 'string') fail('--input is required');
  if (Buffer.byteLength(text) > MAX_INPUT_BYTES) fail(`--input is larger than ${MAX_INPUT_BYTES / 1024} KiB`);
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return fail('--input is not JSON');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) fail('--input must be a JSON object');
  return value;
}

function readLines(file) {
  let text;
  try {
    text = readBounded(file, { what: 'log', maxBytes: MAX_LOG_BYTES, root: path.dirname(file) }).toString('utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    return fail(err.message);
  }
  const out = [];
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    try {
      out.push(JSON.parse(line));
    } catch {
      // A torn or foreign line is skipped, as every reader of these logs does.
    }
  }
  return out;
}

// A record the reader could not take back (a log past its cap) is refused before it is written.
function appendLine(file, value, what) {
  appendPrivateLine(file, `${JSON.stringify(value)}\n`, { what, maxBytes: MAX_LOG_BYTES, root: path.dirname(file) });
}

function latest(dir, id) {
  const lines = readLines(path.join(dir, 'experiments.jsonl'));
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    const r = lines[i];
    if (r && r.schema_version === EXPERIMENT_SCHEMA && r.experiment_id === id) return r;
  }
  return null;
}

function experimentCreate(args) {
  const { flags, words } = split(args, ['input'], ['plain-dir']);
  if (words.length !== 1) fail('experiment create takes one directory');
  const dir = directory(words[0], 'directory');
  const given = input(flags);
  const id = given.experiment_id === undefined ? `exp-${crypto.randomUUID()}` : given.experiment_id;
  if (typeof id !== 'string' || !EXPERIMENT_ID.test(id)) fail('the experiment id is invalid');
  const now = new Date().toISOString();
  const record = { ...given, schema_version: EXPERIMENT_SCHEMA, experiment_id: id, created_at: given.created_at || now, updated_at: now };
  appendLine(path.join(dir, 'experiments.jsonl'), record, 'experiment log');
  return record;
}

function experimentUpdate(args) {
  const { flags, words } = split(args, ['input'], ['plain-dir']);
  if (words.length !== 2) fail('experiment update takes a directory and an experiment id');
  const dir = directory(words[0], 'directory');
  const id = words[1];
  if (!EXPERIMENT_ID.test(id)) fail('the experiment id is invalid');
  const current = latest(dir, id);
  if (!current) fail(`no experiment ${id} in ${dir}`);
  const patch = input(flags);
  const merged = { ...current };
  for (const [key, value] of Object.entries(patch)) {
    const both = value && typeof value === 'object' && !Array.isArray(value) && merged[key] && typeof merged[key] === 'object' && !Array.isArray(merged[key]);
    merged[key] = both ? { ...merged[key], ...value } : value;
  }
  Object.assign(merged, { schema_version: EXPERIMENT_SCHEMA, experiment_id: id, updated_at: new Date().toISOString() });
  appendLine(path.join(dir, 'experiments.jsonl'), merged, 'experiment log');
  return merged;
}

function experimentList(args) {
  const { words } = split(args, []);
  if (words.length !== 1) fail('experiment list takes one directory');
  const dir = directory(words[0], 'directory');
  const byId = new Map();
  for (const r of readLines(path.join(dir, 'experiments.jsonl'))) {
    if (r && r.schema_version === EXPERIMENT_SCHEMA && typeof r.experiment_id === 'string') byId.set(r.experiment_id, r);
  }
  return { schema_version: 'tarnquiver.experiment_list.v1', lineage_dir: dir, experiments: [...byId.values()] };
}

function manifestOf(root) {
  const top = path.join(root, 'dataset-manifest.json');
  if (isRegular(top)) return top;
  const base = path.join(root, 'classification');
  let names = [];
  try {
    names = fs.readdirSync(base).sort();
  } catch {
    names = [];
  }
  const found = names.map((n) => path.join(base, n, 'dataset-manifest.json')).filter(isRegular);
  return found.length ? found[found.length - 1] : null;
}

function fromDataset(args) {
  const { flags, words } = split(args, ['out']);
  if (words.length !== 1) fail('from-dataset takes one artifact root');
  const root = directory(words[0], 'artifact root');
  if (typeof flags.out !== 'string') fail('--out is required');
  const manifestPath = manifestOf(root);
  if (!manifestPath) fail('no dataset-manifest.json under the artifact root; prepare the dataset first');
  let bytes;
  try {
    bytes = readBounded(manifestPath, { what: 'dataset manifest', maxBytes: LIMITS.record, root });
  } catch (err) {
    return fail(err.message);
  }
  let manifest;
  try {
    manifest = JSON.parse(bytes.toString('utf8'));
  } catch {
    return fail('the dataset manifest is not JSON');
  }
  // The folder itself is never followed: a link there would have its target's mode changed.
  const out = path.resolve(flags.out);
  ensurePrivateDir(out, { what: 'benchmark folder' });
  const benchmark = {
    schema_version: 'tarnquiver.benchmark.v1',
    dataset_id: manifest.dataset_id ?? null,
    source_manifest_path: manifestPath,
    source_manifest_sha256: sha256(bytes),
    holdout: manifest.splits && manifest.splits.holdout ? manifest.splits.holdout : null,
    created_at: new Date().toISOString(),
  };
  writePrivateAtomic(path.join(out, 'benchmark.json'), `${JSON.stringify(benchmark, null, 2)}\n`, { what: 'benchmark file', root: path.dirname(out) });
  return { benchmark_dir: out, benchmark_json: path.join(out, 'benchmark.json'), dataset_id: benchmark.dataset_id };
}

function benchmarkDir(flags) {
  if (typeof flags.benchmark !== 'string') fail('--benchmark is required');
  return directory(flags.benchmark, 'benchmark');
}

function runsList(args) {
  const { flags } = split(args, ['benchmark']);
  const dir = benchmarkDir(flags);
  return { benchmark_dir: dir, runs: readLines(path.join(dir, 'run-requests.jsonl')) };
}

function runsQueue(args) {
  const { flags } = split(args, ['benchmark', 'local-arm', 'models', 'incumbent', 'trivial-arms', 'experiment']);
  const dir = benchmarkDir(flags);
  if (!isRegular(path.join(dir, 'benchmark.json')) && !isRegular(path.join(dir, 'manifest.json'))) fail('not a benchmark directory');
  const arm = flags['local-arm'];
  const eq = typeof arm === 'string' ? arm.indexOf('=') : -1;
  if (eq < 1) fail('--local-arm must be label=path');
  for (const name of ['models', 'incumbent']) if (typeof flags[name] !== 'string' || flags[name] === '') fail(`--${name} is required`);
  if (flags.experiment !== undefined && !EXPERIMENT_ID.test(flags.experiment)) fail('the experiment id is invalid');
  const request = {
    run_id: `run-${crypto.randomUUID()}`,
    status: 'queued',
    executes_here: false,
    local_arm: { label: arm.slice(0, eq), ref: arm.slice(eq + 1) },
    models: flags.models.split(','),
    incumbent: flags.incumbent,
    trivial_arms: (flags['trivial-arms'] || '').split(',').filter(Boolean),
    experiment_id: flags.experiment ?? null,
    queued_at: new Date().toISOString(),
    note: 'Recorded only: this tool does not run queued comparisons.',
  };
  appendLine(path.join(dir, 'run-requests.jsonl'), request, 'run-request log');
  return request;
}

function doctor(args) {
  const { flags } = split(args, ['workload']);
  const root = directory(flags.workload, 'workload');
  const checks = [];
  const check = (name, ok, detail) => checks.push({ name, ok, detail });
  check('workload_card', isRegular(path.join(root, 'workload-card.json')), 'workload-card.json in the artifact root');
  const manifest = manifestOf(root);
  check('dataset_manifest', Boolean(manifest), manifest || 'no dataset-manifest.json yet');
  // A plan built from a prepared dataset lives in that dataset's folder.
  const plansIn = (dir) => {
    try {
      return fs.readdirSync(path.join(dir, 'remote-training')).map((n) => path.join(dir, 'remote-training', n, 'plan.json')).filter(isRegular);
    } catch {
      return [];
    }
  };
  let datasets = [];
  try {
    datasets = fs.readdirSync(path.join(root, 'classification'), { withFileTypes: true })
      .filter((e) => e.isDirectory()).slice(0, MAX_DATASET_FOLDERS).map((e) => path.join(root, 'classification', e.name));
  } catch {
    datasets = [];
  }
  const plans = [root, ...datasets].flatMap(plansIn);
  check('training_plan', plans.length > 0, plans.length ? `${plans.length} plan(s)` : 'no compiled plan yet');
  check('local_mlx_runtime', false, 'MLX fine-tuning needs Apple silicon; this machine has no MLX runtime');
  return {
    schema_version: 'tarnquiver.training.doctor.v1',
    workload: root,
    checks,
    ready_for_remote_training: checks.slice(0, 3).every((c) => c.ok),
    ready_for_local_training: false,
  };
}

function runLocalSft() {
  fail('local SFT needs the MLX runtime on Apple silicon, which this machine does not have');
}

const VERBS = {
  'training doctor': doctor,
  'training run-local-sft': runLocalSft,
  'benchmarks from-dataset': fromDataset,
  'benchmarks experiment create': experimentCreate,
  'benchmarks experiment update': experimentUpdate,
  'benchmarks experiment list': experimentList,
  'runs list': runsList,
  'runs queue': runsQueue,
};

async function run(words, args) {
  const key = words.join(' ');
  if (key === 'benchmarks' || (args.includes('--help') && key.startsWith('benchmarks'))) {
    process.stdout.write(`${BENCHMARKS_HELP}\n`);
    return 0;
  }
  try {
    const verb = VERBS[key];
    if (!verb) fail(`unknown command ${JSON.stringify(key)}; see tarnquiver benchmarks --help`);
    process.stdout.write(`${JSON.stringify(verb(args))}\n`);
    return 0;
  } catch (e) {
    const message = e instanceof Fault ? e.message : `internal error: ${e.message}`;
    process.stderr.write(`tarnquiver: ${message.replace(/\s+/g, ' ')}\n`);
    return e instanceof Fault ? 2 : 1;
  }
}

module.exports = { run, BENCHMARKS_HELP };
