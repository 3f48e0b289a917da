'use strict';
// `tarnquiver desktop tool-proof run|list|prepare`: probes of tool calling against the desktop's
// two local slots. `run` finds the slots through the desktop's discovery file and residency
// route, asks each slot's chat-completions address a fixed suite of cases, and stores the proof
// under ~/.tarnquiver/tool-proofs/ (owner-only); `list` answers the newest proofs; `prepare`
// writes a proof's failed cases as corrected examples, one JSON line each.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { isLoopbackUrl } = require('../shared/credential-address.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');
const writer = require('../shared/file-writer.js');

const SCHEMA = 'tarnquiver.tool_proof.v1';

function home() {
  return path.join(process.env.HOME || os.userInfo().homedir, '.tarnquiver');
}

function proofsDir() {
  return path.join(home(), 'tool-proofs');
}

// Each case offers a few tools and names the call a model should make for the user's message.
const WEATHER = { type: 'function', function: { name: 'get_weather', description: 'Current weather for a city.',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] } } };
const TIMER = { type: 'function', function: { name: 'set_timer', description: 'Start a countdown timer.',
  parameters: { type: 'object', properties: { minutes: { type: 'integer' } }, required: ['minutes'] } } };
const SEARCH = { type: 'function', function: { name: 'search_files', description: 'Search local files by text.',
  parameters: { type: 'object', properties: { query: { type: 'string' }, limit: { type: 'integer' } },
    required: ['query'] } } };
const EMAIL = { type: 'function', function: { name: 'send_email', description: 'Send an email.',
  parameters: { type: 'object', properties: { to: { type: 'string' }, subject: { type: 'string' },
    body: { type: 'string' } }, required: ['to', 'subject', 'body'] } } };

const SUITES = {
  core: [
    { id: 'weather-city', tools: [WEATHER, TIMER], prompt: 'What is the weather in Paris right now?',
      expect: { name: 'get_weather', arguments: { city: 'Paris' } } },
    { id: 'timer-minutes', tools: [WEATHER, TIMER], prompt: 'Set a timer for 15 minutes.',
      expect: { name: 'set_timer', arguments: { minutes: 15 } } },
    { id: 'search-query', tools: [SEARCH, WEATHER], prompt: 'Find my files that mention "quarterly report".',
      expect: { name: 'search_files', arguments: { query: 'quarterly report' } } },
  ],
  hard: [
    { id: 'email-three-fields', tools: [EMAIL, SEARCH, TIMER],
      prompt: 'Email ana@example.com with the subject "Lunch" and say "See you at noon."',
      expect: { name: 'send_email', arguments: { to: 'ana@example.com', subject: 'Lunch', body: 'See you at noon.' } } },
    { id: 'search-with-limit', tools: [SEARCH, EMAIL], prompt: 'Show me at most 3 files about invoices.',
      expect: { name: 'search_files', arguments: { query: 'invoices', limit: 3 } } },
    { id: 'weather-among-many', tools: [TIMER, SEARCH, EMAIL, WEATHER], prompt: 'Is it raining in Oslo?',
      expect: { name: 'get_weather', arguments: { city: 'Oslo' } } },
  ],
};

function fail(message) {
  const err = new Error(message);
  err.userFacing = true;
  throw err;
}

function option(args, name) {
  const values = [];
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === name) {
      if (i + 1 >= args.length) fail(`${name} needs a value`);
      values.push(args[i + 1]);
      i += 1;
    }
  }
  return values;
}

function single(args, name, fallback) {
  const values = option(args, name);
  if (values.length > 1) fail(`${name} given twice`);
  return values.length ? values[0] : fallback;
}

function wholeNumber(text, name, min, max) {
  if (!/^[0-9]+$/.test(String(text))) fail(`${name} must be a whole number`);
  const n = Number(text);
  if (n < min || n > max) fail(`${name} must be from ${min} to ${max}`);
  return n;
}

function request(url, { method = 'GET', headers = {}, body, timeoutMs }) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function readDiscovery() {
  const file = path.join(home(), 'desktop-api.json');
  let doc;
  try {
    doc = readJsonBounded(file, { what: 'discovery file', maxBytes: LIMITS.record, root: path.dirname(file) });
  } catch {
    fail(`the desktop is not running (no readable ${file})`);
  }
  if (typeof doc.base_url !== 'string' || typeof doc.token !== 'string') fail(`${file} has no base_url and token`);
  // The token goes only to the desktop on this machine.
  if (!isLoopbackUrl(doc.base_url)) fail(`${file} names a server that is not local`);
  return { base: doc.base_url.replace(/\/+$/, ''), token: doc.token };
}

async function slotPorts(candidates) {
  const { base, token } = readDiscovery();
  const res = await request(`${base}/v1/residency`, { headers: { authorization: `Bearer ${token}` }, timeoutMs: 10000 });
  if (res.status !== 200) fail(`the desktop answered ${res.status} for its slots`);
  const slots = JSON.parse(res.text).slots || [];
  return candidates.map((c) => {
    const slot = slots.find((s) => s.id === c.slotId);
    if (!slot) fail(`Desktop slot ${c.slotId} does not exist`);
    if (slot.state !== 'running' || !slot.port) fail(`Desktop slot ${c.slotId} is not serving a model`);
    return { ...c, port: slot.port, model: slot.model_id || null };
  });
}

function sameArguments(expected, actual) {
  for (const [key, want] of Object.entries(expected)) {
    const got = actual[key];
    if (typeof want === 'string') {
      if (typeof got !== 'string' || got.trim().toLowerCase() !== want.toLowerCase()) return `${key} is ${JSON.stringify(got)}`;
    } else if (got !== want) {
      return `${key} is ${JSON.stringify(got)}`;
    }
  }
  return null;
}

async function probe(candidate, testCase, maxTokens, timeoutMs) {
  const body = JSON.stringify({ model: candidate.model, messages: [{ role: 'user', content: testCase.prompt }],
    tools: testCase.tools, tool_choice: 'auto', max_tokens: maxTokens, temperature: 0, stream: false });
  let res;
  try {
    res = await request(`http://127.0.0.1:${candidate.port}/v1/chat/completions`,
      { method: 'POST', headers: { 'content-type': 'application/json' }, body, timeoutMs });
  } catch (err) {
    return { passed: false, reason: `request failed: ${err.message}` };
  }
  if (res.status !== 200) return { passed: false, reason: `slot answered ${res.status}` };
  let message;
  try {
    message = JSON.parse(res.text).choices[0].message;
  } catch {
    return { passed: false, reason: 'answer is not a chat completion' };
  }
  const call = (message.tool_calls || [])[0];
  if (!call || !call.function) return { passed: false, reason: 'no tool call' };
  const name = call.function.name;
  let args;
  try {
    args = JSON.parse(call.function.arguments || '{}');
  } catch {
    return { passed: false, reason: 'arguments are not JSON', tool_name: name };
  }
  if (name !== testCase.expect.name) return { passed: false, reason: `called ${name}`, tool_name: name, arguments: args };
  const mismatch = sameArguments(testCase.expect.arguments, args || {});
  if (mismatch) return { passed: false, reason: mismatch, tool_name: name, arguments: args };
  return { passed: true, reason: null, tool_name: name, arguments: args };
}

function newProofId() {
  const stamp = new Date().toISOString().replace(/[-:]/g, '').replace(/\..*$/, '').toLowerCase();
  return `tp-${stamp}-${crypto.randomBytes(4).toString('hex')}`;
}

function writePrivate(file, text, what) {
  writer.ensurePrivateDir(path.dirname(file), { what: 'proof folder' });
  writer.writeBounded(file, text, { what, maxBytes: LIMITS.record });
}

async function run(args) {
  const suite = single(args, '--suite');
  if (!SUITES[suite]) fail('--suite must be core or hard');
  const repetitions = wholeNumber(single(args, '--repetitions', '1'), '--repetitions', 1, 10);
  const maxTokens = wholeNumber(single(args, '--max-tokens', '160'), '--max-tokens', 1, 4096);
  const timeoutMs = wholeNumber(single(args, '--timeout-ms', '30000'), '--timeout-ms', 1, 600000);
  const candidates = option(args, '--candidate').map((text) => {
    const m = /^(local-main|local-fast):([0-9]+)$/.exec(text);
    if (!m) fail(`--candidate must be local-main:SLOT or local-fast:SLOT, not ${text}`);
    return { label: m[1], slotId: Number(m[2]) };
  });
  if (candidates.length !== 2 || candidates[0].label === candidates[1].label) {
    fail('--candidate must name local-main and local-fast once each');
  }
  const served = await slotPorts(candidates);
  const results = [];
  for (const candidate of served) {
    const cases = [];
    for (const testCase of SUITES[suite]) {
      for (let repetition = 1; repetition <= repetitions; repetition += 1) {
        const outcome = await probe(candidate, testCase, maxTokens, timeoutMs);
        cases.push({ case_id: testCase.id, repetition, ...outcome });
      }
    }
    const passed = cases.filter((c) => c.passed).length;
    results.push({ label: candidate.label, slot_id: candidate.slotId, model_id: candidate.model, port: candidate.port,
      passed, total: cases.length, cases });
  }
  const proof = { schema_version: SCHEMA, proof_id: newProofId(), created_at: new Date().toISOString(), suite,
    repetitions, max_tokens: maxTokens, timeout_ms: timeoutMs, candidates: results,
    passed: results.every((r) => r.passed === r.total) };
  writePrivate(path.join(proofsDir(), `${proof.proof_id}.json`), `${JSON.stringify(proof, null, 2)}\n`, 'tool proof');
  return proof;
}

function readProofs() {
  let names = [];
  try {
    names = fs.readdirSync(proofsDir());
  } catch {
    return [];
  }
  const proofs = [];
  for (const name of names) {
    if (!/^[a-z0-9][a-z0-9-]*\.json$/.test(name)) continue;
    try {
      const proof = readJsonBounded(path.join(proofsDir(), name), { what: 'tool proof', maxBytes: LIMITS.record, root: proofsDir() });
      if (proof && proof.schema_version === SCHEMA) proofs.push(proof);
    } catch {
      // A damaged file is not a proof.
    }
  }
  return proofs.sort((a, b) => String(b.created_at).localeCompare(String(a.created_at)));
}

function list(args) {
  const limit = wholeNumber(single(args, '--limit', '20'), '--limit', 1, 1000);
  const proofs = readProofs().slice(0, limit).map((p) => ({ proof_id: p.proof_id, created_at: p.created_at,
    suite: p.suite, passed: p.passed,
    candidates: (p.candidates || []).map((c) => ({ label: c.label, model_id: c.model_id, passed: c.passed, total: c.total })) }));
  return { proofs };
}

function prepare(args) {
  const id = single(args, '--proof');
  if (!id || !/^[a-z0-9][a-z0-9-]{0,119}$/.test(id)) fail('--proof must be a proof id');
  const file = path.join(proofsDir(), `${id}.json`);
  let proof;
  try {
    proof = readJsonBounded(file, { what: 'tool proof', maxBytes: LIMITS.record, root: proofsDir() });
  } catch {
    fail(`no tool proof named ${id}`);
  }
  const suite = SUITES[proof.suite] || [];
  const lines = [];
  for (const candidate of proof.candidates || []) {
    for (const c of candidate.cases || []) {
      const testCase = suite.find((s) => s.id === c.case_id);
      if (c.passed || !testCase) continue;
      lines.push(JSON.stringify({ source: { proof_id: id, label: candidate.label, case_id: c.case_id,
        repetition: c.repetition, reason: c.reason },
      messages: [{ role: 'user', content: testCase.prompt },
        { role: 'assistant', content: null, tool_calls: [{ id: `call_${c.case_id}`, type: 'function',
          function: { name: testCase.expect.name, arguments: JSON.stringify(testCase.expect.arguments) } }] }],
      tools: testCase.tools }));
    }
  }
  const out = path.join(proofsDir(), `${id}.corrections.jsonl`);
  writePrivate(out, lines.length ? `${lines.join('\n')}\n` : '', 'corrections file');
  return { proof_id: id, path: out, count: lines.length };
}

async function runToolProof(words, args) {
  const verb = args.find((a) => !a.startsWith('-'));
  const rest = [...args];
  if (verb !== undefined) rest.splice(rest.indexOf(verb), 1);
  const options = rest.filter((a) => a !== '--json');
  try {
    let answer;
    if (verb === 'run') answer = await run(options);
    else if (verb === 'list') answer = list(options);
    else if (verb === 'prepare') answer = prepare(options);
    else fail('usage: tarnquiver desktop tool-proof run|list|prepare ... --json');
    process.stdout.write(`${JSON.stringify(answer)}\n`);
    return 0;
  } catch (err) {
    process.stderr.write(`tarnquiver: ${err.userFacing ? err.message : `tool proof failed: ${err.message}`}\n`);
    return 1;
  }
}

module.exports = { run: runToolProof, SUITES };
