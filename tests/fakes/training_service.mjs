// A stand-in for the managed training service on 127.0.0.1: capabilities, upload intents, a
// plain-http presigned storage PUT, runs with an event feed and a status that ends with a
// result, run actions, and the removal of uploads. Node built-ins only; state lives in memory.
//
// Usage: node training_service.mjs [--api-key KEY]
// Prints {"port":N} first; exits when stdin closes. The API base is
// http://127.0.0.1:N/api/train/v1.
//
// Every API call needs "authorization: Bearer KEY" (default key "test-key"); calls about one run
// also need its token in x-tarnquiver-train-run-token.
//
// Control endpoints:
//   GET  /__state            {requests, uploads, runs, deletions}; requests omit PUT bodies
//   PUT  /__reset            forgets requests, uploads, deletions and faults (runs stay)
//   PUT  /__faults           {endpoint: fault} replaces the faults; endpoints: capabilities,
//                            intents, storage, runs, events, status, actions, uploads
//   PUT  /__config           merged into the settings: capabilities (document), polls_to_finish,
//                            events_per_poll, intent (members merged into every intent reply),
//                            upload (members merged into every intent's upload reference),
//                            run_reply (merged into the run creation reply), repeat_request_id
//                            (what a repeated request_id gets: "answer" the run already made,
//                            the default; "conflict": 409 "request_id already used" naming the
//                            run under `run`; "conflict_bare": the same 409 without the run),
//                            conflict_with (a run id: every creation is answered 409 naming that
//                            run, with its token when it exists, made up when it does not, and
//                            run_reply merged into the run it names)
//   PUT  /__release          lets every call held by a "hold" fault go on
// A fault: {status, json, body, stall (never answer), drop (destroy the socket), delay_ms (wait
// first; alone it then answers normally), hold (wait for /__release, then answer normally),
// lose_reply (do the work, then destroy the socket instead of answering), skip (let this many
// calls through first), times (apply this many times; default always)}. A storage fault
// with stall: true reads nothing of the body and never answers.
//
// Run creation is keyed on request_id: a repeated request_id answers the run it already made
// (or a 409, see repeat_request_id). A run's status carries the request_id it was made for.
import http from 'node:http';
import crypto from 'node:crypto';

const args = process.argv.slice(2);
const apiKey = args[0] === '--api-key' ? args[1] : 'test-key';
const BASE = '/api/train/v1';

const state = { requests: [], uploads: {}, runs: {}, deletions: [], intents: 0 };
let faults = {};
let config = {
  capabilities: null,
  polls_to_finish: 2,
  events_per_poll: 2,
  intent: {},
  upload: {},
  run_reply: {},
  repeat_request_id: 'answer',
  conflict_with: null,
};
let port = 0;
let releases = [];

function defaultCapabilities() {
  return {
    schema_version: 'tarnquiver-train-v1',
    privacy: { private_uploads: true, raw_rows_in_telemetry: false },
    providers: [
      { id: 'other', enabled: true, model_profiles: [] },
      { id: 'managed', enabled: true, model_profiles: [{ id: 'tarnquiver/auto' }, { id: 'tarnquiver/fast' }] },
    ],
    limits: { max_budget_usd: 100, max_upload_bytes: 157286400 },
  };
}

function send(res, status, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

// Applies the endpoint's fault when one is due; true when the answer has been taken care of.
async function faulted(endpoint, req, res) {
  const fault = faults[endpoint];
  if (!fault) return false;
  fault.calls = (fault.calls || 0) + 1;
  if (fault.calls <= (fault.skip || 0)) return false;
  if (fault.times !== undefined && fault.calls - (fault.skip || 0) > fault.times) return false;
  if (fault.hold) {
    await new Promise((resolve) => releases.push(resolve));
    if (!fault.stall && !fault.drop && fault.status === undefined) return false;
  }
  if (fault.lose_reply) {
    // The work is done; only the answer goes missing.
    res.writeHead = () => res;
    res.end = () => req.socket.destroy();
    return false;
  }
  if (fault.delay_ms) {
    await new Promise((resolve) => setTimeout(resolve, fault.delay_ms));
    if (!fault.stall && !fault.drop && fault.status === undefined) return false;
  }
  if (fault.stall) {
    if (endpoint === 'storage') req.pause();
    return true;
  }
  if (fault.drop) {
    req.socket.destroy();
    return true;
  }
  if (fault.json !== undefined) send(res, fault.status || 500, fault.json);
  else {
    res.writeHead(fault.status || 500, { 'content-type': 'text/html' });
    res.end(fault.body ?? '');
  }
  return true;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function runView(run) {
  return {
    run_id: run.id,
    request_id: run.request && run.request.request_id,
    workflow_status: run.workflow_status,
    ...(run.result !== undefined ? { result: run.result } : {}),
  };
}

function advance(run) {
  if (run.workflow_status === 'cancelled' || run.workflow_status === 'completed') return;
  run.polls += 1;
  for (let i = 0; i < config.events_per_poll; i++) {
    const step = run.events.length;
    run.events.push({ seq: step, step, loss: Number((2 / (step + 1)).toFixed(4)), message: `step ${step}` });
  }
  if (run.polls >= config.polls_to_finish) {
    run.workflow_status = 'completed';
    run.result = {
      outcome: 'promoted',
      metrics: [{ id: 'correct_answers', value: 0.91 }, { id: 'improvement_over_base', value: 0.12 }],
      output_model: run.request.output_model_name,
      spend_usd: 1.25,
      failures: [{ expected: 'pos', input_summary: 'meh', actual: 'neg' }],
    };
  } else {
    run.workflow_status = 'running';
  }
}

async function handle(req, res) {
  const url = new URL(req.url, `http://127.0.0.1:${port}`);
  const path = url.pathname;
  const isStorage = path.startsWith('/storage/');
  const body = isStorage ? null : await readBody(req);
  const entry = { method: req.method, path, query: Object.fromEntries(url.searchParams), headers: req.headers };
  if (body && body.length) {
    try {
      entry.body = JSON.parse(body.toString('utf8'));
    } catch {
      entry.body = body.toString('utf8');
    }
  }
  if (!path.startsWith('/__')) state.requests.push(entry);

  if (path === '/__state' && req.method === 'GET') return send(res, 200, state);
  if (path === '/__faults' && req.method === 'PUT') {
    faults = entry.body || {};
    return send(res, 200, { ok: true });
  }
  if (path === '/__reset' && req.method === 'PUT') {
    Object.assign(state, { requests: [], uploads: {}, deletions: [], intents: 0 });
    faults = {};
    return send(res, 200, { ok: true });
  }
  if (path === '/__release' && req.method === 'PUT') {
    const waiting = releases;
    releases = [];
    waiting.forEach((resolve) => resolve());
    return send(res, 200, { released: waiting.length });
  }
  if (path === '/__config' && req.method === 'PUT') {
    config = { ...config, ...(entry.body || {}) };
    return send(res, 200, { ok: true });
  }

  if (isStorage) {
    const id = path.slice('/storage/'.length);
    const upload = Object.values(state.uploads).find((u) => u.id === id);
    if (!upload || req.method !== 'PUT') return send(res, 404, { error: { message: 'no such upload' } });
    if (req.headers['x-upload-token'] !== upload.upload_token) return send(res, 403, { error: { message: 'bad upload token' } });
    if (await faulted('storage', req, res)) return;
    const hash = crypto.createHash('sha256');
    let size = 0;
    req.on('data', (c) => {
      hash.update(c);
      size += c.length;
    });
    req.on('end', () => {
      upload.received_sha256 = hash.digest('hex');
      upload.received_bytes = size;
      upload.headers = req.headers;
      send(res, 200, { ok: true });
    });
    return;
  }

  if (!path.startsWith(BASE + '/')) return send(res, 404, { error: { message: 'not found' } });
  if (req.headers.authorization !== `Bearer ${apiKey}`) return send(res, 401, { error: { message: 'Sign in again.' } });
  const rest = path.slice(BASE.length + 1);

  if (rest === 'capabilities' && req.method === 'GET') {
    if (await faulted('capabilities', req, res)) return;
    return send(res, 200, config.capabilities || defaultCapabilities());
  }
  if (rest === 'upload-intents' && req.method === 'POST') {
    if (await faulted('intents', req, res)) return;
    const intent = entry.body;
    const id = crypto.randomUUID();
    const pathname = `uploads/${++state.intents}-${intent.file_name}`;
    const token = crypto.randomBytes(12).toString('hex');
    state.uploads[pathname] = { id, pathname, intent, upload_token: token };
    return send(res, 200, {
      schema_version: 'tarnquiver-train-v1',
      method: 'PUT',
      upload: { pathname, sha256: intent.sha256, size_bytes: intent.size_bytes, ...config.upload },
      presigned_url: `http://127.0.0.1:${port}/storage/${id}`,
      required_headers: { 'x-upload-token': token },
      ...config.intent,
    });
  }
  if (rest === 'uploads' && req.method === 'DELETE') {
    state.deletions.push(entry.body);
    if (await faulted('uploads', req, res)) return;
    return send(res, 200, { deleted: (entry.body && entry.body.pathnames) || [] });
  }
  if (rest === 'runs' && req.method === 'POST') {
    if (await faulted('runs', req, res)) return;
    const runAddresses = (id) => ({
      run_id: id,
      status_url: `http://127.0.0.1:${port}${BASE}/runs/${id}`,
      events_url: `http://127.0.0.1:${port}${BASE}/runs/${id}/events`,
    });
    if (config.conflict_with) {
      const named = state.runs[config.conflict_with];
      const run_token = named ? named.token : crypto.randomBytes(32).toString('base64url');
      return send(res, 409, {
        error: { message: 'request_id already used' },
        run: { ...runAddresses(config.conflict_with), run_token, ...config.run_reply },
      });
    }
    const requestId = entry.body && entry.body.request_id;
    let run = Object.values(state.runs).find((r) => requestId !== undefined && r.request.request_id === requestId);
    if (run && config.repeat_request_id !== 'answer') {
      const error = { error: { message: 'request_id already used' } };
      if (config.repeat_request_id === 'conflict') {
        error.run = { ...runAddresses(run.id), run_token: run.token };
      }
      return send(res, 409, error);
    }
    if (!run) {
      const id = `run-${Object.keys(state.runs).length + 1}`;
      const token = crypto.randomBytes(32).toString('base64url');
      run = { id, token, request: entry.body, workflow_status: 'queued', polls: 0, events: [] };
      state.runs[id] = run;
    }
    const { id, token } = run;
    return send(res, 200, {
      schema_version: 'tarnquiver-train-v1',
      status: 'queued',
      ...runAddresses(id),
      run_token: token,
      ...config.run_reply,
    });
  }
  const match = /^runs\/([^/]+)(\/events|\/actions)?$/.exec(rest);
  if (match) {
    const run = state.runs[match[1]];
    if (!run) return send(res, 404, { error: { message: 'no such run' } });
    if (req.headers['x-tarnquiver-train-run-token'] !== run.token) {
      return send(res, 403, { error: { message: 'The run token is not valid.' } });
    }
    if (match[2] === '/events' && req.method === 'GET') {
      if (await faulted('events', req, res)) return;
      advance(run);
      const after = Number(url.searchParams.get('after') ?? '-1');
      const events = run.events.filter((e) => e.step > after);
      const next = events.length ? events[events.length - 1].step : after;
      return send(res, 200, { events, next_after: next });
    }
    if (match[2] === '/actions' && req.method === 'POST') {
      if (await faulted('actions', req, res)) return;
      if (!entry.body || entry.body.action !== 'cancel') return send(res, 400, { error: { message: 'unknown action' } });
      if (run.workflow_status !== 'completed') {
        run.workflow_status = 'cancelled';
        run.result = { cancelled: true };
      }
      return send(res, 200, { run_id: run.id, workflow_status: run.workflow_status, accepted: true });
    }
    if (!match[2] && req.method === 'GET') {
      if (await faulted('status', req, res)) return;
      return send(res, 200, runView(run));
    }
  }
  return send(res, 404, { error: { message: 'not found' } });
}

const server = http.createServer((req, res) => {
  handle(req, res).catch((err) => {
    if (!res.headersSent) send(res, 500, { error: { message: String(err) } });
  });
});
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
