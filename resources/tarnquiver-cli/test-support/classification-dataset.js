'use strict';
// Writes a prepared classification dataset (manifest and three JSONL splits) of generated rows,
// for the trainer's tests and benchmark: each label owns a few cue words among shared filler.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const FILLER = 'the a of to and in is it that for on with as was at by this from be or an are have not but'.split(' ');

// rows: [{text, label, group}]; `noise` is the share of rows whose cue word comes from another label.
function generateRows({ rows, labels, seed = 7, noise = 0.05, cues = 4 }) {
  const next = rng(seed);
  const pick = (list) => list[Math.floor(next() * list.length)];
  const names = Array.from({ length: labels }, (_, i) => `label_${String(i).padStart(2, '0')}`);
  const cueWords = names.map((_, i) => Array.from({ length: cues }, (_, j) => `cue${i}x${j}`));
  const out = [];
  for (let i = 0; i < rows; i += 1) {
    const k = Math.floor(next() * labels);
    const cueOf = next() < noise ? Math.floor(next() * labels) : k;
    const tokens = [];
    const len = 6 + Math.floor(next() * 8);
    for (let j = 0; j < len; j += 1) tokens.push(pick(FILLER));
    tokens.splice(Math.floor(next() * len), 0, pick(cueWords[cueOf]));
    if (next() < 0.5) tokens.splice(Math.floor(next() * len), 0, pick(cueWords[cueOf]));
    out.push({ text: tokens.join(' '), label: names[k], group: `g${Math.floor(i / 3)}` });
  }
  return { rows: out, labels: names };
}

// Splits by group (70/15/15 by a hash of the group) and writes the dataset under `root`.
function writeDataset(root, { rows, labels }) {
  fs.mkdirSync(root, { recursive: true });
  const splits = { train: [], dev: [], holdout: [] };
  for (const row of rows) {
    const h = crypto.createHash('sha256').update(row.group).digest()[0] / 256;
    splits[h < 0.7 ? 'train' : h < 0.85 ? 'dev' : 'holdout'].push(row);
  }
  const entries = {};
  for (const [name, list] of Object.entries(splits)) {
    const file = path.join(root, `${name}.jsonl`);
    const text = list.map((r, i) => JSON.stringify({
      schema_version: 'tarnquiver.classification_example.v2',
      example_id: crypto.createHash('sha256').update(`${name}:${i}:${r.text}`).digest('hex').slice(0, 24),
      text: r.text,
      label: r.label,
      group_id: r.group,
    })).join('\n') + '\n';
    fs.writeFileSync(file, text);
    entries[name] = { path: file, row_count: list.length, sha256: crypto.createHash('sha256').update(text).digest('hex') };
  }
  const manifestPath = path.join(root, 'dataset-manifest.json');
  const manifest = {
    schema_version: 'tarnquiver.capture_import.classification_dataset.v2',
    dataset_id: 'generated',
    source_sha256: '0'.repeat(64),
    mapping_sha256: '0'.repeat(64),
    local_only: true,
    network_required: false,
    mapping_confirmation: 'caller-provided',
    source_rows_persisted_as_transformed_examples: true,
    labels,
    mapping: { input_columns: ['text'], label_column: 'label', group_column: 'group' },
    split_policy: {
      name: 'deterministic-stratified-group-aware-v2',
      group_key: 'group',
      group_normalization: 'casefold-reference-stripping-v1',
      no_group_overlap: true,
    },
    splits: entries,
    artifact_root: root,
    manifest_path: manifestPath,
  };
  fs.writeFileSync(manifestPath, JSON.stringify(manifest));
  return { manifestPath, splits: entries };
}

module.exports = { generateRows, writeDataset };
