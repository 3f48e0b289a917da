'use strict';
// training goal-card: a summary of a written training plan for review. Only the train split is
// ever opened, so held-out targets cannot reach the card.
const fs = require('node:fs');
const path = require('node:path');
const { Fault, fail, readFlags, sha256, ensurePrivateDir, writePrivateAtomic, resolveExisting } = require('./dataset-files.js');
const { readBounded, LIMITS } = require('../shared/file-reader.js');

function readOutside(file, what, maxBytes) {
  try {
    return readBounded(file, { what, maxBytes });
  } catch (err) {
    return fail(err.message);
  }
}

const PLAN_SCHEMA = 'tarnquiver.training.plan.v1';
// A plan id is the UUID text its builder drew, and also the name of the plan's folder.
const PLAN_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const MAX_PREVIEW = 3;
const PREVIEW_CHARS = 1200;

function bounded(value) {
  const text = (typeof value === 'string' ? value : JSON.stringify(value)).trim();
  const chars = [...text];
  return chars.length > PREVIEW_CHARS ? `${chars.slice(0, PREVIEW_CHARS).join('')}…` : text;
}

// Prompt and answer of one train row: the last user and assistant turns of a conversation, or
// input/text with target/label.
function rowPreview(row) {
  if (row === null || typeof row !== 'object' || Array.isArray(row)) return null;
  if (Array.isArray(row.messages)) {
    const last = (role) => [...row.messages].reverse().find((m) => m && typeof m === 'object' && m.role === role);
    const user = last('user');
    if (!user || !('content' in user)) return null;
    const assistant = last('assistant');
    return { input: bounded(user.content), target: assistant && 'content' in assistant ? bounded(assistant.content) : null };
  }
  const input = 'input' in row ? row.input : row.text;
  if (input === undefined) return null;
  const target = 'target' in row ? row.target : row.label;
  return { input: bounded(input), target: target === undefined ? null : bounded(target) };
}

function goalCard(args) {
  const flags = readFlags(args, ['plan', 'preview']);
  const planPath = resolveExisting(flags.plan, 'plan');
  if (!/^\d+$/.test(flags.preview || '') || Number(flags.preview) > MAX_PREVIEW) fail(`--preview must be 0 to ${MAX_PREVIEW}`);
  const limit = Number(flags.preview);
  const planBytes = readOutside(planPath, 'plan', LIMITS.record);
  let plan;
  try {
    plan = JSON.parse(planBytes.toString('utf8'));
  } catch {
    return fail('the plan is not JSON');
  }
  if (plan.schema_version !== PLAN_SCHEMA) fail('the file is not a training plan');
  // The id becomes part of the proposal's file name, so it is checked before anything is written.
  if (typeof plan.plan_id !== 'string' || !PLAN_ID.test(plan.plan_id)) fail('the plan id is not a plan id (a lower-case UUID)');
  if (path.basename(path.dirname(planPath)) !== plan.plan_id) fail('the plan id does not name the folder the plan is in');
  const artifacts = Array.isArray(plan.artifacts) ? plan.artifacts : [];
  const split = (role) => artifacts.find((a) => a && a.artifact_role === role);
  const train = split('train');
  if (!train || typeof train.path !== 'string') fail('the plan names no train split');
  const trainBytes = readOutside(train.path, 'train split', LIMITS.split);
  if (sha256(trainBytes) !== train.sha256) fail('the train split changed after the plan was written');

  const preview = [];
  const lines = trainBytes.toString('utf8').split('\n');
  for (let i = 0; i < lines.length && preview.length < limit; i += 1) {
    if (lines[i].trim() === '') continue;
    let row;
    try {
      row = JSON.parse(lines[i]);
    } catch {
      return fail(`train row ${i + 1} is not JSON`);
    }
    const shown = rowPreview(row);
    if (shown) preview.push({ source_split: 'train', row_number: i + 1, ...shown });
  }

  // The proposal sits beside the plans in the workload's artifact root; its content depends on
  // the plan only, so compiling the card again rewrites the same file.
  const planDir = path.dirname(planPath);
  const root = path.basename(path.dirname(planDir)) === 'remote-training' ? path.dirname(path.dirname(planDir)) : planDir;
  const proposalDir = path.join(root, 'environment-proposals');
  let existing = null;
  try {
    existing = fs.lstatSync(proposalDir);
  } catch {
    existing = null;
  }
  if (existing && !existing.isDirectory()) fail('environment-proposals in the artifact root is not a plain folder');
  ensurePrivateDir(proposalDir, { what: 'proposal folder' });
  const proposalPath = path.join(proposalDir, `plan-${plan.plan_id}.json`);
  if (path.dirname(proposalPath) !== proposalDir) fail('the proposal would be written outside environment-proposals');
  const proposal = {
    schema_version: 'tarnquiver.training.environment_outline.v1',
    plan_id: plan.plan_id,
    plan_sha256: sha256(planBytes),
    evaluator: plan.evaluator ?? null,
    status: 'proposed',
    executable: false,
    next_step: 'Author and test the parser, verifier and reward contract before training.',
  };
  writePrivateAtomic(proposalPath, `${JSON.stringify(proposal, null, 2)}\n`, { what: 'proposal', root });

  const rows = (role) => (split(role) ? split(role).row_count : null);
  return {
    schema_version: 'tarnquiver.training.goal_card.v1',
    plan_id: plan.plan_id,
    plan_sha256: sha256(planBytes),
    recipe_id: plan.recipe_id,
    task_kind: plan.task_kind,
    evaluator: plan.evaluator ?? null,
    labels: plan.labels || [],
    goal: {
      objective: `Train ${plan.output_model_name} for ${plan.workload_name}.`,
      minimum_accuracy: plan.minimum_accuracy,
      minimum_improvement_over_base: plan.minimum_improvement_over_base,
      maximum_eval_examples: plan.maximum_eval_examples,
    },
    splits: { train: rows('train'), validation: rows('validation'), heldout: rows('heldout') },
    budget: { maximum_spend_usd: plan.maximum_spend_usd },
    privacy: { heldout_targets_visible: false, preview_source: 'train_only', uploads: false },
    training_preview: preview,
    environment: { proposal_path: proposalPath, status: 'proposed' },
  };
}

async function run(words, args) {
  try {
    process.stdout.write(`${JSON.stringify(goalCard(args))}\n`);
    return 0;
  } catch (e) {
    const message = e instanceof Fault ? e.message : `internal error: ${e.message}`;
    process.stderr.write(`tarnquiver: ${message.replace(/\s+/g, ' ')}\n`);
    return e instanceof Fault ? 2 : 1;
  }
}

module.exports = { run, rowPreview };
