// The account commands of the command-line tool, run as the desktop runs them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const { lanListener } = createRequire(import.meta.url)('./test-support/lan-listener.js');
const { keyEchoes, DASHED_KEY } = createRequire(import.meta.url)('./test-support/key-echoes.js');

function run(args, env) {
  return new Promise((resolve) => {
    const clean = { ...process.env };
    delete clean.TARNQUIVER_API_KEY;
    delete clean.TARNQUIVER_GATEWAY_URL;
    execFile(process.execPath, [script, ...args], { env: { ...clean, ...env }, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ status: err ? err.code : 0, stdout, stderr });
    });
  });
}

function tempHome(t, credentials) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-cli-account-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  if (credentials !== undefined) {
    fs.mkdirSync(path.join(dir, '.tarnquiver'));
    fs.writeFileSync(path.join(dir, '.tarnquiver', 'credentials.json'), JSON.stringify(credentials));
  }
  return dir;
}

// A gateway on loopback that answers every request with `answer(req)` = [status, body].
async function gateway(t, answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization });
    const [status, body] = answer(req);
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

test('logout removes the stored credentials, and succeeds when there are none', async (t) => {
  const home = tempHome(t, { api_key: 'k' });
  const first = await run(['logout'], { HOME: home });
  assert.equal(first.status, 0);
  assert.equal(fs.existsSync(path.join(home, '.tarnquiver', 'credentials.json')), false);
  assert.equal((await run(['logout'], { HOME: home })).status, 0);
});

test('keys list asks the gateway for the organisation keys with the resolved key', async (t) => {
  const gw = await gateway(t, () => [200, '{"keys":[{"id":"k1"}]}']);
  const home = tempHome(t, { gateway_url: `${gw.url}//`, orgs: { 'org 1': { api_key: 'sk-file' } } });
  const out = await run(['keys', 'list', '--json'], { HOME: home });
  assert.equal(out.status, 0, out.stderr);
  assert.deepEqual(JSON.parse(out.stdout), { keys: [{ id: 'k1' }] });
  assert.deepEqual(gw.seen, [{ url: '/admin/v1/orgs/org%201/api_keys', authorization: 'Bearer sk-file' }]);
});

test('keys list failures are one line without the key', async (t) => {
  const gw = await gateway(t, () => [403, '{"error":{"message":"key sk-env lacks admin"}}']);
  const cases = [
    { env: {}, creds: undefined, want: /^tarnquiver: not signed in/ },
    { env: { TARNQUIVER_API_KEY: 'sk-env' }, creds: { orgs: {} }, want: /^tarnquiver: no single organization/ },
    { env: { TARNQUIVER_API_KEY: 'sk-env', TARNQUIVER_GATEWAY_URL: 'http://gateway.example' }, creds: { orgs: { o: {} } },
      want: /^tarnquiver: the gateway address must use https \(plain http only on a loopback host\); change TARNQUIVER_GATEWAY_URL or gateway_url in ~\/\.tarnquiver\/credentials\.json$/ },
    { env: { TARNQUIVER_API_KEY: 'sk-env', TARNQUIVER_GATEWAY_URL: gw.url }, creds: { orgs: { o: {} } },
      want: /^tarnquiver: key \[redacted\] lacks admin$/ },
  ];
  for (const c of cases) {
    const out = await run(['keys', 'list', '--json'], { HOME: tempHome(t, c.creds), ...c.env });
    assert.equal(out.status, 1);
    assert.match(out.stderr.trimEnd(), c.want);
    assert.equal(out.stderr.trimEnd().split('\n').length, 1);
  }
});

// A gateway that echoes the key in a form of its own has it masked all the same, whole: base64
// of the key in another case, of its percent-encoding lower-cased, and the first characters of a
// secret part that holds "-" or "_".
test('keys list masks every echo of the key', async (t) => {
  let echo = '';
  const gw = await gateway(t, () => [403, JSON.stringify({ error: { message: `key ${echo} lacks admin` } })]);
  for (const e of keyEchoes(DASHED_KEY)) {
    echo = e.text;
    const out = await run(['keys', 'list', '--json'], { HOME: tempHome(t, { orgs: { o: {} } }), TARNQUIVER_API_KEY: DASHED_KEY, TARNQUIVER_GATEWAY_URL: gw.url });
    assert.equal(out.status, 1, e.form);
    assert.equal(out.stderr, 'tarnquiver: key [redacted] lacks admin\n', e.form);
  }
});

// The key goes to the gateway only over https or to this machine, however the address is
// spelled: a stand-in on this machine's own LAN address is never reached over plain http, and
// loopback spellings reach the gateway on loopback.
test('keys list sends the key only where the address rule admits', async (t) => {
  const lan = await lanListener(t);
  if (!lan) return;
  const gw = await gateway(t, () => [200, '{"keys":[]}']);
  const port = new URL(gw.url).port;
  const refused = [`http://${lan.address}:${lan.port}`, `HTTP://${lan.address}:${lan.port}/`, `http:\\\\${lan.address}:${lan.port}`,
    `http://${lan.address}:${lan.port}\\@127.0.0.1:9`, `http://127.0.0.1@${lan.address}:${lan.port}`];
  for (const address of refused) {
    const out = await run(['keys', 'list', '--json'], { HOME: tempHome(t, { orgs: { o: {} } }), TARNQUIVER_API_KEY: 'sk-env', TARNQUIVER_GATEWAY_URL: address });
    assert.equal(out.status, 1, address);
    assert.match(out.stderr, /TARNQUIVER_GATEWAY_URL/, address);
  }
  assert.equal(lan.connections, 0);
  for (const address of [`Http://127.0.0.1:${port}`, `http://LOCALHOST:${port}/`, `http://2130706433:${port}`]) {
    const out = await run(['keys', 'list', '--json'], { HOME: tempHome(t, { orgs: { o: {} } }), TARNQUIVER_API_KEY: 'sk-env', TARNQUIVER_GATEWAY_URL: address });
    assert.equal(out.status, 0, `${address}: ${out.stderr}`);
  }
  assert.equal(gw.seen.length, 3);
});

test('hosted sign-in and the capture listing say this build has none', async (t) => {
  const home = tempHome(t);
  // The value after --email or --code is the value whatever it holds, a leading "-" included.
  const values = ['a@b.test', '-x a@b.c ', '--help', '--send-code', '--json', 'logout'];
  const lines = values.flatMap((v) => [['login', '--email', v, '--send-code'], ['login', '--code', v]]);
  for (const args of [...lines, ['captures', 'list', '--json']]) {
    const out = await run(args, { HOME: home });
    assert.equal(out.status, 1, args.join(' '));
    assert.equal(out.stdout, '');
    assert.match(out.stderr, /^tarnquiver: this build of the Tarnquiver CLI has no hosted sign-in;[^\n]*\n$/);
  }
});
