'use strict';
// `capture-import compile --source PATH --json`: a Workload Card of one dropped file or folder,
// made from metadata alone (names, types, sizes, times). No file's content is ever opened.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions, single, ensurePrivateDir, writePrivateJson, fail } = require('./capture-import-common.js');

const CARD_SCHEMA = 'tarnquiver.workload_card.v1';
// A dropped home folder must not turn into an endless walk.
const MAX_ENTRIES = 10000;

function entryType(stat) {
  if (stat.isFile()) return 'file';
  if (stat.isDirectory()) return 'folder';
  if (stat.isSymbolicLink()) return 'link';
  return 'other';
}

function describe(root, full, stat) {
  const rel = path.relative(root, full) || path.basename(full);
  const entry = {
    path: rel,
    type: entryType(stat),
    size_bytes: stat.isFile() ? stat.size : 0,
    modified_at: stat.mtime.toISOString(),
  };
  if (stat.isFile()) entry.extension = path.extname(full).slice(1).toLowerCase();
  return entry;
}

// Lists a folder breadth first without following links; unreadable folders are noted, not fatal.
function walk(root) {
  const entries = [];
  const unreadable = [];
  const queue = [root];
  let truncated = false;
  while (queue.length) {
    const dir = queue.shift();
    let names;
    try {
      names = fs.readdirSync(dir).sort();
    } catch (err) {
      unreadable.push({ path: path.relative(root, dir) || '.', reason: err.code || 'unreadable' });
      continue;
    }
    for (const name of names) {
      if (entries.length >= MAX_ENTRIES) {
        truncated = true;
        break;
      }
      const full = path.join(dir, name);
      let stat;
      try {
        stat = fs.lstatSync(full);
      } catch (err) {
        unreadable.push({ path: path.relative(root, full), reason: err.code || 'unreadable' });
        continue;
      }
      entries.push(describe(root, full, stat));
      if (stat.isDirectory()) queue.push(full);
    }
    if (truncated) break;
  }
  return { entries, unreadable, truncated };
}

function slug(name) {
  const s = name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40).replace(/-+$/, '');
  return s || 'workload';
}

function compileWorkload(source, home = os.homedir()) {
  const stat = fs.statSync(source);
  if (!stat.isFile() && !stat.isDirectory()) throw new Error('the source must be a file or folder');
  const sourceType = stat.isFile() ? 'file' : 'folder';
  const name = path.basename(source) || source;
  const listing = stat.isFile()
    ? { entries: [describe(path.dirname(source), source, stat)], unreadable: [], truncated: false }
    : walk(source);
  const files = listing.entries.filter((e) => e.type === 'file');
  const extensions = {};
  for (const f of files) extensions[f.extension || ''] = (extensions[f.extension || ''] || 0) + 1;

  const digest = crypto.createHash('sha256').update(source).digest('hex').slice(0, 8);
  const root = path.join(home, '.tarnquiver', 'workloads', `${slug(name)}-${digest}`);
  ensurePrivateDir(path.join(home, '.tarnquiver'));
  ensurePrivateDir(path.join(home, '.tarnquiver', 'workloads'), { what: 'workload folder' });
  ensurePrivateDir(root, { what: 'workload folder', root: path.join(home, '.tarnquiver') });
  const cardPath = path.join(root, 'workload-card.json');
  const card = {
    schema_version: CARD_SCHEMA,
    local_only: true,
    payload_read: false,
    generated_at: new Date().toISOString(),
    source_name: name,
    source_type: sourceType,
    source_path: source,
    totals: {
      file_count: files.length,
      folder_count: listing.entries.filter((e) => e.type === 'folder').length,
      total_bytes: files.reduce((n, f) => n + f.size_bytes, 0),
      extensions,
    },
    entries: listing.entries,
    unreadable: listing.unreadable,
    entries_truncated: listing.truncated,
  };
  writePrivateJson(cardPath, card, { what: 'workload card' });
  return {
    local_only: true,
    payload_read: false,
    source_name: name,
    source_type: sourceType,
    source_path: source,
    artifact_root: root,
    workload_card_path: cardPath,
    file_count: card.totals.file_count,
    total_bytes: card.totals.total_bytes,
  };
}

async function run(words, args) {
  let options;
  try {
    options = parseOptions(args, ['--source'], ['--json']);
    const source = path.resolve(single(options, 'source'));
    const result = compileWorkload(source);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return 0;
  } catch (err) {
    return fail(`capture-import compile: ${err.message}`);
  }
}

module.exports = { run, compileWorkload, slug };
