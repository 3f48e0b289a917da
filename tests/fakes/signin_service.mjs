// Stand-in for the sign-in service: the authorization page and the token endpoint, on
// 127.0.0.1. Node built-ins only. Prints {"port":N} first; exits when stdin closes.
//
// Usage: node signin_service.mjs [--client-id ID] [--exp-seconds N] [--no-org]
//                                [--refresh-token T] [--refresh-delay-ms N] [--refuse-refresh]
//                                [--mode MODE]
//   GET  /authorize     checks client_id, remembers the S256 challenge under a new single-use
//                       code and redirects to redirect_uri with code and state.
//   POST /authenticate  both grants; checks the client id, the code (once only) against the
//                       verifier, and the refresh token, which rotates on every use (T from
//                       --refresh-token is valid at start). Tokens are unsigned JWT-shaped
//                       texts with sub, org_id (unless --no-org) and exp = now + N (3600).
//   MODE scripts the token endpoint's answer instead: "refuse" (400, error_description "code
//   expired"), "message_null" (400, message null), "echo" (400, message quoting the request
//   body), "not_json" (200, plain text), "no_access_token" (200, JSON without it), "stall".
//   GET  /__stats       {"authorization_code": n, "refresh_token": n, "refresh_tokens_seen": [...]}
import http from 'node:http';
import crypto from 'node:crypto';

const opts = { clientId: 'client_TEST', exp: 3600, org: true, refresh: null, refreshDelay: 0, refuseRefresh: false, mode: 'ok' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const next = () => process.argv[++i];
  if (a === '--client-id') opts.clientId = next();
  else if (a === '--exp-seconds') opts.exp = Number(next());
  else if (a === '--no-org') opts.org = false;
  else if (a === '--refresh-token') opts.refresh = next();
  else if (a === '--refresh-delay-ms') opts.refreshDelay = Number(next());
  else if (a === '--refuse-refresh') opts.refuseRefresh = true;
  else if (a === '--mode') opts.mode = next();
  else throw new Error(`unknown argument ${a}`);
}

const codes = new Map(); // code -> { challenge, clientId }
const liveRefresh = new Set(opts.refresh ? [opts.refresh] : []);
const stats = { authorization_code: 0, refresh_token: 0, refresh_tokens_seen: [] };
let serial = 0;

const b64url = (buf) => Buffer.from(buf).toString('base64url');
function token() {
  serial += 1;
  const claims = { sub: 'user_01', exp: Math.floor(Date.now() / 1000) + opts.exp, n: serial };
  if (opts.org) claims.org_id = 'org_01';
  return `${b64url(JSON.stringify({ alg: 'none' }))}.${b64url(JSON.stringify(claims))}.sig`;
}
function send(res, status, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'content-type': typeof value === 'string' ? 'text/plain' : 'application/json' });
  res.end(body);
}
const refuse = (res, description) => send(res, 400, { error: 'invalid_grant', error_description: description });

function issue(res) {
  const refresh = `rt_${crypto.randomBytes(12).toString('hex')}`;
  liveRefresh.add(refresh);
  send(res, 200, {
    access_token: token(),
    refresh_token: refresh,
    organization_id: 'org_from_answer',
    user: { email: 'ada@example.test', first_name: 'Ada', last_name: 'Lovelace' },
  });
}

function authenticate(req, res, text) {
  let body;
  try { body = JSON.parse(text); } catch { return refuse(res, 'body is not JSON'); }
  switch (opts.mode) {
    case 'refuse': return send(res, 400, { error: 'invalid_grant', error_description: 'code expired' });
    case 'message_null': return send(res, 400, { message: null, error_description: 'code expired' });
    case 'echo': return send(res, 400, { message: `rejected ${JSON.stringify(body)}` });
    case 'not_json': return send(res, 200, 'this is not JSON');
    case 'no_access_token': return send(res, 200, { refresh_token: 'rt_x' });
    case 'stall': return; // never answers
    default: break;
  }
  if (body.client_id !== opts.clientId) return refuse(res, 'unknown client');
  if (body.grant_type === 'authorization_code') {
    stats.authorization_code += 1;
    const entry = codes.get(body.code);
    codes.delete(body.code);
    if (!entry) return refuse(res, 'unknown or used code');
    const challenge = b64url(crypto.createHash('sha256').update(String(body.code_verifier)).digest());
    if (challenge !== entry.challenge) return refuse(res, 'verifier does not match');
    return issue(res);
  }
  if (body.grant_type === 'refresh_token') {
    stats.refresh_token += 1;
    stats.refresh_tokens_seen.push(body.refresh_token);
    setTimeout(() => {
      if (opts.refuseRefresh || !liveRefresh.has(body.refresh_token)) return refuse(res, 'refresh token revoked');
      liveRefresh.delete(body.refresh_token); // rotation: each refresh token is good once
      issue(res);
    }, opts.refreshDelay);
    return;
  }
  refuse(res, 'unsupported grant');
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  let text = '';
  req.on('data', (c) => { text += c; });
  req.on('end', () => {
    if (req.method === 'GET' && url.pathname === '/authorize') {
      const q = url.searchParams;
      if (q.get('client_id') !== opts.clientId) return send(res, 400, 'unknown client');
      if (q.get('code_challenge_method') !== 'S256') return send(res, 400, 'S256 only');
      const code = `code_${crypto.randomBytes(8).toString('hex')}`;
      codes.set(code, { challenge: q.get('code_challenge') });
      const to = new URL(q.get('redirect_uri'));
      to.searchParams.set('code', code);
      to.searchParams.set('state', q.get('state'));
      res.writeHead(302, { location: to.toString() });
      return res.end();
    }
    if (req.method === 'POST' && url.pathname === '/authenticate') return authenticate(req, res, text);
    if (req.method === 'GET' && url.pathname === '/__stats') return send(res, 200, stats);
    send(res, 404, { message: 'not found' });
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
