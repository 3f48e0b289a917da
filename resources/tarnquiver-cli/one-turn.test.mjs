// The conversation runtime's one-turn requests and the answers a provider may give instead of an
// event stream, against a small in-test provider that records what it is sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Runtime } = require('./bundle/runtime/conversation-runtime.js');

async function startRuntime(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-one-turn-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const token = crypto.randomBytes(32).toString('hex');
  fs.writeFileSync(path.join(dir, 'token'), `${token}\n`);
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ allow_remote: false }));
  const runtime = new Runtime(dir);
  const baseUrl = await runtime.listen(0);
  t.after(() => runtime.close());
  return { baseUrl, token };
}

// Answers each request with `answer(body)`: {type, text}; keeps every request body.
async function startProvider(t, answer) {
  const bodies = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      bodies.push(body);
      const { type, text } = answer(body);
      res.writeHead(200, { 'content-type': type });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  return { url: `http://127.0.0.1:${server.address().port}/v1`, bodies };
}

const streamed = (text) => ({
  type: 'text/event-stream',
  text: `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text } }] })}\n\ndata: [DONE]\n\n`,
});

async function run(rt, provider, messages, extra = {}) {
  const request = {
    run_id: `desktop-${crypto.randomBytes(16).toString('hex')}`, session_id: 'bench-session', base_url: provider.url,
    model: 'm', provider_kind: 'openai-compatible', max_tool_rounds: 0, messages, ...extra,
  };
  const response = await fetch(`${rt.baseUrl}/v1/runs`, {
    method: 'POST', headers: { authorization: `Bearer ${rt.token}`, 'content-type': 'application/json' },
    body: JSON.stringify(request),
  });
  assert.equal(response.status, 200);
  return (await response.text()).split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

const turn = (text) => [{ role: 'system', content: 'be brief' }, { role: 'user', content: text }];
const roles = (body) => body.messages.map((m) => `${m.role}:${m.content}`);

test('a request that holds its whole transcript neither uses nor keeps the session memory', async (t) => {
  const rt = await startRuntime(t);
  const provider = await startProvider(t, (body) => streamed(`seen ${body.messages.length}`));
  await run(rt, provider, turn('conversation turn'));
  for (const text of ['row one', 'row two']) await run(rt, provider, turn(text), { whole_transcript: true });
  await run(rt, provider, turn('conversation again'));
  assert.deepEqual(provider.bodies.map(roles), [
    ['system:be brief', 'user:conversation turn'],
    ['system:be brief', 'user:row one'],
    ['system:be brief', 'user:row two'],
    // The conversation goes on from its own turn only: the rows left nothing in its memory.
    ['system:be brief', 'user:conversation turn', 'assistant:seen 2', 'user:conversation again'],
  ]);
});

test('a whole JSON completion is the answer; a body that is neither is an error that says what came back', async (t) => {
  const rt = await startRuntime(t);
  const completion = {
    id: 'c', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: 'Paris.' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 21, completion_tokens: 2, total_tokens: 23 },
  };
  const cases = [
    { answer: { type: 'application/json', text: JSON.stringify(completion) }, text: 'Paris.', usage: [21, 2, 'provider'] },
    { answer: { type: 'text/html', text: '<html>bad gateway</html>' },
      error: 'provider answered text/html with neither an event stream nor a chat completion: <html>bad gateway</html>' },
    { answer: { type: 'application/json', text: '{"truncated": ' },
      error: 'provider answered application/json with neither an event stream nor a chat completion: {"truncated":' },
    { answer: { type: 'application/json', text: '' },
      error: 'provider answered application/json with neither an event stream nor a chat completion: (empty body)' },
  ];
  for (const c of cases) {
    const provider = await startProvider(t, () => c.answer);
    const trace = await run(rt, provider, turn('Capital of France?'), { whole_transcript: true });
    const last = trace.at(-1);
    if (c.error) {
      assert.equal(last.event, 'error');
      assert.equal(last.data.code, 'provider_response_invalid');
      assert.equal(last.data.message, c.error);
      continue;
    }
    assert.deepEqual([last.event, last.data.text], ['message', c.text]);
    assert.deepEqual(trace.filter((e) => e.event === 'delta').map((e) => e.data.text), [c.text]);
    const usage = trace.find((e) => e.event === 'usage').data;
    assert.deepEqual([usage.input_tokens, usage.output_tokens, usage.source], c.usage);
  }
});
