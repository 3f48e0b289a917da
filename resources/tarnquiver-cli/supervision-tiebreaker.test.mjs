// `desktop supervision tiebreaker` run as the desktop runs it, against a stand-in gateway on
// loopback: the request it sends, the private cache, --force, feedback and sign-in faults.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const KEY = 'sk-secret-review-key';
const { lanListener } = createRequire(import.meta.url)('./test-support/lan-listener.js');
const { keyEchoes, DASHED_KEY } = createRequire(import.meta.url)('./test-support/key-echoes.js');

function run(args, env, input = '') {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [script, ...args], { env });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('close', (status) => resolve({ status, stdout, stderr }));
    child.stdin.end(input);
  });
}

async function gateway(t, answer) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ url: req.url, headers: req.headers, body: JSON.parse(body) });
      const [status, reply] = answer(seen.length);
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(typeof reply === 'string' ? reply : JSON.stringify(reply));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

function home(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-tiebreaker-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const analyze = ['desktop', 'supervision', 'tiebreaker', 'analyze', '--input', '-', '--provider', 'tovrel',
  '--project', 'proj', '--workload', 'work', '--confirm-remote', '--json'];
const packet = '{"marker_id":"m-1","stage":"take_over","small_output":"It is"}';
const sha = crypto.createHash('sha256').update(packet).digest('hex');

test('analysis asks the gateway once per evidence, caches privately and records feedback', async (t) => {
  const gw = await gateway(t, (n) => [200, { model: `glm-5.2-served-${n}`, choices: [{ message: { content: `advice ${n}` } }], usage: { total_tokens: 9 } }]);
  const env = { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY, TARNQUIVER_GATEWAY_URL: `${gw.url}/` };

  const first = await run(analyze, env, packet);
  assert.equal(first.status, 0, first.stderr);
  assert.deepEqual(JSON.parse(first.stdout), {
    evidence_sha256: sha, model: 'glm-5.2', served_model: 'glm-5.2-served-1', advice: 'advice 1', cached: false, usage: { total_tokens: 9 },
  });
  assert.equal(gw.seen.length, 1);
  const sent = gw.seen[0];
  assert.equal(sent.url, '/v1/chat/completions');
  assert.equal(sent.headers.authorization, `Bearer ${KEY}`);
  assert.equal(sent.body.model, 'glm-5.2');
  assert.deepEqual(sent.body.metadata, { provider: 'tovrel', project: 'proj', workload: 'work' });
  assert.equal(sent.headers['x-tarnquiver-workload'], 'work');
  assert.deepEqual(JSON.parse(sent.body.messages[1].content), JSON.parse(packet));

  const entry = path.join(env.HOME, '.tarnquiver', 'supervision', `${sha}.json`);
  assert.equal(fs.statSync(entry).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(entry)).mode & 0o777, 0o700);

  const again = await run(analyze, env, packet);
  assert.equal(JSON.parse(again.stdout).cached, true);
  assert.equal(gw.seen.length, 1);
  const forced = await run([...analyze, '--force'], env, packet);
  assert.equal(JSON.parse(forced.stdout).advice, 'advice 2');
  assert.equal(gw.seen.length, 2);

  const fb = await run(['desktop', 'supervision', 'tiebreaker', 'feedback', '--evidence-sha256', sha, '--model', 'glm-5.2', '--helpful', 'no', '--json'], env);
  assert.equal(fb.status, 0, fb.stderr);
  assert.deepEqual(JSON.parse(fb.stdout), { evidence_sha256: sha, model: 'glm-5.2', helpful: false, recorded: true });
  assert.equal(JSON.parse(fs.readFileSync(entry, 'utf8')).feedback.helpful, false);
});

test('faults are one line on standard error, never holding the key', async (t) => {
  const gw = await gateway(t, () => [500, `upstream refused key ${KEY}`]);
  const signedOut = { ...process.env, HOME: home(t) };
  delete signedOut.TARNQUIVER_API_KEY;
  delete signedOut.TARNQUIVER_GATEWAY_URL;
  const out = await run(analyze, signedOut, packet);
  assert.equal(out.status, 1);
  assert.equal(out.stderr, 'tarnquiver: not signed in\n');

  const env = { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY, TARNQUIVER_GATEWAY_URL: gw.url };
  const refused = await run(analyze, env, packet);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /HTTP 500/);
  assert.ok(!refused.stderr.includes(KEY));
  assert.ok(!fs.existsSync(path.join(env.HOME, '.tarnquiver', 'supervision', `${sha}.json`)));

  for (const [args, input, message] of [
    [analyze, 'not json', /evidence packet is not valid JSON/],
    [analyze.filter((a) => a !== '--confirm-remote'), packet, /--confirm-remote/],
    [['desktop', 'supervision', 'tiebreaker', 'feedback', '--evidence-sha256', 'abc', '--model', 'm', '--helpful', 'yes'], '', /64 hexadecimal/],
    // A value that looks like an option is still the value of the option before it.
    [['desktop', 'supervision', 'tiebreaker', 'feedback', '--evidence-sha256', '--json', '--model', 'm', '--helpful', 'yes'], '', /--evidence-sha256 must be 64 hexadecimal/],
    [['desktop', 'supervision', 'tiebreaker', 'feedback', '--evidence-sha256', 'a'.repeat(64), '--model', '--force', '--helpful', 'yes'], '', /no remote review is cached/],
  ]) {
    const faulted = await run(args, env, input);
    assert.equal(faulted.status, 1);
    assert.match(faulted.stderr, message);
  }
});

// A gateway that echoes the key in a form of its own has it masked all the same, whole.
test('a fault that echoes the key in any form shows none of it', async (t) => {
  let echo = '';
  const gw = await gateway(t, () => [500, `upstream refused key ${echo} today`]);
  const env = { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: DASHED_KEY, TARNQUIVER_GATEWAY_URL: gw.url };
  for (const e of keyEchoes(DASHED_KEY)) {
    echo = e.text;
    const out = await run(analyze, env, packet);
    assert.equal(out.status, 1, e.form);
    assert.match(out.stderr, /upstream refused key \[redacted\] today/, e.form);
    assert.ok(!out.stderr.includes(e.text), `${e.form}: ${out.stderr}`);
  }
});

// The key goes to the gateway only over https or to this machine: a stand-in on this machine's
// own LAN address is never reached over plain http, however the address is spelled, a redirect
// is not followed, and a loopback spelling reaches the gateway on loopback.
test('the review is sent only where the address rule admits', async (t) => {
  const lan = await lanListener(t);
  if (!lan) return;
  for (const address of [`http://${lan.address}:${lan.port}`, `HTTP://${lan.address}:${lan.port}//`,
    `http:\\\\${lan.address}:${lan.port}`, `http://${lan.address}:${lan.port}\\@127.0.0.1:9`]) {
    const out = await run(analyze, { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY, TARNQUIVER_GATEWAY_URL: address }, packet);
    assert.equal(out.status, 1, address);
    assert.match(out.stderr, /^tarnquiver: the gateway address must use https .*change TARNQUIVER_GATEWAY_URL/, address);
  }
  assert.equal(lan.connections, 0);

  const target = await gateway(t, () => [200, { model: 'glm-5.2', choices: [{ message: { content: 'advice' } }] }]);
  const redirect = http.createServer((req, res) => {
    res.writeHead(307, { location: `${target.url}/v1/chat/completions` });
    res.end();
  });
  await new Promise((resolve) => redirect.listen(0, '127.0.0.1', resolve));
  t.after(() => redirect.close());
  const moved = await run(analyze, { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY,
    TARNQUIVER_GATEWAY_URL: `http://LOCALHOST:${redirect.address().port}` }, packet);
  assert.equal(moved.status, 1);
  assert.equal(target.seen.length, 0);
  const served = await run(analyze, { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY,
    TARNQUIVER_GATEWAY_URL: target.url.replace('http://127.0.0.1', 'Http://127.1') }, packet);
  assert.equal(served.status, 0, served.stderr);
  assert.equal(target.seen.length, 1);
});

test('arguments are read by position, so a value may equal an action word', async (t) => {
  const gw = await gateway(t, () => [200, { model: 'glm-5.2', choices: [{ message: { content: 'ok' } }] }]);
  const env = { ...process.env, HOME: home(t), TARNQUIVER_API_KEY: KEY, TARNQUIVER_GATEWAY_URL: gw.url };
  const named = ['desktop', 'supervision', 'tiebreaker', 'analyze', '--input', '-', '--provider', 'feedback',
    '--project', 'analyze', '--workload', 'analyze', '--confirm-remote', '--json'];
  const out = await run(named, env, packet);
  assert.equal(out.status, 0, out.stderr);
  assert.deepEqual(gw.seen[0].body.metadata, { provider: 'feedback', project: 'analyze', workload: 'analyze' });

  // A project or workload that begins with "-" is that option's value, never a flag of its own:
  // "--force" as the project neither forces a second request nor stops the cached answer.
  const dashed = ['desktop', 'supervision', 'tiebreaker', 'analyze', '--input', '-', '--provider', 'tovrel',
    '--project', '--force', '--workload', '-x', '--confirm-remote', '--json'];
  const other = '{"marker_id":"m-2","stage":"nudge","small_output":"Maybe"}';
  for (let i = 0; i < 2; i += 1) {
    const again = await run(dashed, env, other);
    assert.equal(again.status, 0, again.stderr);
  }
  assert.equal(gw.seen.length, 2);
  assert.deepEqual(gw.seen[1].body.metadata, { provider: 'tovrel', project: '--force', workload: '-x' });

  // The action is the first argument only.
  const late = await run(['desktop', 'supervision', 'tiebreaker', '--input', '-', 'analyze'], env, packet);
  assert.equal(late.status, 1);
  assert.match(late.stderr, /unknown command/);
});
