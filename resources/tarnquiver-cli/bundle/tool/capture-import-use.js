'use strict';
// Using a trained local classifier: `predict-classification` (one text from standard input),
// `repeat-classification-evaluation` (scores the held-out split again with the saved model and
// records whether the first result was reproduced) and `export-classification-predictions`
// (labels the first 10,000 rows of the source table into a CSV beside the run record, and says
// how many rows it left out). Both use exactly the splits, table and mapping the run record pins.
// Nothing leaves the machine and no submitted text is written anywhere.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseOptions, single, writePrivateJson, writePrivateFile, sha256Hex, fail, readStdin } = require('./capture-import-common.js');
const { evaluate, readPinnedSplit, loadModel } = require('./capture-import-train.js');
const { readTable } = require('./capture-import-dataset.js');
const { updateEntry } = require('./capture-import-registry.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');
const { typedInputs } = require('./classifier-features.js');

const PREDICTION_SCHEMA = 'tarnquiver.capture_import.classification_prediction.v1';
const REPEAT_SCHEMA = 'tarnquiver.local_classifier.repeat_evaluation.v1';
const EXPORT_SCHEMA = 'tarnquiver.local_classifier.prediction_export.v1';
const MAX_TEXT_CHARS = 4000;
const MAX_SCORES = 100;
const MAX_EXPORT_ROWS = 10000;
const MAX_REPEATS = 1000;

function round(x) {
  return Math.round(x * 1e6) / 1e6;
}

function loadRun(manifestPath) {
  const record = readJsonBounded(manifestPath, { what: 'run record', maxBytes: LIMITS.record });
  if (record === null || typeof record !== 'object' || record.status !== 'completed' || !record.model || typeof record.model.path !== 'string') {
    throw new Error('the run did not complete with a saved model');
  }
  // The model is read from the run's own folder only: the record is a hint, not an authority.
  record.runFolder = fs.realpathSync(path.dirname(manifestPath));
  return record;
}

async function predict(options) {
  if (!options['text-stdin']) throw new Error('give --text-stdin: the text is read from standard input only');
  const manifestPath = single(options, 'run-manifest');
  const record = loadRun(manifestPath);
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(await readStdin()).trim();
  } catch {
    throw new Error('the text is not UTF-8');
  }
  const chars = [...text].length;
  if (chars < 1 || chars > MAX_TEXT_CHARS) throw new Error(`the text must hold 1 to ${MAX_TEXT_CHARS} characters`);
  const model = loadModel(record);
  // A value that a number column cannot read is a missing value there, as in training.
  const probabilities = model.probabilities(typedInputs(text, model.columns));
  const scores = model.labels
    .map((label, k) => ({ label, score: round(probabilities[k]) }))
    .sort((a, b) => b.score - a.score || (a.label < b.label ? -1 : 1))
    .slice(0, MAX_SCORES);
  return {
    schema_version: PREDICTION_SCHEMA,
    run_id: record.run_id,
    local_only: true,
    label: scores[0].label,
    text_sha256: sha256Hex(Buffer.from(text, 'utf8')),
    model_id: `classifier.${record.run_id}`,
    base_model_id: record.model.resolved_id,
    scores,
  };
}

function stamp() {
  return new Date().toISOString().replace(/[:.]/g, '-');
}

function repeat(options) {
  const manifestPath = fs.realpathSync(single(options, 'run-manifest'));
  const record = loadRun(manifestPath);
  const holdout = readPinnedSplit(record, 'holdout');
  const model = loadModel(record);
  const index = new Map(model.labels.map((l, i) => [l, i]));
  const truth = holdout.map((r) => index.get(r.label) ?? -1);
  const known = truth.map((k) => k >= 0);
  const scoredTruth = truth.filter((_, i) => known[i]);
  const predicted = holdout.map((r) => model.predict(r.inputs)).filter((_, i) => known[i]);
  const measured = evaluate(scoredTruth, predicted, model.labels);
  // Held-out labels the model never saw count as misses, exactly as at training time.
  const result = {
    accuracy: round(truth.length ? (measured.accuracy * scoredTruth.length) / truth.length : 0),
    macro_f1: round(measured.macro_f1),
  };
  const original = { accuracy: record.heldout.accuracy, macro_f1: record.heldout.macro_f1 };
  const reproduced = result.accuracy === original.accuracy && result.macro_f1 === original.macro_f1;
  const generatedAt = new Date().toISOString();
  const artifactPath = path.join(path.dirname(manifestPath), `repeat-evaluation-${stamp()}.json`);
  const evidence = {
    schema_version: REPEAT_SCHEMA,
    local_only: true,
    data_boundary: { dataset_uploaded: false, telemetry_sent: false },
    verdict: { status: reproduced ? 'reproduced' : 'drift_detected' },
    run_id: record.run_id,
    model_id: `classifier.${record.run_id}`,
    generated_at: generatedAt,
    artifact_path: artifactPath,
    holdout_rows: holdout.length,
    holdout_sha256: record.dataset.splits.holdout.sha256,
    original,
    repeat: result,
  };
  writePrivateJson(artifactPath, evidence, { what: 'repeat evaluation' });
  try {
    updateEntry(os.homedir(), manifestPath, (e) => {
      const count = Math.min(MAX_REPEATS, ((e.repeat_validation && e.repeat_validation.count) || 0) + 1);
      e.repeat_validation = {
        count,
        latest_at: generatedAt,
        latest_status: evidence.verdict.status,
        latest_artifact_path: artifactPath,
      };
    });
  } catch {
    // A run outside the registry still gets its evidence file and answer.
  }
  return evidence;
}

// A cell that opens with "=", "+", "-", "@" or "|", or with their full-width forms, would make a
// spreadsheet run it as a formula, also behind white space or invisible characters (zero-width
// space, byte-order mark) that some spreadsheets skip first; so would a leading tab or carriage
// return. A quote mark keeps it text.
const FORMULA_OPENER = /^[\s\u200b-\u200d\u2060\ufeff]*[=+\-@|\uff1d\uff0b\uff0d\uff20\uff5c]|^[\t\r]/;
function guarded(value) {
  const s = String(value);
  return FORMULA_OPENER.test(s) ? `'${s}` : s;
}

function csvField(value) {
  const s = guarded(value);
  return /[",\r\n]/.test(s) || /^\s|\s$/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

async function exportPredictions(options) {
  const manifestPath = fs.realpathSync(single(options, 'run-manifest'));
  const record = loadRun(manifestPath);
  const pinned = record.dataset || {};
  const inputColumns = pinned.mapping && Array.isArray(pinned.mapping.input_columns) ? pinned.mapping.input_columns : null;
  if (typeof pinned.source_path !== 'string' || typeof pinned.source_sha256 !== 'string' || !inputColumns) {
    throw new Error('the run record does not pin the table and columns it was trained on; train the classifier again to export');
  }
  const sourcePath = pinned.source_path;
  let table;
  try {
    const columns = [...inputColumns, ...(typeof pinned.mapping.group_column === 'string' ? [pinned.mapping.group_column] : [])];
    table = await readTable(sourcePath, columns);
  } catch (err) {
    throw new Error(`the table this classifier was trained on is unavailable (${sourcePath}): ${err.message}`);
  }
  const { header, rows, sourceSha256 } = table;
  if (sourceSha256 !== pinned.source_sha256) {
    throw new Error(`the table this classifier was trained on changed since (${sourcePath}); the export labels only that exact table`);
  }
  const inputAt = inputColumns.map((name) => {
    const at = header.indexOf(name);
    if (at < 0) throw new Error(`the column ${JSON.stringify(name)} is no longer in the table`);
    return at;
  });
  const model = loadModel(record);
  const taken = rows.slice(0, MAX_EXPORT_ROWS);
  let predictedRows = 0;
  let skippedRows = 0;
  // The row number and the group value tie each exported row back to the user's table.
  const groupColumn = typeof pinned.mapping.group_column === 'string' ? pinned.mapping.group_column : null;
  const groupAt = groupColumn === null ? -1 : header.indexOf(groupColumn);
  const idColumns = groupAt >= 0 ? ['row_number', groupColumn] : ['row_number'];
  const out = [[...idColumns, ...inputColumns, 'predicted_label', 'score'].map(csvField).join(',')];
  for (const [i, row] of taken.entries()) {
    // Each column's value goes to the model as itself, as at training time.
    const inputs = inputAt.map((at) => row[at].trim());
    let label = '';
    let score = '';
    if (inputs.every((v) => v === '')) {
      skippedRows += 1;
    } else {
      const p = model.probabilities(inputs);
      let best = 0;
      for (let k = 1; k < p.length; k += 1) if (p[k] > p[best]) best = k;
      label = model.labels[best];
      score = round(p[best]);
      predictedRows += 1;
    }
    const ids = groupAt >= 0 ? [i + 1, row[groupAt]] : [i + 1];
    out.push([...ids, ...inputAt.map((at) => row[at]), label, score].map(csvField).join(','));
  }
  const outputPath = path.join(path.dirname(manifestPath), `predictions-${stamp()}.csv`);
  writePrivateFile(outputPath, `${out.join('\n')}\n`, { what: 'predictions export', maxBytes: LIMITS.split });
  const omitted = rows.length - taken.length;
  return {
    schema_version: EXPORT_SCHEMA,
    local_only: true,
    data_boundary: { dataset_uploaded: false, telemetry_sent: false },
    row_count: taken.length,
    predicted_row_count: predictedRows,
    skipped_row_count: skippedRows,
    source_row_count: rows.length,
    omitted_row_count: omitted,
    notice: omitted
      ? `Only the first ${taken.length} of ${rows.length} rows were labelled; ${omitted} rows were left out of the export.`
      : `Every one of the ${rows.length} rows is in the export.`,
    run_id: record.run_id,
    model_id: `classifier.${record.run_id}`,
    source_path: sourcePath,
    output_path: outputPath,
    manifest_path: manifestPath,
  };
}

async function run(words, args) {
  const verb = words[1];
  try {
    const options = parseOptions(args, ['--run-manifest'], ['--text-stdin', '--json']);
    let result;
    if (verb === 'predict-classification') result = await predict(options);
    else if (verb === 'repeat-classification-evaluation') result = repeat(options);
    else result = await exportPredictions(options);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    return 0;
  } catch (err) {
    return fail(`capture-import ${verb}: ${err.message}`);
  }
}

module.exports = { run, loadRun, guarded };
