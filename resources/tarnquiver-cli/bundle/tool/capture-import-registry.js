'use strict';
// The local classifier registry: one private file listing every training run by its run
// record. `list-classification-runs` and `classification-run` print run summaries with their
// canonical identity; names, archive state and repeat-evaluation evidence live in the registry,
// everything else is read from the run's own record.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions, single, ensurePrivateDir, writePrivateJson, fail } = require('./capture-import-common.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');

const SUMMARY_SCHEMA = 'tarnquiver.local_classifier.registry.v1';
const IDENTITY_SCHEMA = 'tarnquiver.model_identity.v1';
const REGISTRY_SCHEMA = 'tarnquiver.local_classifier.runs.v1';
const MAX_LIMIT = 1000;
const MAX_NAME_CHARS = 80;
const PALETTE = [
  ['mint', 158, 219, 211],
  ['cyan', 103, 232, 249],
  ['violet', 167, 139, 250],
  ['amber', 242, 179, 76],
  ['clay', 217, 119, 87],
  ['rose', 244, 114, 182],
];

function registryFile(home = os.homedir()) {
  return path.join(home, '.tarnquiver', 'classifiers', 'runs.json');
}

function readRegistry(home = os.homedir()) {
  const file = registryFile(home);
  try {
    const runs = readJsonBounded(file, { what: 'classifier registry', maxBytes: LIMITS.record, root: path.dirname(path.dirname(file)) }).runs;
    return Array.isArray(runs) ? runs : [];
  } catch (err) {
    if (err && err.code === 'ENOENT') return [];
    throw new Error(`the classifier registry is unreadable: ${err.message}`);
  }
}

function writeRegistry(home, runs) {
  const file = registryFile(home);
  ensurePrivateDir(path.dirname(path.dirname(file)));
  ensurePrivateDir(path.dirname(file), { what: 'classifier folder' });
  writePrivateJson(file, { schema_version: REGISTRY_SCHEMA, runs }, { what: 'classifier registry', root: path.dirname(path.dirname(file)) });
}

// FNV-1a over UTF-16 code units, as the desktop checks it.
function identityTint(modelId) {
  let h = 2166136261;
  for (let i = 0; i < modelId.length; i += 1) h = Math.imul(h ^ modelId.charCodeAt(i), 16777619) >>> 0;
  const [paletteId, r, g, b] = PALETTE[h % PALETTE.length];
  return { palette_id: paletteId, rgb: [r, g, b], css: `rgb(${r} ${g} ${b})` };
}

// A run record named by the registry: a hint, read as any outside file is.
function readRecord(manifestPath) {
  try {
    return readJsonBounded(manifestPath, { what: 'run record', maxBytes: LIMITS.record });
  } catch {
    return undefined;
  }
}

// The run summary of one registry entry, or nothing when a completed run's record is gone.
function summarize(entry) {
  const runId = String(entry.run_id);
  const modelId = `classifier.${runId}`;
  const displayName = typeof entry.display_name === 'string' && entry.display_name ? entry.display_name : runId;
  const completed = entry.run_status === 'completed';
  const record = completed ? readRecord(entry.manifest_path) : undefined;
  if (completed && (!record || !record.model || !record.heldout)) return undefined;
  const summary = {
    schema_version: SUMMARY_SCHEMA,
    kind: 'classifier',
    local_only: true,
    run_status: completed ? 'completed' : entry.run_status === 'cancelled' ? 'cancelled' : 'failed',
    model_id: modelId,
    run_id: runId,
    display_name: displayName,
    generated_at: entry.generated_at,
    updated_at: entry.updated_at || entry.generated_at,
    manifest_path: entry.manifest_path,
    archived_at: entry.archived_at || null,
    repeat_validation: entry.repeat_validation || null,
    model: null,
    // What a prediction must name: one "column: value" line per input column (a one-column
    // classifier takes the value alone).
    input_columns: null,
    evaluation: null,
    failure: null,
  };
  const identity = {
    schema_version: IDENTITY_SCHEMA,
    kind: 'classifier',
    id: modelId,
    display_name: displayName,
    tint: identityTint(modelId),
    lineage: { training_run_id: runId, requested_base_model_id: null, resolved_base_model_id: null },
    artifact: { path: null, size_bytes: null, available: false },
    certification: { local_only: true, status: 'terminal', evaluated_at: null },
  };
  if (completed) {
    const m = record.model;
    const available = typeof m.path === 'string' && fs.existsSync(m.path);
    summary.model = {
      requested_id: m.requested_id,
      resolved_id: m.resolved_id,
      path: m.path,
      size_bytes: m.size_bytes,
      label_count: m.label_count,
      available,
    };
    const mapping = record.dataset && record.dataset.mapping;
    summary.input_columns = mapping && Array.isArray(mapping.input_columns) ? mapping.input_columns.map(String) : [];
    const rows = record.heldout.examples;
    summary.evaluation = {
      row_count: rows,
      accuracy: record.heldout.accuracy,
      macro_f1: record.heldout.macro_f1,
      latency_ms_p50: record.heldout.latency_ms_p50,
      failure_count: Math.min(rows, Math.max(0, Math.round((1 - record.heldout.accuracy) * rows))),
      verdict: record.verdict && record.verdict.status,
    };
    identity.lineage.requested_base_model_id = m.requested_id;
    identity.lineage.resolved_base_model_id = m.resolved_id;
    identity.artifact = { path: m.path, size_bytes: m.size_bytes, available };
    identity.certification = {
      local_only: true,
      status: available ? 'evaluated' : 'files_unavailable',
      evaluated_at: record.generated_at,
    };
  } else {
    summary.failure = { code: summary.run_status === 'cancelled' ? 'cancelled' : 'training_failed' };
  }
  summary.identity = identity;
  return summary;
}

function listRuns(home, { archived, limit }) {
  return readRegistry(home)
    .filter((e) => e.run_status !== 'running' && Boolean(e.archived_at) === archived)
    .sort((a, b) => (String(b.generated_at) < String(a.generated_at) ? -1 : String(b.generated_at) > String(a.generated_at) ? 1 : 0))
    .map(summarize)
    .filter(Boolean)
    .slice(0, limit);
}

function realpathOrSelf(p) {
  try {
    return fs.realpathSync(p);
  } catch {
    return p;
  }
}

// The registry entry of a run record, found by the record's canonical path.
function findEntry(runs, manifestPath) {
  const want = realpathOrSelf(manifestPath);
  return runs.findIndex((e) => typeof e.manifest_path === 'string' && realpathOrSelf(e.manifest_path) === want);
}

const LOCK_WAIT_MS = 10000;
// A lock older than this was left by a process that died holding it.
const LOCK_STALE_MS = 30000;

function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

// Runs `fn` while holding the registry's lock (a directory beside it: creating one is atomic), so
// two updates never lose each other's change.
function withRegistryLock(home, fn) {
  const file = registryFile(home);
  ensurePrivateDir(path.dirname(path.dirname(file)));
  ensurePrivateDir(path.dirname(file), { what: 'classifier folder' });
  const lock = `${file}.lock`;
  const giveUp = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      fs.mkdirSync(lock, { mode: 0o700 });
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > LOCK_STALE_MS) fs.rmdirSync(lock);
      } catch {
        // Released meanwhile: try again.
      }
      if (Date.now() > giveUp) throw new Error('the classifier registry is busy; try again');
      pause(25);
    }
  }
  try {
    return fn();
  } finally {
    fs.rmdirSync(lock);
  }
}

class RunIdUsed extends Error {
  constructor(runId) {
    super(`the run id ${JSON.stringify(runId)} is already used by another classifier; a run id names one run only, so choose a new one`);
  }
}

// A process as a claim names it: the machine's boot, its pid and its start time in clock ticks
// since boot, which no later process of that pid shares; null where the system does not tell.
function processMark(pid) {
  try {
    const boot = fs.readFileSync('/proc/sys/kernel/random/boot_id', 'latin1').trim();
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    // The fields after the command name (which may hold blanks) start with the state, the
    // third field; the start time is the twenty-second.
    const started = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
    return /^\d+$/.test(started) ? `${boot}:${pid}:${started}` : null;
  } catch {
    return null;
  }
}

// Whether a claim was left by a training that ended without giving it back (killed, or its
// machine restarted): the process it names is not running. A claim that names no process, or
// one whose process cannot be looked at, is kept.
function abandoned(entry) {
  if (entry.run_status !== 'running' || typeof entry.claimed_by !== 'string') return false;
  const m = /^[^:]+:(\d+):\d+$/.exec(entry.claimed_by);
  if (!m) return false;
  const boot = processMark(process.pid);
  if (boot === null) return false;
  return processMark(Number(m[1])) !== entry.claimed_by;
}

// Claims a run id for one training: an id already in the registry, whatever its run's state,
// is refused, unless it is the claim of a training whose process is gone. The claim shows as no
// classifier until the run's own record replaces it.
function reserveRunId(home, runId) {
  withRegistryLock(home, () => {
    const runs = readRegistry(home).filter((e) => String(e.run_id) !== runId || !abandoned(e));
    if (runs.some((e) => String(e.run_id) === runId)) throw new RunIdUsed(runId);
    const claim = { run_id: runId, run_status: 'running', generated_at: new Date().toISOString(), manifest_path: null };
    const mark = processMark(process.pid);
    if (mark !== null) claim.claimed_by = mark;
    runs.push(claim);
    writeRegistry(home, runs);
  });
}

// Gives back a claim that wrote nothing else.
function releaseRunId(home, runId) {
  try {
    withRegistryLock(home, () => {
      writeRegistry(home, readRegistry(home).filter((e) => !(String(e.run_id) === runId && e.run_status === 'running')));
    });
  } catch {
    // The claim stays; the id is then simply used.
  }
}

// Applies `change` to the entry of `manifestPath` and saves the registry; gives the new entry.
function updateEntry(home, manifestPath, change) {
  return withRegistryLock(home, () => {
    const runs = readRegistry(home);
    const at = findEntry(runs, manifestPath);
    if (at < 0) throw new Error('this run is not in the local classifier registry');
    change(runs[at]);
    runs[at].updated_at = new Date().toISOString();
    writeRegistry(home, runs);
    return runs[at];
  });
}

function listCommand(args) {
  const options = parseOptions(args, ['--limit'], ['--archived', '--json']);
  const limit = options.limit ? Number(single(options, 'limit')) : 100;
  if (!Number.isInteger(limit) || limit < 1 || limit > MAX_LIMIT) throw new Error(`--limit must be 1 to ${MAX_LIMIT}`);
  return listRuns(os.homedir(), { archived: Boolean(options.archived), limit });
}

function updateCommand(args) {
  const options = parseOptions(args, ['--run-manifest', '--name'], ['--archive', '--restore', '--json']);
  const manifestPath = single(options, 'run-manifest');
  if (options.archive && options.restore) throw new Error('give --archive or --restore, not both');
  let name;
  if (options.name) {
    name = single(options, 'name').trim();
    const chars = [...name];
    if (!chars.length || chars.length > MAX_NAME_CHARS || chars.some((c) => /[\u0000-\u001f\u007f-\u009f]/.test(c))) {
      throw new Error(`--name must hold 1 to ${MAX_NAME_CHARS} printable characters`);
    }
  }
  if (name === undefined && !options.archive && !options.restore) throw new Error('give --name, --archive or --restore');
  const entry = updateEntry(os.homedir(), manifestPath, (e) => {
    if (name !== undefined) e.display_name = name;
    if (options.archive) e.archived_at = e.archived_at || new Date().toISOString();
    if (options.restore) delete e.archived_at;
  });
  const summary = summarize(entry);
  if (!summary) throw new Error('the run record of this classifier is gone');
  return summary;
}

async function run(words, args) {
  const verb = words[1];
  try {
    const result = verb === 'list-classification-runs' ? listCommand(args) : updateCommand(args);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return 0;
  } catch (err) {
    return fail(`capture-import ${verb}: ${err.message}`);
  }
}

module.exports = {
  run, identityTint, summarize, listRuns, readRegistry, updateEntry, withRegistryLock, reserveRunId, releaseRunId, RunIdUsed,
};
