'use strict';
// Small helpers shared by the dataset commands: argument reading, private atomic writes,
// hashing, and one-line failures.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { LIMITS } = require('../shared/file-reader.js');
const writer = require('../shared/file-writer.js');
const { WriteRefused } = writer;

class Fault extends Error {}

function fail(message) {
  throw new Fault(message);
}

// Reads "--name value" pairs; `repeated` names may occur many times. Anything else is refused.
function readFlags(args, single, repeated = []) {
  const out = { json: false };
  for (const name of repeated) out[name] = [];
  for (let i = 0; i < args.length; i += 1) {
    const flag = args[i];
    if (flag === '--json') {
      out.json = true;
      continue;
    }
    const name = flag.startsWith('--') ? flag.slice(2) : null;
    if (!name || (!single.includes(name) && !repeated.includes(name))) fail(`unexpected argument ${JSON.stringify(flag)}`);
    if (i + 1 >= args.length) fail(`${flag} needs a value`);
    const value = args[(i += 1)];
    if (repeated.includes(name)) out[name].push(value);
    else if (name in out) fail(`${flag} was given twice`);
    else out[name] = value;
  }
  return out;
}

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

// The writer's refusals are this tool's one-line failures.
function refusedAsFault(write) {
  try {
    return write();
  } catch (err) {
    if (err instanceof WriteRefused) fail(err.message);
    throw err;
  }
}

function ensurePrivateDir(dir, options) {
  return refusedAsFault(() => writer.ensurePrivateDir(dir, options));
}

// Replaces a file in one step, so a reader never sees half of it; bounded like a record unless
// the caller says otherwise.
function writePrivateAtomic(file, content, { what = 'file', maxBytes = LIMITS.record, root } = {}) {
  return refusedAsFault(() => writer.writeBounded(file, content, { what, maxBytes, sync: true, ...(root ? { root } : {}) }));
}

function appendPrivateLine(file, text, options) {
  return refusedAsFault(() => writer.appendBounded(file, text, options));
}

function isRegular(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

function resolveExisting(value, what) {
  if (typeof value !== 'string' || value.trim() === '') fail(`--${what} is required`);
  try {
    return fs.realpathSync(value);
  } catch (e) {
    return fail(`the ${what} ${JSON.stringify(value)} is unavailable (${e.code || e.message})`);
  }
}

function requireWorkloadRoot(value) {
  const root = resolveExisting(value, 'artifact-root');
  if (!fs.statSync(root).isDirectory()) fail('the artifact root must be a directory');
  if (!isRegular(path.join(root, 'workload-card.json'))) {
    fail('the artifact root holds no workload-card.json; compile the dropped workload first');
  }
  return root;
}

module.exports = { Fault, fail, readFlags, sha256, ensurePrivateDir, writePrivateAtomic, appendPrivateLine, isRegular, resolveExisting, requireWorkloadRoot };
