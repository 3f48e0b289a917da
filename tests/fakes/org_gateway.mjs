// A stateful organisation management API on 127.0.0.1, standing in for the hosted gateway's
// admin and customer families. Node built-ins only.
//
// Usage: node org_gateway.mjs [--seed FILE] [--seed-json TEXT]
// Prints {"port":N} first; exits when stdin closes.
//
// Seed (all optional): {org, api_key, projects: [{id, slug, name, deleted_at}],
//   workloads: {projectId: [{id, name, capture_enabled, ...}]},
//   status: {projectId: [{workload_id, status}]},
//   usage: {projectId: {day: [...], workload: [...], model: [...]}},
//   reporting, reporting_options, models: [{id, display_name}],
//   api_keys: [{id, name, prefix}], billing: {balance, summary, rows, points},
//   checkout_url, captures: {projectId: {workloadId or "": [{request_id, ...}]}}}
//
// Every answer carries `x-tarnquiver-request-id`. A wrong bearer answers 401 {"error":
// {"message", "request_id"}}; another organisation 404 {"message", "request_id"}; an unknown
// project or workload 404 {"error": "..."}: the three error body forms.
//
// Control: GET /__requests (method, path, query, headers, body of each request), DELETE
// /__requests, GET /__state, PUT /__faults with [{path, method, status, json, body, empty,
// delay_ms, drop, request_id, headers}]: a request whose path (query excluded, still encoded) equals a
// fault's path is answered by the fault instead (delay_ms alone only delays the real answer).
import http from 'node:http';
import fs from 'node:fs';
import crypto from 'node:crypto';

function parseArgs(argv) {
  let seed = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seed') seed = JSON.parse(fs.readFileSync(argv[++i], 'utf8'));
    else if (argv[i] === '--seed-json') seed = JSON.parse(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return seed;
}

const seed = parseArgs(process.argv.slice(2));
const state = {
  org: seed.org ?? 'org-1',
  apiKey: seed.api_key ?? 'tq-test-key',
  projects: seed.projects ?? [],
  workloads: seed.workloads ?? {},
  status: seed.status ?? {},
  usage: seed.usage ?? {},
  reporting: seed.reporting ?? { series: [] },
  reportingOptions: seed.reporting_options ?? { windows: ['7d', '30d'] },
  models: seed.models ?? [],
  apiKeys: seed.api_keys ?? [],
  billing: seed.billing ?? { balance: { usd: 0 }, summary: {}, rows: [], points: [] },
  checkoutUrl: seed.checkout_url ?? 'https://checkout.example.test/session/1',
  captures: seed.captures ?? {},
};
let faults = [];
const requests = [];
let counter = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function send(res, status, value, requestId) {
  const text = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'x-tarnquiver-request-id': requestId });
  res.end(text);
}

const err = {
  nested: (message, id) => ({ error: { message, request_id: id } }),
  top: (message, id) => ({ message, request_id: id }),
  plain: (message) => ({ error: message }),
};

function findProject(id) {
  return state.projects.find((p) => p.id === id || p.slug === id);
}

// Answers {status, value}; value undefined sends an empty body.
function route(method, segs, query, body, id) {
  const notFound = { status: 404, value: err.plain('not found') };
  const [family, version, orgsWord, org, ...rest] = segs;
  if (!['admin', 'customer'].includes(family) || version !== 'v1' || orgsWord !== 'orgs') return notFound;
  if (org !== state.org) return { status: 404, value: err.top(`unknown organization ${org}`, id) };
  const key = rest.join('/');
  if (family === 'admin') {
    if (method === 'GET' && key === 'api_keys') return { status: 200, value: { keys: state.apiKeys } };
    if (method === 'POST' && key === 'api_keys') {
      const created = { id: `key_${++counter}`, name: body?.name ?? null, prefix: 'tq_live_' };
      state.apiKeys.push(created);
      // The secret is shown once, at creation.
      return { status: 201, value: { ...created, secret: `tq_live_${crypto.randomBytes(8).toString('hex')}` } };
    }
    if (method === 'DELETE' && rest[0] === 'api_keys' && rest.length === 2) {
      const before = state.apiKeys.length;
      state.apiKeys = state.apiKeys.filter((k) => k.id !== rest[1]);
      return before === state.apiKeys.length ? { status: 404, value: err.nested('no such key', id) } : { status: 200, value: { id: rest[1], revoked: true } };
    }
    if (method === 'GET' && key === 'models') return { status: 200, value: { models: state.models } };
    if (method === 'GET' && key === 'projects') return { status: 200, value: { projects: state.projects.slice(0, Number(query.get('limit') ?? 1000)) } };
    if (method === 'GET' && key === 'reporting') {
      return { status: 200, value: { ...state.reporting, query: Object.fromEntries(query) } };
    }
    if (method === 'GET' && key === 'reporting/options') return { status: 200, value: state.reportingOptions };
    if (method === 'GET' && rest[0] === 'billing' && rest.length === 2) {
      const b = state.billing;
      const pick = { balance: { balance: b.balance }, summary: { summary: b.summary }, 'usage-by-model': { rows: b.rows }, trend: { points: b.points } };
      if (pick[rest[1]]) return { status: 200, value: pick[rest[1]] };
    }
    if (method === 'POST' && key === 'billing/topup/checkout') {
      return { status: 200, value: { url: `${state.checkoutUrl}?amount=${body?.amount_usd}` } };
    }
  }
  if (rest[0] !== 'projects' || rest.length < 2) return notFound;
  const project = findProject(rest[1]);
  if (!project) return { status: 404, value: err.plain(`no project ${rest[1]}`) };
  const tail = rest.slice(2);
  if (family === 'admin' && tail.length === 0) {
    if (method === 'PATCH') {
      project.name = body?.name ?? project.name;
      return { status: 200, value: project };
    }
    if (method === 'DELETE') {
      project.deleted_at = new Date().toISOString();
      return { status: 200, value: { deleted: true, id: project.id } };
    }
  }
  const workloads = (state.workloads[project.id] ??= []);
  if (method === 'GET' && family === 'admin' && tail.join('/') === 'workloads') return { status: 200, value: { workloads } };
  if (method === 'GET' && family === 'admin' && tail.join('/') === 'workload-status') {
    return { status: 200, value: { window: query.get('window'), workloads: state.status[project.id] ?? [] } };
  }
  if (method === 'GET' && family === 'admin' && tail.join('/') === 'usage-summary') {
    const groups = state.usage[project.id]?.[query.get('group_by')];
    return { status: 200, value: groups === undefined ? { window: query.get('window') } : { window: query.get('window'), groups } };
  }
  if (method === 'POST' && family === 'customer' && tail.join('/') === 'workloads') {
    const created = { id: `wl_${++counter}`, name: body?.name, capture_enabled: body?.capture_enabled ?? false };
    workloads.push(created);
    return { status: 201, value: created };
  }
  if (tail[0] === 'workloads' && tail.length === 2 && method === 'PATCH') {
    const workload = workloads.find((w) => w.id === tail[1]);
    if (!workload) return { status: 404, value: err.plain(`no workload ${tail[1]}`) };
    Object.assign(workload, body ?? {});
    return { status: 200, value: workload };
  }
  // Captures: lists page by cursor; details by request id.
  const capturesOf = (w) => state.captures[project.id]?.[w] ?? [];
  const list = (items) => {
    const limit = Number(query.get('limit') ?? 25);
    const start = Number(query.get('cursor') ?? 0);
    const page = items.slice(start, start + limit);
    const next = start + limit < items.length ? String(start + limit) : null;
    return { status: 200, value: { captures: page, next_cursor: next } };
  };
  if (method === 'GET' && family === 'admin' && tail.join('/') === 'captures') {
    return list(Object.values(state.captures[project.id] ?? {}).flat());
  }
  if (method === 'GET' && family === 'customer' && tail[0] === 'workloads' && tail[2] === 'captures' && tail.length === 3) {
    return list(capturesOf(tail[1]));
  }
  const detailId = tail[0] === 'captures' ? tail[1] : tail[2] === 'captures' ? tail[3] : undefined;
  if (method === 'GET' && family === 'customer' && detailId !== undefined) {
    const all = Object.values(state.captures[project.id] ?? {}).flat();
    const found = all.find((c) => c.request_id === detailId);
    return found ? { status: 200, value: found } : { status: 404, value: err.top(`no capture ${detailId}`, id) };
  }
  return notFound;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const text = Buffer.concat(chunks).toString('utf8');
    if (url.pathname === '/__requests') {
      if (req.method === 'DELETE') requests.length = 0;
      return send(res, 200, req.method === 'DELETE' ? {} : requests, 'control');
    }
    if (url.pathname === '/__state') return send(res, 200, state, 'control');
    if (url.pathname === '/__faults' && req.method === 'PUT') {
      faults = JSON.parse(text);
      return send(res, 200, { faults: faults.length }, 'control');
    }
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers, body });
    const id = `req_${++counter}`;
    const fault = faults.find((f) => f.path === url.pathname && (!f.method || f.method === req.method));
    if (fault?.delay_ms) await sleep(fault.delay_ms);
    if (fault?.drop) return req.socket.destroy();
    if (fault && (fault.status !== undefined || fault.json !== undefined || fault.body !== undefined || fault.empty)) {
      res.writeHead(fault.status ?? 200, {
        'content-type': 'application/json',
        'x-tarnquiver-request-id': fault.request_id ?? id,
        ...(fault.headers ?? {}),
      });
      return res.end(fault.empty ? '' : fault.body ?? JSON.stringify(fault.json ?? {}));
    }
    if (req.headers.authorization !== `Bearer ${state.apiKey}`) return send(res, 401, err.nested('invalid API key', id), id);
    const segs = url.pathname.split('/').slice(1).map((s) => decodeURIComponent(s));
    const answer = route(req.method, segs, url.searchParams, body, id);
    return send(res, answer.status, answer.value, id);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
