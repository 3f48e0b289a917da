'use strict';
// `capture-import compare-classification-frontier`: sends up to 2,000 held-out rows of a
// completed local run, with its label set, to a frontier model behind the signed-in gateway and
// scores the answers exactly as the local classifier was scored. Only held-out rows are sent,
// never training rows. A preflight bound on the cost must fit the budget before the first
// request; the key travels in a request header only and is redacted from every message.
const fs = require('node:fs');
const path = require('node:path');
const { parseOptions, single, writePrivateJson, fail } = require('./capture-import-common.js');
const { evaluate, readPinnedSplit } = require('./capture-import-train.js');
const { credentials, gatewayChatUrl, redact } = require('./supervision-tiebreaker.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');

const RECORD_SCHEMA = 'tarnquiver.capture_import.frontier_classification.v1';
const PRICES_FILE = path.join(__dirname, 'frontier-prices.json');
const PRICING_ORIGIN = 'https://fireworks.ai/';
const MAX_ROWS = 2000;
const MAX_FAILURES = 25;
const MAX_BUDGET_USD = 100;
const MAX_OUTPUT_TOKENS = 200;
// Chat-template tokens around each request, beyond one token per byte of its text.
const TEMPLATE_TOKENS = 64;
const REQUEST_TIMEOUT_MS = 60000;
const RETENTION = 'Held-out texts are sent once to the signed-in gateway for this comparison; the model provider\'s retention terms apply.';

class Refusal extends Error {}

function round(x) {
  return Math.round(x * 1e6) / 1e6;
}

function priceOf(model) {
  const table = readJsonBounded(PRICES_FILE, { what: 'price table', maxBytes: LIMITS.record });
  const entry = (table.prices || []).find((p) => p.model === model);
  if (!entry) throw new Refusal(`no price is known for the model ${JSON.stringify(model)}`);
  const ok = entry.input_usd_per_million_tokens > 0 && entry.output_usd_per_million_tokens > 0 &&
    typeof entry.source === 'string' && entry.source.startsWith(PRICING_ORIGIN) && entry.checked_at;
  if (!ok) throw new Refusal(`the price entry of ${model} is incomplete`);
  return entry;
}

function systemPrompt(labels) {
  return `Classify the user's text into exactly one of these labels: ${labels.map((l) => JSON.stringify(l)).join(', ')}. `
    + 'Answer with the label only, without quotes or explanation.';
}

// The largest cost the requests can reach: every byte a token, every answer at its cap.
function preflight(rows, labels, price) {
  const system = Buffer.byteLength(systemPrompt(labels), 'utf8');
  let input = 0;
  for (const row of rows) input += system + Buffer.byteLength(row.text, 'utf8') + TEMPLATE_TOKENS;
  const output = rows.length * MAX_OUTPUT_TOKENS;
  return {
    input_tokens: input,
    output_tokens: output,
    usd: (input * price.input_usd_per_million_tokens + output * price.output_usd_per_million_tokens) / 1e6,
  };
}

function rowCost(usage, row, labels, price) {
  const bound = preflight([row], labels, price);
  const input = usage && Number.isFinite(usage.prompt_tokens) ? usage.prompt_tokens : bound.input_tokens;
  const output = usage && Number.isFinite(usage.completion_tokens) ? usage.completion_tokens : bound.output_tokens;
  return (input * price.input_usd_per_million_tokens + output * price.output_usd_per_million_tokens) / 1e6;
}

function parseAnswer(text, streamed) {
  const outcome = { content: '', model: undefined, usage: undefined };
  if (!streamed) {
    const reply = JSON.parse(text);
    outcome.model = reply.model;
    outcome.usage = reply.usage;
    outcome.content = (reply.choices && reply.choices[0] && reply.choices[0].message && reply.choices[0].message.content) || '';
    return outcome;
  }
  for (const line of text.split(/\r?\n/)) {
    if (!line.startsWith('data:')) continue;
    const data = line.slice(5).trim();
    if (data === '[DONE]') break;
    const chunk = JSON.parse(data);
    if (chunk.error) throw new Error(chunk.error.message || 'stream error');
    if (typeof chunk.model === 'string') outcome.model = chunk.model;
    if (chunk.usage) outcome.usage = chunk.usage;
    const piece = chunk.choices && chunk.choices[0] && chunk.choices[0].delta && chunk.choices[0].delta.content;
    if (typeof piece === 'string') outcome.content += piece;
  }
  return outcome;
}

async function ask(creds, model, labels, row) {
  const url = gatewayChatUrl(creds);
  const body = {
    model,
    messages: [{ role: 'system', content: systemPrompt(labels) }, { role: 'user', content: row.text }],
    max_tokens: MAX_OUTPUT_TOKENS,
    temperature: 0,
    stream: true,
    stream_options: { include_usage: true },
  };
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${creds.key}` },
    body: JSON.stringify(body),
    redirect: 'error',
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`the gateway answered HTTP ${response.status}: ${text.slice(0, 200)}`);
  return parseAnswer(text, (response.headers.get('content-type') || '').includes('text/event-stream'));
}

function matchLabel(answer, labels) {
  const cleaned = answer.trim().replace(/^["'`]+|["'`.]+$/g, '').trim();
  const exact = labels.indexOf(cleaned);
  if (exact >= 0) return exact;
  const folded = labels.findIndex((l) => l.toLowerCase() === cleaned.toLowerCase());
  return folded;
}

async function compare(options, emit) {
  if (!options['confirm-remote']) throw new Refusal('held-out rows leave this machine: pass --confirm-remote');
  if (!options['confirm-spend']) throw new Refusal('the comparison spends money: pass --confirm-spend');
  const budget = Number(single(options, 'budget-usd'));
  if (!Number.isFinite(budget) || budget <= 0 || budget > MAX_BUDGET_USD) {
    throw new Refusal(`--budget-usd must be above 0 and at most ${MAX_BUDGET_USD}`);
  }
  const model = single(options, 'model');
  const price = priceOf(model);
  const creds = credentials();
  if (!creds) throw new Refusal('not signed in');

  emit({ type: 'phase', phase: 'preparing', current: 0, total: 1, message: 'reading the held-out split' });
  const manifestPath = fs.realpathSync(single(options, 'run-manifest'));
  let record;
  try {
    record = readJsonBounded(manifestPath, { what: 'run record', maxBytes: LIMITS.record });
  } catch (err) {
    throw new Refusal(err.message);
  }
  if (record === null || typeof record !== 'object' || record.status !== 'completed' || !record.dataset || !Array.isArray(record.dataset.labels)) {
    throw new Refusal('the run did not complete');
  }
  // The very held-out rows the local run was scored on, or nothing is sent.
  let holdout;
  try {
    holdout = readPinnedSplit(record, 'holdout');
  } catch (err) {
    throw new Refusal(err.message);
  }
  const rows = holdout.slice(0, MAX_ROWS);
  if (!rows.length) throw new Refusal('the held-out split is empty');
  const labels = record.dataset.labels.map(String);
  const estimate = preflight(rows, labels, price);
  if (estimate.usd > budget) {
    throw new Refusal(`the preflight estimate of $${estimate.usd.toFixed(4)} exceeds the budget of $${budget}; nothing was sent`);
  }
  emit({ type: 'phase', phase: 'preparing', current: 1, total: 1 });

  const truth = rows.map((r) => labels.indexOf(r.label));
  const predicted = [];
  const latencies = [];
  const failures = [];
  let attributed = 0;
  let served;
  let failureCount = 0;
  for (let i = 0; i < rows.length; i += 1) {
    const started = process.hrtime.bigint();
    let answer;
    try {
      answer = await ask(creds, model, labels, rows[i]);
    } catch (err) {
      throw new Error(redact(`the frontier request failed: ${err && err.message ? err.message : err}`, creds.key));
    }
    latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (typeof answer.model === 'string') served = answer.model;
    attributed += rowCost(answer.usage, rows[i], labels, price);
    if (attributed > estimate.usd) throw new Error('the gateway reported more tokens than the preflight allowed; stopped');
    const k = matchLabel(answer.content, labels);
    predicted.push(k >= 0 ? k : labels.length);
    if (k !== truth[i]) {
      failureCount += 1;
      if (failures.length < MAX_FAILURES) {
        failures.push({ example_id: rows[i].id, label: rows[i].label, predicted: k >= 0 ? labels[k] : null });
      }
    }
    emit({ type: 'phase', phase: 'comparing', current: i + 1, total: rows.length });
  }

  emit({ type: 'phase', phase: 'measuring', current: 0, total: 1 });
  const scoredLabels = [...labels, '(no label)'];
  const known = truth.map((k) => (k >= 0 ? k : labels.length));
  const measured = evaluate(known, predicted, scoredLabels);
  latencies.sort((a, b) => a - b);
  const weakest = measured.perClass
    .filter((c) => c.support > 0)
    .sort((a, b) => a.f1 - b.f1 || (a.label < b.label ? -1 : 1))
    .slice(0, 5)
    .map((c) => ({ label: c.label, support: c.support, recall: round(c.recall), f1: round(c.f1) }));
  emit({ type: 'phase', phase: 'measuring', current: 1, total: 1 });

  emit({ type: 'phase', phase: 'saving', current: 0, total: 1 });
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  const artifactPath = path.join(path.dirname(manifestPath), `frontier-comparison-${stamp}.json`);
  const result = {
    schema_version: RECORD_SCHEMA,
    status: 'completed',
    run_id: record.run_id,
    exact_same_holdout: true,
    requested_model: model,
    served_model: served || model,
    row_count: rows.length,
    holdout_row_count: holdout.length,
    holdout_sha256: record.dataset.splits.holdout.sha256.toLowerCase(),
    local: { accuracy: record.heldout.accuracy, macro_f1: record.heldout.macro_f1 },
    heldout: {
      accuracy: round(measured.accuracy),
      macro_f1: round(measured.macro_f1),
      latency_ms_p50: latencies.length ? round(latencies[Math.floor((latencies.length - 1) / 2)]) : 0,
      failure_count: failureCount,
      failures,
      weakest_classes: weakest,
    },
    data_boundary: {
      user_confirmed_remote_comparison: true,
      training_examples_uploaded: false,
      holdout_examples_uploaded: true,
      retention_expectation: RETENTION,
    },
    spend: {
      approved_budget_usd: budget,
      estimated_max_cost_usd: round(Math.ceil(estimate.usd * 1e6) / 1e6),
      attributed_cost_usd: round(attributed),
      user_confirmed_spend: true,
      input_usd_per_million_tokens: price.input_usd_per_million_tokens,
      output_usd_per_million_tokens: price.output_usd_per_million_tokens,
      pricing_source: price.source,
      pricing_checked_at: price.checked_at,
    },
    artifact_path: artifactPath,
  };
  // Rounding up keeps the recorded estimate a bound; it never passes the budget it fitted.
  result.spend.estimated_max_cost_usd = Math.min(result.spend.estimated_max_cost_usd, budget);
  writePrivateJson(artifactPath, result, { what: 'frontier comparison' });
  emit({ type: 'phase', phase: 'saving', current: 1, total: 1 });
  return result;
}

async function run(words, args) {
  const emit = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
  let options;
  try {
    options = parseOptions(args, ['--run-manifest', '--model', '--budget-usd'], ['--confirm-remote', '--confirm-spend', '--jsonl', '--json']);
  } catch (err) {
    return fail(`capture-import compare-classification-frontier: ${err.message}`, 2);
  }
  try {
    const result = await compare(options, emit);
    emit({ type: 'result', result });
    return 0;
  } catch (err) {
    return fail(`capture-import compare-classification-frontier: ${err.message}`);
  }
}

module.exports = { run, preflight, priceOf };
