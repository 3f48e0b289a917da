// The conversation runtime against scripted model providers and a scripted tool executor, and
// its control through the command-line tool, as the desktop drives both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const fakes = path.join(here, '..', '..', 'tests', 'fakes');
const require = createRequire(import.meta.url);
const { Runtime, EVENT_SCHEMA } = require('./bundle/runtime/conversation-runtime.js');
const cli = path.join(here, 'bundle', 'tarnquiver.js');
const { lanListener } = require('./test-support/lan-listener.js');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-runtime-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a stand-in from tests/fakes and resolves to its base URL once it prints its port.
function startFake(t, script, args) {
  const child = spawn(process.execPath, [path.join(fakes, script), ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve(`http://127.0.0.1:${JSON.parse(out.slice(0, nl)).port}`);
    });
    child.once('exit', () => reject(new Error(`${script} exited before listening`)));
  });
}

async function startRuntime(t, { allowRemote = false, toolToken = 'b'.repeat(64) } = {}) {
  const dir = tempDir(t);
  const token = crypto.randomBytes(32).toString('hex');
  fs.writeFileSync(path.join(dir, 'token'), `${token}\n`);
  // Adopted without an address: any loopback tool executor.
  fs.mkdirSync(path.join(dir, 'desktops', 'any'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'desktops', 'any', 'tool-token'), `${toolToken}\n`);
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ allow_remote: allowRemote }));
  const runtime = new Runtime(dir);
  const baseUrl = await runtime.listen(0);
  t.after(() => runtime.close());
  return { runtime, baseUrl, token, toolToken };
}

async function postRun(rt, request, token = rt.token) {
  const response = await fetch(`${rt.baseUrl}/v1/runs`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify(request),
  });
  return response;
}

async function envelopesOf(response) {
  const text = await response.text();
  return text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
}

// The rules of a trace the desktop checks before it keeps it.
function assertValidTrace(trace, request) {
  assert.ok(trace.length > 0);
  const pending = new Map();
  const interventions = new Set();
  const interrupted = new Set();
  trace.forEach((e, i) => {
    assert.equal(e.schema_version, EVENT_SCHEMA);
    assert.equal(e.sequence, i);
    assert.equal(e.event_id, `${request.run_id}:${i}`);
    assert.equal(e.run_id, request.run_id);
    assert.equal(e.session_id, request.session_id);
    assert.equal(e.runtime_id, trace[0].runtime_id);
    assert.deepEqual(Object.keys(e), ['schema_version', 'event_id', 'run_id', 'session_id', 'runtime_id', 'sequence', 'emitted_at', 'event', 'data']);
    if (e.event === 'tool_call') pending.set(e.data.call_id, e.data.name);
    if (e.event === 'tool_result') {
      assert.equal(pending.get(e.data.call_id), e.data.name);
      pending.delete(e.data.call_id);
    }
    if (e.event === 'usage') assert.ok(e.data.total_tokens >= e.data.input_tokens + e.data.output_tokens);
    if (e.event === 'supervisor_verdict') {
      assert.ok(['policy', 'model'].includes(e.data.source));
      assert.ok(e.data.supervisor_model);
      if (['interrupt', 'nudge'].includes(e.data.verdict)) {
        assert.ok(e.data.reason && e.data.marker_id, 'an intervention has a reason and a marker');
        interventions.add(e.data.marker_id);
      }
      if (e.data.failure_kind === 'unavailable') {
        assert.equal(e.data.verdict, 'continue');
        assert.ok(e.data.error && ['local', 'remote'].includes(e.data.handoff_target));
      }
    }
    if (e.event === 'student_interruption') {
      assert.ok(interventions.has(e.data.marker_id) && e.data.reason);
      interrupted.add(e.data.marker_id);
    }
    if (e.event === 'teacher_continuation') assert.ok(interrupted.has(e.data.marker_id) && e.data.teacher_model);
    if (e.event === 'compaction_boundary') {
      const c = e.data;
      assert.ok(c.source_message_count >= c.retained_message_count && c.estimated_tokens_before >= c.estimated_tokens_after);
      assert.match(c.summary_sha256, /^[0-9a-f]{64}$/);
    }
  });
  assert.equal(pending.size, 0);
}

function baseRequest(providerUrl, toolUrl, extra = {}) {
  return {
    run_id: `desktop-${crypto.randomBytes(16).toString('hex')}`,
    session_id: 'session-1',
    base_url: `${providerUrl}/v1`,
    model: 'scripted-model',
    provider_kind: 'openai-compatible',
    role: 'primary',
    emit_input: true,
    initial_sequence: 0,
    allow_remote: false,
    max_output_tokens: 256,
    max_tool_rounds: 4,
    messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'How warm are the slots?' }],
    tools: [{ name: 'status', description: 'Read status.', input_schema: { type: 'object', properties: {}, additionalProperties: false } }],
    tool_executor_url: `${toolUrl}/api/conversation-runtime/tool?slot_id=2`,
    runtime_backend: 'vesk',
    ...extra,
  };
}

const twoRoundScript = {
  turns: [
    { text: 'Let me look.', tool_calls: [{ id: 'call_1', name: 'status', arguments: ['{"ver', 'bose":true}'] }], usage: { input: 20, output: 7 } },
    { reasoning: ['thinking'], text: ['Two slots ', 'are warm.'], usage: { input: 40, output: 5, cached: 4 } },
  ],
};

async function toolExecutor(t, answer = { ok: true, result: { slots: [{ id: 1 }, { id: 2 }] } }) {
  return startFake(t, 'http_service.mjs', ['--routes-json', JSON.stringify({ routes: [
    { path: '/api/conversation-runtime/tool', method: 'POST', json: answer },
  ] })]);
}

for (const dialect of ['openai', 'anthropic']) {
  test(`a two-round tool conversation through the ${dialect} provider streams a valid trace`, async (t) => {
    const key = 'sk-ant-scripted-key-123456';
    const script = dialect === 'anthropic' ? { ...twoRoundScript, require_key: key } : twoRoundScript;
    const provider = await startFake(t, `provider_${dialect}.mjs`, ['--script-json', JSON.stringify(script)]);
    const tools = await toolExecutor(t);
    const rt = await startRuntime(t);
    const request = dialect === 'anthropic'
      ? baseRequest(provider, tools, { base_url: provider, provider_kind: 'anthropic', provider_api_key: key, allow_remote: true })
      : baseRequest(provider, tools);
    const response = await postRun(rt, request);
    assert.equal(response.status, 200);
    const trace = await envelopesOf(response);
    assertValidTrace(trace, request);

    const kinds = trace.map((e) => e.event);
    assert.deepEqual(kinds, ['message', 'message', 'delta', 'usage', 'tool_call', 'tool_result',
      'reasoning_delta', 'delta', 'delta', 'usage', 'message']);
    const call = trace.find((e) => e.event === 'tool_call').data;
    assert.deepEqual(call, { call_id: 'call_1', name: 'status', raw_arguments: '{"verbose":true}', parsed_arguments: { verbose: true }, parse_error: null });
    const result = trace.find((e) => e.event === 'tool_result').data;
    assert.deepEqual(result, { call_id: 'call_1', name: 'status', ok: true, result: { slots: [{ id: 1 }, { id: 2 }] } });
    assert.equal(trace.at(-1).data.text, 'Two slots are warm.');
    assert.deepEqual(trace[3].data, { role: 'primary', model: 'scripted-model', input_tokens: 20, output_tokens: 7,
      reasoning_tokens: 0, cached_input_tokens: 0, total_tokens: 27, source: 'provider', complete: true });

    // The tool executor got the call with the adopted tool token, the slot query kept.
    const executed = await (await fetch(`${tools}/__requests`)).json();
    assert.equal(executed.length, 1);
    assert.equal(executed[0].headers.authorization, `Bearer ${rt.toolToken}`);
    assert.equal(executed[0].query.slot_id[0], '2');
    assert.deepEqual(JSON.parse(executed[0].body), { run_id: request.run_id, session_id: 'session-1', tool_call_id: 'call_1', name: 'status', arguments: { verbose: true } });

    // The second provider call carries the tool's result back to the model.
    const calls = (await (await fetch(`${provider}/__requests`)).json()).filter((r) => r.method === 'POST');
    assert.equal(calls.length, 2);
    // The first answer came whole, so its connection served the second round.
    assert.equal(calls[1].client_port, calls[0].client_port);
    if (dialect === 'openai') {
      assert.equal(calls[0].body.tools[0].function.name, 'status');
      const [assistant, toolMessage] = calls[1].body.messages.slice(-2);
      assert.equal(assistant.tool_calls[0].id, 'call_1');
      assert.deepEqual(toolMessage, { role: 'tool', tool_call_id: 'call_1', content: '{"slots":[{"id":1},{"id":2}]}' });
      assert.equal(calls[0].headers.authorization, undefined);
    } else {
      assert.equal(calls[0].body.system, 'be brief');
      assert.equal(calls[0].headers['x-api-key'], key);
      const last = calls[1].body.messages.at(-1);
      assert.equal(last.content[0].type, 'tool_result');
      assert.equal(last.content[0].tool_use_id, 'call_1');
    }
  });
}

test('a cancelled run ends its stream with a cancellation', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: ['thinking...'], stall_after_ms: 60000 }] })]);
  const rt = await startRuntime(t);
  const request = baseRequest(provider, provider, { emit_input: false });
  const response = await postRun(rt, request);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  while (!text.includes('"delta"')) text += decoder.decode((await reader.read()).value);
  const cancel = await fetch(`${rt.baseUrl}/v1/runs/${encodeURIComponent(request.run_id)}`, {
    method: 'DELETE', headers: { authorization: `Bearer ${rt.token}` },
  });
  assert.equal(cancel.status, 202);
  for (let step = await reader.read(); !step.done; step = await reader.read()) text += decoder.decode(step.value);
  const trace = text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  assertValidTrace(trace, request);
  assert.deepEqual(trace.at(-1).data, { stage: 'provider', reason: 'cancellation requested' });
  const again = await fetch(`${rt.baseUrl}/v1/runs/${request.run_id}`, { method: 'DELETE', headers: { authorization: `Bearer ${rt.token}` } });
  assert.equal(again.status, 404);
});

test('the silence limit ends a provider that falls silent, not one whose answer merely runs long', async (t) => {
  const { postJson, sseEvents } = require('./bundle/runtime/provider-turn.js');
  const limitMs = 400;
  for (const { turn, text, code } of [
    // Pieces 150 ms apart, over a second in all: never silent for as long as the limit.
    { turn: { text: ['a', 'b', 'c', 'd', 'e', 'f'], piece_delay_ms: 150 }, text: 'abcdef' },
    { turn: { text: ['a'], stall_after_ms: 5000 }, code: 'provider_timeout' },
    // No answer at all: the limit covers the wait for the head too.
    { turn: { text: ['a'], head_delay_ms: 5000 }, code: 'provider_unreachable' },
  ]) {
    const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [turn] })]);
    const signal = new AbortController().signal;
    let got = '';
    const started = Date.now();
    const read = (async () => {
      const response = await postJson(`${provider}/v1/chat/completions`, {}, { model: 'm', messages: [], stream: true },
        signal, 'provider', (x) => x, limitMs);
      for await (const sse of sseEvents(response, signal, limitMs)) {
        if (sse.data === '[DONE]') break;
        const delta = JSON.parse(sse.data).choices?.[0]?.delta;
        got += (delta && delta.content) || '';
      }
    })();
    if (code) {
      await assert.rejects(read, (err) => err.code === code);
      assert.ok(Date.now() - started < 3000, `${code} came only after ${Date.now() - started} ms`);
    } else {
      await read;
      assert.equal(got, text);
    }
  }
});

test('a provider stream reads the same events however its bytes are split, and a line past 4 MiB ends it', async () => {
  const { Readable } = await import('node:stream');
  const { sseEvents } = require('./bundle/runtime/provider-turn.js');
  const read = async (chunks) => {
    const out = [];
    for await (const e of sseEvents(Readable.from(chunks), new AbortController().signal, 5000)) out.push(e);
    return out;
  };
  // Blank lines between events, CRLF endings, an event name, a data line in two parts, a
  // character of several bytes, and a last data line with no line feed.
  const text = Buffer.from('data: one\n\nevent: delta\r\ndata: t\u00e9\u{1F30A}\r\ndata: two\r\n\r\n: note\n\ndata: last');
  const whole = await read([text]);
  assert.deepEqual(whole, [{ event: null, data: 'one' }, { event: 'delta', data: 't\u00e9\u{1F30A}\ntwo' }, { event: null, data: 'last' }]);
  for (let cut = 1; cut < text.length; cut++) {
    assert.deepEqual(await read([text.subarray(0, cut), text.subarray(cut)]), whole, `cut at ${cut}`);
  }
  assert.deepEqual(await read([...text].map((b) => Buffer.from([b]))), whole);

  // A long line in 1 MiB pieces is whole below the limit and refused past it, as it comes.
  const mib = Buffer.alloc(1024 * 1024, 'x');
  const long = await read([Buffer.from('data: '), mib, mib, mib, Buffer.from('\n\n')]);
  assert.equal(long[0].data.length, 3 * mib.length);
  let pieces = 0;
  const endless = (function* () {
    yield Buffer.from('data: ');
    for (;;) {
      pieces += 1;
      yield mib;
    }
  })();
  await assert.rejects(read(endless), (err) => err.code === 'provider_stream_invalid' && /a line longer than 4 MiB/.test(err.message));
  assert.equal(pieces, 4);
  const lines = Array.from({ length: 5 }, () => Buffer.concat([Buffer.from('data: '), mib, Buffer.from('\n')]));
  await assert.rejects(read(lines), (err) => /an event longer than 4 MiB/.test(err.message));
});

test('a request its provider took is never sent again; one it cannot have taken goes once more, and a line without end does not flood the turn', async (t) => {
  const rt = await startRuntime(t);
  const posts = async (provider) => (await (await fetch(`${provider}/__requests`)).json()).filter((r) => r.method === 'POST');
  const turn = async (provider, content = 'hello') => {
    const request = baseRequest(provider, provider, { tools: [], messages: [{ role: 'user', content }] });
    const trace = await envelopesOf(await postRun(rt, request));
    assertValidTrace(trace, request);
    return trace.at(-1);
  };

  // The second request is read whole on the kept connection, worked on, and its connection
  // closed without an answer: the model ran, so the turn fails rather than run it again.
  const worked = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({
    close_kept_after_ms: 300, turns: [{ text: 'one' }, { text: 'two' }],
  })]);
  assert.equal((await turn(worked)).data.text, 'one');
  const failed = await turn(worked);
  const closed = 'provider request failed: the model server closed the connection without answering; the request was not '
    + 'sent again because it may have been received';
  assert.deepEqual([failed.event, failed.data.code, failed.data.message], ['error', 'provider_unreachable', closed]);
  assert.deepEqual((await posts(worked)).map((c) => Boolean(c.closed)), [false, true]);

  // The kept connection is closed once the request's head has come, while its body is still
  // being written: the provider cannot have taken it, and it goes once more on a new connection.
  const { postJson } = require('./bundle/runtime/provider-turn.js');
  const kept = new WeakSet();
  const asked = [];
  // A large request that comes on a connection which has carried one is cut off once its head has
  // come; everything else is answered.
  const dropping = http.createServer((req, res) => {
    const drop = kept.has(req.socket) && Number(req.headers['content-length']) > 1024 * 1024;
    kept.add(req.socket);
    asked.push({ port: req.socket.remotePort, dropped: drop });
    if (drop) {
      req.socket.destroy();
      return;
    }
    req.resume();
    req.on('end', () => res.end('taken'));
  });
  await new Promise((resolve) => dropping.listen(0, '127.0.0.1', resolve));
  t.after(() => dropping.close());
  const url = `http://127.0.0.1:${dropping.address().port}/v1/chat/completions`;
  const post = async (body) => {
    const answer = await postJson(url, {}, body, new AbortController().signal, 'provider', (text) => text);
    let text = '';
    for await (const chunk of answer) text += chunk;
    return text;
  };
  const large = { large: 'x'.repeat(24 * 1024 * 1024) };
  // A loaded machine may let the kept connection idle out between the two; then they go again.
  let dropped = -1;
  for (let attempt = 0; attempt < 3 && dropped < 0; attempt++) {
    assert.equal(await post({ small: true }), 'taken');
    assert.equal(await post(large), 'taken');
    dropped = asked.findIndex((a) => a.dropped);
  }
  assert.ok(dropped > 0, 'the large request never went out on a kept connection');
  assert.equal(asked.length, dropped + 2);
  assert.equal(asked[dropped].port, asked[dropped - 1].port);
  assert.notEqual(asked[dropped + 1].port, asked[dropped].port);

  // On a connection of its own, a request read whole and then reset, or closed, without a byte of
  // answer goes once and fails in the same words.
  for (const end of ['reset', 'close']) {
    let taken = 0;
    const leaving = http.createServer((req) => {
      req.resume();
      req.on('end', () => {
        taken += 1;
        if (end === 'reset') req.socket.resetAndDestroy();
        else req.socket.destroy();
      });
    });
    await new Promise((resolve) => leaving.listen(0, '127.0.0.1', resolve));
    t.after(() => leaving.close());
    await assert.rejects(postJson(`http://127.0.0.1:${leaving.address().port}/v1/chat/completions`, {}, { small: true },
      new AbortController().signal, 'provider', (text) => text), (err) => err.message === closed, end);
    assert.equal(taken, 1, end);
  }

  const flood = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ unbroken_mib: 256 }] })]);
  const request = baseRequest(flood, flood, { tools: [] });
  const started = Date.now();
  const trace = await envelopesOf(await postRun(rt, request));
  assertValidTrace(trace, request);
  assert.equal(trace.at(-1).event, 'error');
  assert.equal(trace.at(-1).data.code, 'provider_stream_invalid');
  assert.match(trace.at(-1).data.message, /a line longer than 4 MiB/);
  assert.ok(Date.now() - started < 5000, `the flood ended only after ${Date.now() - started} ms`);
});

test('provider failures end the run with an error that carries no key', async (t) => {
  const key = 'sk-secret-provider-key-999';
  const cases = [
    { turn: { status: 500, body: `upstream broke for ${key}` }, code: 'provider_http_error', message: /provider returned 500: upstream broke for \[redacted\]/ },
    // Encoded, and where the message is cut: masked first, so no part of it shows.
    { turn: { status: 500, body: `upstream broke for ${[...key].map((c) => `%25${c.charCodeAt(0).toString(16)}`).join('')}` }, code: 'provider_http_error', message: /upstream broke for \[redacted\]$/ },
    { turn: { status: 401, body: `bad Basic ${Buffer.from(`me:${key}`).toString('base64')}` }, code: 'provider_http_error', message: /bad Basic \[redacted\]$/ },
    { turn: { status: 500, body: `${'x'.repeat(1990)}${key} tail` }, code: 'provider_http_error', message: /x\[redacted\]/ },
    // Wrapped by the JSON escape \n, cut by it, dumped, or its end alone: one mark for the whole echo.
    ...[
      Buffer.from(`me:${key}`).toString('base64').match(/.{1,20}/g).join('\\n'),
      `${key.slice(0, 15)}\\n${key.slice(15)}`,
      Buffer.from(key).toString('hex').match(/../g).join(' '),
      Buffer.from(key).toString('hex').toUpperCase().match(/../g).join(':'),
      key.slice(-15),
    ].map((echo) => ({ turn: { status: 500, body: `upstream broke for ${echo}` }, code: 'provider_http_error', message: /upstream broke for \[redacted\]$/ })),
    { turn: { text: 'par', stream_error: 'overloaded' }, code: 'provider_error', message: /overloaded/ },
    { turn: { text: 'par', drop: true }, code: 'provider_stream_interrupted', message: /^provider stream broke off: / },
  ];
  for (const c of cases) {
    const provider = await startFake(t, 'provider_anthropic.mjs', ['--script-json', JSON.stringify({ turns: [c.turn] })]);
    const rt = await startRuntime(t);
    const request = baseRequest(provider, provider, { base_url: provider, provider_kind: 'anthropic', provider_api_key: key, allow_remote: true, emit_input: false });
    const trace = await envelopesOf(await postRun(rt, request));
    assertValidTrace(trace, request);
    const last = trace.at(-1);
    assert.equal(last.event, 'error');
    assert.equal(last.data.code, c.code);
    assert.equal(last.data.recoverable, false);
    assert.match(last.data.message, c.message);
    assert.ok(!JSON.stringify(trace).includes(key));
    assert.ok(!JSON.stringify(trace).includes('sk-secret-pro'));
    assert.ok(!JSON.stringify(trace).includes('ider-key-999'));
  }
});

test('tools outside the request, bad arguments and failing executors answer as failed tool results', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [
    { tool_calls: [{ id: 'a', name: 'delete_everything', arguments: '{}' }, { id: 'b', name: 'status', arguments: '{oops' }, { id: 'c', name: 'status', arguments: '{}' }] },
    { text: 'ok' },
  ] })]);
  const tools = await toolExecutor(t, { ok: false, error: 'status is unavailable' });
  const rt = await startRuntime(t);
  const request = baseRequest(provider, tools, { emit_input: false });
  const trace = await envelopesOf(await postRun(rt, request));
  assertValidTrace(trace, request);
  const results = trace.filter((e) => e.event === 'tool_result').map((e) => [e.data.call_id, e.data.ok, e.data.result]);
  assert.deepEqual(results.map((r) => r.slice(0, 2)), [['a', false], ['b', false], ['c', false]]);
  assert.match(results[0][2], /not offered/);
  assert.match(results[1][2], /not valid JSON/);
  assert.equal(results[2][2], 'status is unavailable');
  assert.equal(trace.find((e) => e.data.call_id === 'b').data.parsed_arguments, null);
  // No usage came from the provider: the counts are estimated and marked incomplete.
  assert.equal(trace.find((e) => e.event === 'usage').data.source, 'estimated');
});

test('the tool rounds are bounded: after the last round the model is offered no tools', async (t) => {
  const loop = { tool_calls: [{ id: 'x', name: 'status', arguments: '{}' }] };
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [loop] })]);
  const tools = await toolExecutor(t);
  const rt = await startRuntime(t);
  const request = baseRequest(provider, tools, { emit_input: false, max_tool_rounds: 2 });
  const trace = await envelopesOf(await postRun(rt, request));
  // Call ids repeat across rounds; each is answered before the next.
  assertValidTrace(trace, request);
  assert.equal(trace.filter((e) => e.event === 'tool_call').length, 2);
  const calls = (await (await fetch(`${provider}/__requests`)).json()).filter((r) => r.method === 'POST');
  assert.equal(calls.length, 3);
  assert.equal(calls[2].body.tools, undefined);
  assert.equal(trace.find((e) => e.event === 'error').data.code, 'tool_rounds_exhausted');
});

test('requests that cannot run are refused before a stream starts', async (t) => {
  const rt = await startRuntime(t);
  const ok = baseRequest('http://127.0.0.1:9', 'http://127.0.0.1:9');
  const cases = [
    [{ ...ok, run_id: '' }, 400, /run_id/],
    [{ ...ok, provider_kind: 'grpc' }, 400, /unknown provider_kind/],
    [{ ...ok, base_url: 'https://api.example.com/v1' }, 400, /remote provider https:\/\/api.example.com is not allowed/],
    [{ ...ok, base_url: 'https://api.example.com/v1', allow_remote: true }, 400, /not allowed/],
    [{ ...ok, supervision: { student: { base_url: 'http://127.0.0.1:9/v1', model: 's' }, supervisor: { base_url: 'http://127.0.0.1:9/v1', model: 'b' } } }, 400, /supervision needs a teacher/],
    [{ ...ok, supervision: { student: { base_url: 'http://127.0.0.1:9/v1', model: 's' }, supervisor: { base_url: 'https://api.example.com/v1', model: 'b' },
      teacher: { base_url: 'https://api.example.com/v1', model: 'b' } } }, 400, /remote provider https:\/\/api.example.com is not allowed/],
  ];
  for (const [request, status, reason] of cases) {
    const response = await postRun(rt, request);
    assert.equal(response.status, status);
    assert.match(await response.text(), reason);
  }
  const unauthorised = await postRun(rt, ok, 'f'.repeat(64));
  assert.equal(unauthorised.status, 401);
  const health = await fetch(`${rt.baseUrl}/health`);
  assert.equal(health.status, 401);
});

// A remote provider is sent a key (the signed-in one, or the Anthropic key of the request): the
// runtime refuses a run, or a supervised part, whose provider is plain http on another host, and
// the provider call itself refuses to connect there with a key. The stand-in on this machine's
// own LAN address is never reached.
test('a key goes to a remote provider only where the address rule admits', async (t) => {
  const lan = await lanListener(t);
  if (!lan) return;
  const rt = await startRuntime(t, { allowRemote: true });
  fs.writeFileSync(path.join(rt.runtime.paths.dir, 'api-key'), 'tqk-live-0123456789abcdef\n');
  const far = `http://${lan.address}:${lan.port}`;
  const ok = baseRequest('http://127.0.0.1:9', 'http://127.0.0.1:9', { allow_remote: true });
  const local = { base_url: 'http://127.0.0.1:9/v1', model: 's' };
  for (const request of [
    { ...ok, base_url: `${far}/v1` },
    { ...ok, base_url: `HTTP://${lan.address}:${lan.port}//v1` },
    { ...ok, base_url: `http://${lan.address}:${lan.port}\\@127.0.0.1:9/v1` },
    { ...ok, base_url: far, provider_kind: 'anthropic', provider_api_key: 'sk-ant-0123456789' },
    { ...ok, supervision: { student: local, supervisor: local, teacher: { base_url: `${far}/v1`, model: 'b' } } },
  ]) {
    const response = await postRun(rt, request);
    assert.equal(response.status, 400, request.base_url);
    assert.match(await response.text(), /must use https \(plain http only on a loopback host\); change TARNQUIVER_GATEWAY_URL/);
  }
  const { postJson, RunError } = require('./bundle/runtime/provider-turn.js');
  await assert.rejects(postJson(`${far}/v1/chat/completions`, { authorization: 'Bearer tqk-live-0123456789abcdef' }, {},
    new AbortController().signal, 'provider', (x) => x), (err) => err instanceof RunError && err.code === 'provider_address_refused');
  await assert.rejects(postJson(`${far}/v1/messages`, { 'x-api-key': 'sk-ant-0123456789' }, {},
    new AbortController().signal, 'provider', (x) => x), (err) => err.code === 'provider_address_refused');
  assert.equal(lan.connections, 0);
});

test('image attachments of the input are reported with their digest and size', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'a cat' }] })]);
  const rt = await startRuntime(t);
  const png = Buffer.from('89504e470d0a1a0a0000', 'hex');
  const request = baseRequest(provider, provider, {
    messages: [{ role: 'user', content: [{ type: 'text', text: 'what is it?' }, { type: 'image_url', image_url: { url: `data:image/png;base64,${png.toString('base64')}` } }] }],
  });
  const trace = await envelopesOf(await postRun(rt, request));
  assertValidTrace(trace, request);
  const image = trace.find((e) => e.event === 'image_attachment').data;
  assert.deepEqual(image, { attachment_id: crypto.createHash('sha256').update(png).digest('hex'), filename: 'image-1.png', media_type: 'image/png', byte_count: png.length });
  assert.equal(trace[0].data.text, 'what is it?');
});

function runCli(args, home, env = {}) {
  return spawnSync(process.execPath, [cli, ...args], { env: { ...process.env, HOME: home, ...env }, encoding: 'utf8', timeout: 120000 });
}

// A stand-in that answers whatever bytes it is given (one string, or pieces sent apart) to every
// connection, then closes or not, and keeps what it was asked.
function scriptedServer(t, answer, { close = true } = {}) {
  const asked = [];
  const server = net.createServer((socket) => {
    let text = '';
    socket.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\r\n\r\n')) return;
      asked.push(text);
      // Pieces come apart, so that the reader sees them in separate reads.
      const script = typeof answer === 'function' ? answer(text, `http://127.0.0.1:${server.address().port}`) : answer;
      const pieces = script === null ? [] : [script].flat();
      const next = () => {
        if (pieces.length) {
          socket.write(pieces.shift());
          setTimeout(next, 5);
        } else if (close) {
          socket.end();
        }
      };
      next();
    });
    socket.on('error', () => {});
  });
  t.after(() => server.close());
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, asked })));
}

test('the health probe reads a plain answer and refuses any other', async (t) => {
  const { probe } = require('./bundle/tool/runtime-control.js');
  const { healthProof } = require('./bundle/shared/runtime-state.js');
  const token = 'a'.repeat(64);
  const stateAt = (url) => ({ pid: 4242, runtime_id: 'tarnquiver-runtime-probe', base_url: url });
  // The runtime's answer to the challenge the request carries, proving the token.
  const healthy = (request, url) => JSON.stringify({ ok: true, runtime_version: '0.3.44', pid: 4242, runtime_id: 'tarnquiver-runtime-probe',
    proof: healthProof(token, /^GET \/health\?ask=([0-9a-f]{32}) /.exec(request)[1], 4242, 'tarnquiver-runtime-probe', url) });
  const unproved = 'health check failed: the runtime does not hold the token in its token file';
  const cases = [
    ['a sized answer', (q, u) => `HTTP/1.1 200 OK\r\nContent-Length: ${healthy(q, u).length}\r\n\r\n${healthy(q, u)}`, {}, { ok: true }],
    ['an answer in pieces, its blank line split', (q, u) => ['HTTP/1.0 200 OK\r', '\n\r', '\n', healthy(q, u).slice(0, 5), healthy(q, u).slice(5)], {}, { ok: true }],
    ['an answer to the close', (q, u) => `HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n${healthy(q, u)}`, {}, { ok: true }],
    ['a sized answer on a connection left open', (q, u) => `HTTP/1.1 200 OK\r\nContent-Length: ${healthy(q, u).length}\r\n\r\n${healthy(q, u)}`, { close: false }, { ok: true }],
    ['an answer without the proof', `HTTP/1.0 200 OK\r\n\r\n${JSON.stringify({ ok: true, pid: 4242, runtime_id: 'tarnquiver-runtime-probe' })}`, {}, { answered: true, reason: unproved }],
    ['a refusal', 'HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n', {}, { answered: true, reason: 'health check answered 503' }],
    ['a coded answer', (q, u) => `HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n${healthy(q, u).length.toString(16)}\r\n${healthy(q, u)}\r\n0\r\n\r\n`, {}, { reason: 'health check failed: health answer came chunked' }],
    ['an answer cut short', 'HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{"ok":true', {}, { reason: 'health check failed: health answer was cut short' }],
    ['two lengths', `HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}`, {}, { reason: 'health check failed: health answer has a malformed content-length' }],
    ['an oversize answer', `HTTP/1.0 200 OK\r\n\r\n${'x'.repeat(70 * 1024)}`, {}, { reason: 'health check failed: health answer exceeds 65536 bytes' }],
    ['an oversize length', 'HTTP/1.0 200 OK\r\nContent-Length: 999999\r\n\r\n{}', { close: false }, { reason: 'health check failed: health answer exceeds 65536 bytes' }],
    ['an endless head', `HTTP/1.0 200 OK\r\nX: ${'y'.repeat(20 * 1024)}`, { close: false }, { reason: 'health check failed: health answer head exceeds 16384 bytes' }],
    ['something else', 'SSH-2.0-other\r\n\r\n', {}, { reason: 'health check failed: health answer is not HTTP' }],
    ['a head that never ends', 'HTTP/1.0 200 OK\r\n', {}, { reason: 'health check failed: health answer ended inside its head' }],
    ['silence', null, { close: false }, { reason: 'health check failed: The operation was aborted due to timeout' }],
  ];
  for (const [name, answer, options, expected] of cases) {
    const server = await scriptedServer(t, answer, options);
    const started = Date.now();
    const got = await probe(stateAt(server.url), token, 500);
    if (expected.ok) assert.deepEqual([got.ok, got.health && got.health.runtime_version], [true, '0.3.44'], name);
    else assert.deepEqual(got, { ok: false, ...expected }, name);
    if (name !== 'silence') assert.ok(Date.now() - started < 450, `${name} waited for the limit`);
    assert.match(server.asked[0], /^GET \/health\?ask=[0-9a-f]{32} HTTP\/1\.0\r\n/, name);
    assert.match(server.asked[0], /\r\nAuthorization: Bearer a{64}\r\n/, name);
  }
  // A token file that could end the header line is never sent; a closed port is said as such.
  const server = await scriptedServer(t, 'HTTP/1.0 200 OK\r\n\r\n{}');
  assert.deepEqual(await probe(stateAt(server.url), 'a\r\nX-Injected: 1', 500),
    { ok: false, reason: 'health check failed: the runtime token holds characters a header cannot carry' });
  assert.equal(server.asked.length, 0);
  const closed = await probe(stateAt('http://127.0.0.1:9'), token, 500);
  assert.match(closed.reason, /^health check failed: connect ECONNREFUSED/);
});

test('a runtime behind TLS is trusted through the certificate file the desktop names, and only then', async (t) => {
  const { probe } = require('./bundle/tool/runtime-control.js');
  const { healthProof } = require('./bundle/shared/runtime-state.js');
  const https = require('node:https');
  const cert = path.join(here, 'test-support', 'loopback-tls.crt');
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(path.join(here, 'test-support', 'loopback-tls.key')) },
    (req, res) => res.end(JSON.stringify({ ok: true, runtime_version: '0.3.44', token: req.headers.authorization, pid: 4242,
      runtime_id: 'tarnquiver-runtime-tls', proof: healthProof('a'.repeat(64), new URL(req.url, url).searchParams.get('ask'), 4242,
        'tarnquiver-runtime-tls', url) })));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const url = `https://127.0.0.1:${server.address().port}`;
  const state = { pid: 4242, runtime_id: 'tarnquiver-runtime-tls', base_url: url };
  const before = process.env.TARNQUIVER_EXTRA_CA_CERTS;
  t.after(() => {
    if (before === undefined) delete process.env.TARNQUIVER_EXTRA_CA_CERTS;
    else process.env.TARNQUIVER_EXTRA_CA_CERTS = before;
  });
  const dir = tempDir(t);
  const fifo = path.join(dir, 'certs.fifo');
  spawnSync('mkfifo', [fifo]);
  const link = path.join(dir, 'certs-link.crt');
  fs.symlinkSync(cert, link);
  const huge = path.join(dir, 'huge.crt');
  fs.copyFileSync(cert, huge);
  fs.truncateSync(huge, 16 * 1024 * 1024 + 1);
  const cases = [
    ['no file named', undefined, false],
    ['the runtime\'s certificate named', cert, true],
    ['a file that is not there', path.join(here, 'test-support', 'absent.crt'), false],
    ['a FIFO, which is not waited on', fifo, false],
    ['a directory', dir, false],
    ['a file past 16 MiB, though it holds the certificate', huge, false],
    ['a link to the certificate, followed as node follows it', link, true],
  ];
  for (const [name, file, trusted] of cases) {
    if (file === undefined) delete process.env.TARNQUIVER_EXTRA_CA_CERTS;
    else process.env.TARNQUIVER_EXTRA_CA_CERTS = file;
    const got = await probe(state, 'a'.repeat(64), 2000);
    if (trusted) assert.deepEqual([got.ok, got.health.token], [true, `Bearer ${'a'.repeat(64)}`], name);
    else assert.match(got.reason, /^health check failed: self[- ]signed certificate/, name);
  }
});

test('a status check reads a state file that is no regular file, or is far too large, as absent', (t) => {
  const cases = {
    fifo: (file) => assert.equal(spawnSync('mkfifo', [file]).status, 0),
    directory: (file) => fs.mkdirSync(file),
    oversize: (file) => fs.writeFileSync(file, `{"pid":${process.pid},"pad":"${'x'.repeat(2 * 1024 * 1024)}"}`),
    'link to a fifo': (file) => {
      const fifo = `${file}.fifo`;
      assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
      fs.symlinkSync(fifo, file);
    },
  };
  for (const [name, make] of Object.entries(cases)) {
    const home = tempDir(t);
    const dir = path.join(home, '.tarnquiver', 'runtime', 'conversation');
    fs.mkdirSync(dir, { recursive: true });
    for (const file of ['runtime.json', 'token', 'tool-base-url']) make(path.join(dir, file));
    const out = spawnSync(process.execPath, [cli, 'runtime', 'status', '--json'], { env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 10000 });
    assert.equal(out.error, undefined, name);
    const status = JSON.parse(out.stdout);
    assert.deepEqual([status.running, status.healthy, status.base_url], [false, false, null], name);
  }
});

test('a status check ends its output once answered, then leaves at once, with /dev/null in place of its output', async (t) => {
  const home = tempDir(t);
  // A timer that would hold the tool's loop for 20 s; and, as the tool leaves, a pause and then
  // what descriptor 1 has become.
  const linger = path.join(home, 'linger.cjs');
  fs.writeFileSync(linger, "setTimeout(() => {}, 20000);\n" +
    "process.on('exit', () => { Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1000); " +
    "process.stderr.write(require('node:fs').readlinkSync('/proc/self/fd/1')); });\n");
  const started = Date.now();
  const child = spawn(process.execPath, ['-r', linger, cli, 'runtime', 'status', '--json'], {
    env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { err += chunk; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await new Promise((resolve) => child.stdout.on('end', resolve));
  assert.equal(child.exitCode, null, 'the answer ended before the tool did');
  assert.deepEqual([JSON.parse(out).installed, JSON.parse(out).running], [true, false]);
  assert.equal(await exited, 0);
  assert.ok(Date.now() - started < 10000, 'the tool waited for its loop to drain');
  assert.equal(err, '/dev/null');
});

test('runtime start launches a runtime that adopts the tool token; repair replaces it', async (t) => {
  const home = tempDir(t);
  const stateFile = path.join(home, '.tarnquiver', 'runtime', 'conversation', 'runtime.json');
  t.after(() => {
    try {
      process.kill(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, 'SIGTERM');
    } catch {
      // Not running.
    }
  });
  const before = JSON.parse(runCli(['runtime', 'status', '--json'], home).stdout);
  assert.deepEqual([before.installed, before.running, before.healthy, before.base_url], [true, false, false, null]);

  const toolToken = 'c'.repeat(64);
  // The desktop names its certificate file apart from node's variable, which the runtime gets.
  const cert = path.join(here, 'test-support', 'loopback-tls.crt');
  const started = runCli(['runtime', 'start', '--json'], home, {
    TARNQUIVER_RUNTIME_TOOL_TOKEN: toolToken, TARNQUIVER_RUNTIME_ALLOW_REMOTE: '1', TARNQUIVER_EXTRA_CA_CERTS: cert, NODE_EXTRA_CA_CERTS: '',
  });
  assert.equal(started.status, 0, started.stderr);
  const environ = fs.readFileSync(`/proc/${JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid}/environ`, 'utf8').split('\0');
  assert.deepEqual(environ.filter((v) => v.includes('EXTRA_CA_CERTS')), [`NODE_EXTRA_CA_CERTS=${cert}`]);
  const status = JSON.parse(started.stdout);
  assert.deepEqual(Object.keys(status), ['installed', 'running', 'healthy', 'runtime_version', 'event_schema', 'detail', 'base_url', 'token_path', 'tool_token_path']);
  assert.deepEqual([status.running, status.healthy, status.runtime_version, status.event_schema], [true, true, '0.3.44', EVENT_SCHEMA]);
  assert.match(status.base_url, /^http:\/\/127\.0\.0\.1:\d+$/);
  assert.match(fs.readFileSync(status.token_path, 'utf8').trim(), /^[0-9a-f]{64}$/);
  assert.equal(fs.readFileSync(status.tool_token_path, 'utf8').trim(), toolToken);
  for (const file of [status.token_path, status.tool_token_path]) assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.dirname(status.token_path)).mode & 0o777, 0o700);

  // A second start adopts a new token without a new process.
  const pid = JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid;
  const adopted = JSON.parse(runCli(['runtime', 'start', '--json'], home, { TARNQUIVER_RUNTIME_TOOL_TOKEN: 'd'.repeat(64) }).stdout);
  assert.equal(adopted.base_url, status.base_url);
  assert.equal(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, pid);
  assert.equal(fs.readFileSync(adopted.tool_token_path, 'utf8').trim(), 'd'.repeat(64));

  const repaired = JSON.parse(runCli(['runtime', 'repair', '--json'], home).stdout);
  assert.deepEqual([repaired.running, repaired.healthy], [true, true]);
  assert.notEqual(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, pid);
  for (let i = 0; i < 50; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.throws(() => process.kill(pid, 0));
});

test('a status check asks the runtime through its asks folder, signals nothing, and only an answer proving the token counts', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const { readJson, statePaths } = require('./bundle/shared/runtime-state.js');
  const home = tempDir(t);
  const paths = statePaths(control.runtimeDir({ HOME: home }));
  const { failure } = await control.runtimeStart({ HOME: home });
  assert.equal(failure, null);
  const state = readJson(paths.state);
  t.after(() => {
    process.kill(state.pid, 'SIGCONT');
    process.kill(state.pid, 'SIGTERM');
  });
  assert.equal(state.health_asks, 'watched');
  const token = fs.readFileSync(paths.token, 'utf8').trim();

  // Asked, the runtime replaces its record with the proof of the check's challenge; the check
  // makes no connection, and leaves no challenge behind.
  const before = fs.statSync(paths.health, { bigint: true }).mtimeNs;
  const status = await control.runtimeStatus({ HOME: home });
  assert.deepEqual([status.running, status.healthy, status.runtime_version], [true, true, '0.3.44']);
  assert.ok(fs.statSync(paths.health, { bigint: true }).mtimeNs > before);
  assert.equal(Object.keys(readJson(paths.health).proofs).length, 1);
  assert.deepEqual(fs.readdirSync(paths.asks), []);
  // So does a check in a process of its own, as the desktop runs one before every turn, without
  // loading node's socket modules (they cost such a process more than the whole exchange).
  const probe = path.join(home, 'probe.cjs');
  fs.writeFileSync(probe, [
    `require(${JSON.stringify(cli)}).main(['runtime', 'status', '--json']).then(() => {`,
    '  const builtins = process.moduleLoadList.filter((m) => /^NativeModule net$/.test(m));',
    '  process.stderr.write(`BUILTINS ${JSON.stringify(builtins)}\\n`);',
    '});',
  ].join('\n'));
  const fresh = spawnSync(process.execPath, [probe], {
    env: { ...process.env, HOME: home, TARNQUIVER_RUNTIME_TOOL_BASE_URL: 'http://127.0.0.1:9' }, encoding: 'utf8', timeout: 10000 });
  assert.deepEqual([JSON.parse(fresh.stdout).running, JSON.parse(fresh.stdout).healthy], [true, true], fresh.stderr);
  assert.deepEqual(JSON.parse(/BUILTINS (.*)/.exec(fresh.stderr)[1]), []);
  assert.deepEqual(fs.readdirSync(paths.asks), []);

  // Stopped, it answers nothing: neither its own record from before nor one naming another
  // runtime that turns up meanwhile is taken for its answer.
  process.kill(state.pid, 'SIGSTOP');
  const asked = control.askedByFile(paths, state, token, 400);
  const other = `${paths.health}.other`;
  fs.writeFileSync(other, JSON.stringify({ ...readJson(paths.health), runtime_id: 'tarnquiver-runtime-other' }));
  fs.renameSync(other, paths.health);
  // Nor one of its own grown past the reader's bound.
  const own = readJson(paths.health);
  fs.writeFileSync(other, JSON.stringify({ ...own, runtime_id: state.runtime_id, padding: 'x'.repeat(2 * 1024 * 1024) }));
  fs.renameSync(other, paths.health);
  assert.deepEqual(await asked, { ok: false, reason: 'health check failed: The operation was aborted due to timeout' });
  process.kill(state.pid, 'SIGCONT');
  const answered = await control.askedByFile(paths, state, token, 3000);
  assert.deepEqual([answered.ok, answered.health.pid, answered.health.runtime_id], [true, state.pid, state.runtime_id]);
  // Its answer to a check that holds another token proves nothing to it, nor does its answer for
  // another address than the one recorded.
  const unproved = { ok: false, answered: true, reason: 'health check failed: the runtime does not hold the token in its token file' };
  assert.deepEqual(await control.askedByFile(paths, state, 'e'.repeat(64), 3000), unproved);
  assert.deepEqual(await control.askedByFile(paths, { ...state, base_url: 'http://127.0.0.1:9' }, token, 3000), unproved);

  // Over HTTP the same: the runtime proves the check's challenge, and refuses another token.
  const viaHttp = await control.askHealth(paths, { ...state, health_asks: undefined }, token);
  assert.deepEqual([viaHttp.ok, viaHttp.health.runtime_id], [true, state.runtime_id]);
  assert.deepEqual(await control.askHealth(paths, { ...state, health_asks: undefined }, 'e'.repeat(64)),
    { ok: false, answered: true, reason: 'health check answered 401' });
  // A server at the recorded address that answers 200 to any token, naming the runtime, is not it.
  const impostor = http.createServer((req, res) => res.end(JSON.stringify({ ok: true, pid: state.pid, runtime_id: state.runtime_id,
    runtime_version: '0.3.44', event_schema: EVENT_SCHEMA, proof: 'f'.repeat(64) })));
  await new Promise((resolve) => impostor.listen(0, '127.0.0.1', resolve));
  t.after(() => impostor.close());
  const impostorState = { ...state, health_asks: undefined, base_url: `http://127.0.0.1:${impostor.address().port}` };
  assert.deepEqual(await control.askHealth(paths, impostorState, token), unproved);

  // What is not an ask of a live check is cleared as answers go, a bounded part at each, and
  // each check is answered by file all the same: names of any other form, a folder, a link to a
  // file elsewhere (which stays), an ask whose check has gone.
  const outside = path.join(home, 'outside.txt');
  fs.writeFileSync(outside, 'kept');
  for (let i = 0; i < 5000; i++) fs.writeFileSync(path.join(paths.asks, `junk-${i}`), '');
  fs.mkdirSync(path.join(paths.asks, 'a'.repeat(32)));
  fs.symlinkSync(outside, path.join(paths.asks, 'b'.repeat(32)));
  const gone = path.join(paths.asks, 'c'.repeat(32));
  fs.writeFileSync(gone, '');
  fs.utimesSync(gone, new Date(Date.now() - 60_000), new Date(Date.now() - 60_000));
  for (let check = 0; check < 3 || (check < 100 && fs.readdirSync(paths.asks).length > 0); check++) {
    assert.equal((await control.askedByFile(paths, state, token, 3000)).ok, true, `check ${check}`);
  }
  assert.deepEqual(fs.readdirSync(paths.asks), []);
  assert.equal(fs.readFileSync(outside, 'utf8'), 'kept');

  // A record that cannot be written leaves the check to HTTP: the runtime is not taken for a
  // hung one, and stops offering to answer by file.
  fs.rmSync(paths.health);
  fs.mkdirSync(paths.health);
  const unwritten = await control.runtimeStatus({ HOME: home });
  assert.deepEqual([unwritten.running, unwritten.healthy], [true, true], unwritten.detail);
  assert.equal(readJson(paths.state).health_asks, undefined);
});

test('folders planted in the asks folder (vast, deep, still being filled) never hold the runtime: checks stay healthy and answered by file, and every folder goes', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const { readJson, statePaths } = require('./bundle/shared/runtime-state.js');
  const home = tempDir(t);
  const paths = statePaths(control.runtimeDir({ HOME: home }));
  const { failure } = await control.runtimeStart({ HOME: home });
  assert.equal(failure, null);
  const state = readJson(paths.state);
  t.after(() => process.kill(state.pid, 'SIGTERM'));
  const token = fs.readFileSync(paths.token, 'utf8').trim();

  // A folder of 20,000 files, one 3,000 levels deep (made by renames, so no path grows), and one
  // a process keeps filling through its working directory wherever the folder is moved.
  const vast = path.join(home, 'vast');
  fs.mkdirSync(vast);
  for (let i = 0; i < 20000; i++) fs.writeFileSync(path.join(vast, `f${i}`), '');
  const deep = path.join(home, 'deep');
  fs.mkdirSync(deep);
  for (let i = 0; i < 3000; i++) {
    fs.mkdirSync(path.join(home, 'up'));
    fs.renameSync(deep, path.join(home, 'up', 'd'));
    fs.renameSync(path.join(home, 'up'), deep);
  }
  const filling = path.join(home, 'filling');
  fs.mkdirSync(filling);
  const filler = spawn(process.execPath, ['-e', "let i = 0; setInterval(() => { for (let k = 0; k < 50; k++) require('fs').writeFileSync(`f${i++}`, ''); }, 1);"],
    { cwd: filling, stdio: 'ignore' });
  t.after(() => filler.kill('SIGKILL'));
  await new Promise((resolve) => setTimeout(resolve, 100));
  fs.renameSync(vast, path.join(paths.asks, 'vast'));
  fs.renameSync(deep, path.join(paths.asks, 'a'.repeat(32)));
  fs.renameSync(filling, path.join(paths.asks, 'filling'));

  // Meanwhile every check is answered, by file, and the runtime's HTTP answer never waits long.
  let slowest = 0;
  for (const started = Date.now(); Date.now() - started < 1500;) {
    const asked = await control.askedByFile(paths, state, token, 3000);
    assert.equal(asked.ok, true, asked.reason);
    const t0 = Date.now();
    const viaHttp = await control.askHealth(paths, { ...state, health_asks: undefined }, token);
    slowest = Math.max(slowest, Date.now() - t0);
    assert.equal(viaHttp.ok, true, viaHttp.reason);
  }
  assert.ok(slowest < 250, `an HTTP check waited ${slowest} ms`);
  // (A filler whose folder was emptied and removed under it has ended by itself.)
  if (filler.exitCode === null && filler.signalCode === null) {
    const ended = new Promise((resolve) => filler.once('exit', resolve));
    filler.kill('SIGKILL');
    await ended;
  }

  // Once the filling stops, every planted folder is gone, and the runtime still answers by file.
  for (const started = Date.now(); Date.now() - started < 20000;) {
    await control.askedByFile(paths, state, token, 3000);
    if (fs.readdirSync(paths.asks).length === 0 && !fs.existsSync(paths.asksCleared)) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.deepEqual(fs.readdirSync(paths.asks), []);
  assert.equal(fs.existsSync(paths.asksCleared), false);
  assert.equal(readJson(paths.state).health_asks, 'watched');
  const status = await control.runtimeStatus({ HOME: home });
  assert.deepEqual([status.running, status.healthy], [true, true], status.detail);
});

test('the asks sweeper opens up an unwritable folder it empties, and never one a link put in its place leads to', async (t) => {
  const { AsksSweeper } = require('./bundle/runtime/asks-sweeper.js');
  const home = tempDir(t);
  const swept = path.join(home, 'swept');
  fs.mkdirSync(swept, { mode: 0o700 });
  const outside = path.join(home, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'kept'), '');
  fs.chmodSync(outside, 0o500);
  for (const name of ['locked', 'swapped', 'later']) {
    fs.mkdirSync(path.join(swept, name));
    fs.writeFileSync(path.join(swept, name, 'f'), '');
    fs.chmodSync(path.join(swept, name), 0o500);
  }
  // 'swapped' is read as a folder, then a link to the outside folder takes its place just
  // before the sweeper opens it.
  const open = fs.openSync;
  t.after(() => { fs.openSync = open; });
  fs.openSync = (p, ...rest) => {
    if (p === path.join(swept, 'swapped')) {
      fs.renameSync(p, path.join(home, 'moved'));
      fs.symlinkSync(outside, p);
    }
    return open(p, ...rest);
  };
  // 'later' is swapped once opened: it is emptied where it went, and the link's target is not.
  const fchmod = fs.fchmodSync;
  t.after(() => { fs.fchmodSync = fchmod; });
  fs.fchmodSync = (fd, mode) => {
    const at = fs.readlinkSync(`/proc/self/fd/${fd}`);
    if (path.basename(at) === 'later') {
      fs.renameSync(at, path.join(home, 'moved-later'));
      fs.symlinkSync(outside, at);
    }
    return fchmod(fd, mode);
  };
  const sweeper = new AsksSweeper(swept);
  sweeper.resume();
  for (const started = Date.now(); fs.existsSync(swept) && Date.now() - started < 5000;) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  sweeper.stop();
  assert.equal(fs.existsSync(swept), false);
  assert.equal(fs.statSync(outside).mode & 0o777, 0o500);
  assert.deepEqual(fs.readdirSync(outside), ['kept']);
  assert.equal(fs.statSync(path.join(home, 'moved')).mode & 0o777, 0o500);
  assert.deepEqual(fs.readdirSync(path.join(home, 'moved-later')), []);
  fs.chmodSync(path.join(home, 'moved'), 0o700);
  fs.chmodSync(outside, 0o700);
});

test('a runtime that no longer holds the token of its token file is not healthy, and start replaces it so that turns are answered', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const { readJson, statePaths } = require('./bundle/shared/runtime-state.js');
  const home = tempDir(t);
  const paths = statePaths(control.runtimeDir({ HOME: home }));
  const pids = [];
  t.after(() => {
    for (const pid of pids) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Ended.
      }
    }
  });
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'answered' }] })]);
  const turn = async (status) => {
    const request = baseRequest(provider, provider, { tools: [] });
    const trace = await envelopesOf(await postRun({ baseUrl: status.base_url, token: fs.readFileSync(status.token_path, 'utf8').trim() }, request));
    return trace.at(-1).data.text;
  };
  assert.equal((await control.runtimeStart({ HOME: home })).failure, null);
  const changes = [
    ['token file removed', () => fs.rmSync(paths.token)],
    ['token file rewritten', () => fs.writeFileSync(paths.token, `${'e'.repeat(64)}\n`)],
  ];
  for (const [name, change] of changes) {
    const before = readJson(paths.state);
    pids.push(before.pid);
    assert.equal(await turn(await control.runtimeStatus({ HOME: home })), 'answered', name);
    change();
    const status = await control.runtimeStatus({ HOME: home });
    assert.deepEqual([status.running, status.healthy], [false, false], name);
    assert.match(status.detail, /did not prove it holds this folder's token: health check answered 401/, name);
    const { status: started, failure } = await control.runtimeStart({ HOME: home });
    assert.equal(failure, null, name);
    assert.equal(started.healthy, true, name);
    assert.notEqual(readJson(paths.state).pid, before.pid, name);
    assert.equal(await turn(started), 'answered', name);
    assert.equal((await control.runtimeStatus({ HOME: home })).healthy, true, name);
    pids.push(readJson(paths.state).pid);
  }
});

test('status and start signal nothing: a process a state file names is taken for the runtime only when it proves this folder\'s token', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const { readJson, statePaths, processStart, writePrivate } = require('./bundle/shared/runtime-state.js');
  const home = tempDir(t);
  const paths = statePaths(control.runtimeDir({ HOME: home }));
  const otherHome = tempDir(t);
  const otherPaths = statePaths(control.runtimeDir({ HOME: otherHome }));
  assert.equal((await control.runtimeStart({ HOME: otherHome })).failure, null);
  const otherState = readJson(otherPaths.state);
  t.after(() => process.kill(otherState.pid, 'SIGTERM'));
  const running = (command, args, options = {}) => {
    const child = spawn(command, args, { stdio: 'ignore', ...options });
    t.after(() => child.kill('SIGKILL'));
    return { pid: child.pid, child };
  };
  const alive = (pid) => {
    try {
      process.kill(pid, 0);
      return true;
    } catch {
      return false;
    }
  };
  const record = (pid) => ({ pid, port: 9, base_url: 'http://127.0.0.1:9', runtime_id: 'tarnquiver-runtime-0000000000000000',
    runtime_version: '0.3.44', event_schema: EVENT_SCHEMA, health_asks: 'watched', process_start: processStart(pid) });
  const exactArgv = [control.SERVICE_SCRIPT, '--state-dir', paths.dir];
  // A python3 copied under the name node, kept waiting by its site hook before it reads the script.
  const lookalikeBin = tempDir(t);
  const python = spawnSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).stdout.trim();
  fs.copyFileSync(python, path.join(lookalikeBin, 'node'));
  fs.chmodSync(path.join(lookalikeBin, 'node'), 0o755);
  fs.writeFileSync(path.join(lookalikeBin, 'sitecustomize.py'), 'import time\ntime.sleep(120)\n');
  // Code that NODE_OPTIONS loads before the script, holding the process there.
  const preload = path.join(lookalikeBin, 'hold.js');
  fs.writeFileSync(preload, 'Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);\n');
  // [what the state file names, the process]
  const lookalikes = [
    ["another home's live runtime, its record copied whole", () => ({ pid: otherState.pid, state: otherState })],
    ['`tail -f` of the runtime script', () => running('tail', ['-f', control.SERVICE_SCRIPT])],
    ['another interpreter given the script and this folder', () =>
      running('python3', ['-c', 'import time; time.sleep(120)', ...exactArgv])],
    ['node running other code, given the script and this folder', () =>
      running(process.execPath, ['--eval=setInterval(() => {}, 1000)', ...exactArgv])],
    ['a copy of python3 named node, with the exact arguments', () =>
      running(path.join(lookalikeBin, 'node'), exactArgv, { env: { ...process.env, PYTHONPATH: lookalikeBin } })],
    ['node with the exact arguments, NODE_OPTIONS loading other code', () =>
      running(process.execPath, [...control.SERVICE_FLAGS, ...exactArgv], { env: { ...process.env, NODE_OPTIONS: `--require ${preload}` } })],
  ];
  fs.mkdirSync(paths.dir, { recursive: true });
  for (const [name, plant] of lookalikes) {
    const { pid, child, state } = plant();
    for (let i = 0; i < 100 && !fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(control.SERVICE_SCRIPT); i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    writePrivate(paths.state, `${JSON.stringify(state || record(pid))}\n`);
    const status = await control.runtimeStatus({ HOME: home });
    assert.deepEqual([status.running, status.healthy], [false, false], name);
    const { status: started, failure } = await control.runtimeStart({ HOME: home });
    assert.deepEqual([failure, started.healthy], [null, true], name);
    assert.notEqual(readJson(paths.state).pid, pid, name);
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(alive(pid), name);
    if (child) assert.deepEqual([child.exitCode, child.signalCode], [null, null], name);
    // Left alone, and said so.
    assert.match(fs.readFileSync(paths.log, 'utf8'), new RegExp(`pid ${pid}, named by the retired state file, still runs; it was left alone`), name);
    await control.stopRuntime(paths);
  }
  assert.deepEqual(readJson(otherPaths.state), otherState);
  assert.equal((await control.runtimeStatus({ HOME: otherHome })).healthy, true);

  // This folder's own runtime, named by a record whose start time is another's (its pid given
  // to a later process, as far as the record can tell), is not asked either (its health record
  // stays as it was): it ends by itself once a newer runtime replaces its state file.
  assert.equal((await control.runtimeStart({ HOME: home })).failure, null);
  const own = readJson(paths.state);
  writePrivate(paths.state, `${JSON.stringify({ ...own, process_start: '1' })}\n`);
  const answered = fs.statSync(paths.health, { bigint: true }).mtimeNs;
  assert.equal((await control.runtimeStatus({ HOME: home })).running, false);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(fs.statSync(paths.health, { bigint: true }).mtimeNs, answered);
  assert.equal((await control.runtimeStart({ HOME: home })).failure, null);
  t.after(() => control.stopRuntime(paths));
  for (let i = 0; i < 200 && alive(own.pid); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(alive(own.pid), false);
});

test('a runtime that cannot write its health record stops offering to answer asks', async (t) => {
  const { readJson } = require('./bundle/shared/runtime-state.js');
  const started = (dir) => {
    fs.writeFileSync(path.join(dir, 'token'), `${'a'.repeat(64)}\n`);
    const runtime = new Runtime(dir);
    t.after(() => runtime.close());
    return runtime;
  };
  const ask = (runtime) => fs.writeFileSync(path.join(runtime.paths.asks, crypto.randomBytes(16).toString('hex')), '');
  // Not writable at the start: never offered.
  const blocked = started(tempDir(t));
  fs.mkdirSync(blocked.paths.health);
  blocked.answerAsksAsTheyCome();
  assert.equal(blocked.answersAsks, false);

  // Not writable when asked (a folder, a link or a FIFO put in its place): that check goes
  // unanswered, nothing is written through the link, and the state file stops offering it.
  const obstructions = {
    folder: (at) => fs.mkdirSync(at),
    link: (at) => fs.symlinkSync(path.join(path.dirname(at), 'elsewhere.json'), at),
    fifo: (at) => assert.equal(spawnSync('mkfifo', [at]).status, 0),
  };
  for (const [name, obstruct] of Object.entries(obstructions)) {
    const runtime = started(tempDir(t));
    runtime.answerAsksAsTheyCome();
    runtime.publish();
    assert.equal(readJson(runtime.paths.state).health_asks, 'watched', name);
    const startedAt = readJson(runtime.paths.state).started_at;
    fs.rmSync(runtime.paths.health);
    obstruct(runtime.paths.health);
    ask(runtime);
    for (let i = 0; i < 500 && runtime.answersAsks; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(runtime.answersAsks, false, name);
    assert.deepEqual([readJson(runtime.paths.state).health_asks, readJson(runtime.paths.state).started_at],
      [undefined, startedAt], name);
    assert.equal(fs.existsSync(path.join(runtime.paths.dir, 'elsewhere.json')), false, name);
    runtime.close();
  }

  // A state file that a newer runtime has written meanwhile is left as it is.
  const replaced = started(tempDir(t));
  replaced.answerAsksAsTheyCome();
  replaced.publish();
  const newer = `${JSON.stringify({ pid: process.pid, runtime_id: 'tarnquiver-runtime-newer', health_asks: 'watched' })}\n`;
  fs.writeFileSync(replaced.paths.state, newer);
  fs.rmSync(replaced.paths.health);
  fs.mkdirSync(replaced.paths.health);
  ask(replaced);
  for (let i = 0; i < 500 && replaced.answersAsks; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(replaced.answersAsks, false);
  assert.equal(fs.readFileSync(replaced.paths.state, 'utf8'), newer);
});

test('a runtime whose home is removed writes nothing there again, however it is asked, and ends', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const { readJson, statePaths } = require('./bundle/shared/runtime-state.js');
  const home = tempDir(t);
  const paths = statePaths(control.runtimeDir({ HOME: home }));
  assert.equal((await control.runtimeStart({ HOME: home })).failure, null);
  const state = readJson(paths.state);
  const token = fs.readFileSync(paths.token, 'utf8').trim();
  t.after(() => {
    try {
      process.kill(state.pid, 'SIGKILL');
    } catch {
      // Gone, as it should be.
    }
  });
  fs.rmSync(path.join(home, '.tarnquiver'), { recursive: true, force: true });
  await control.probe(state, token);
  let alive = true;
  for (let i = 0; i < 300 && alive; i++) {
    await new Promise((r) => setTimeout(r, 50));
    try {
      process.kill(state.pid, 0);
    } catch {
      alive = false;
    }
  }
  assert.equal(alive, false);
  assert.equal(fs.existsSync(path.join(home, '.tarnquiver')), false);
});

test('a node that refuses the flags the runtime is started with still starts it, without them', async (t) => {
  const control = require('./bundle/tool/runtime-control.js');
  const home = tempDir(t);
  const flags = [...control.SERVICE_FLAGS];
  control.SERVICE_FLAGS.splice(0, Infinity, '--no-such-v8-flag');
  t.after(() => control.SERVICE_FLAGS.splice(0, Infinity, ...flags));
  const { status, failure } = await control.runtimeStart({ HOME: home });
  const pid = JSON.parse(fs.readFileSync(path.join(home, '.tarnquiver', 'runtime', 'conversation', 'runtime.json'), 'utf8')).pid;
  t.after(() => process.kill(pid, 'SIGTERM'));
  assert.equal(failure, null);
  assert.deepEqual([status.running, status.healthy], [true, true]);
  assert.ok(!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--no-such-v8-flag'));
});

async function providerCalls(provider) {
  return (await (await fetch(`${provider}/__requests`)).json()).filter((r) => r.method === 'POST');
}

for (const dialect of ['openai', 'anthropic']) {
  test(`a session's second turn through the ${dialect} provider carries the first, across a runtime restart`, async (t) => {
    const key = 'sk-ant-scripted-key-123456';
    const provider = await startFake(t, `provider_${dialect}.mjs`, ['--script-json', JSON.stringify({ turns: [
      { tool_calls: [{ id: 'call_1', name: 'status', arguments: '{}' }] },
      { text: 'Nice to meet you, Ada.' },
      { text: 'Your name is Ada.' },
    ] })]);
    const tools = await toolExecutor(t);
    const first = await startRuntime(t);
    const extra = dialect === 'anthropic' ? { base_url: provider, provider_kind: 'anthropic', provider_api_key: key, allow_remote: true } : {};
    const turn = (text) => baseRequest(provider, tools, { ...extra, emit_input: false,
      messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: text }] });
    const opening = turn('My name is Ada.');
    assertValidTrace(await envelopesOf(await postRun(first, opening)), opening);
    first.runtime.close();

    // A new runtime on the same state directory remembers the session.
    const again = new Runtime(first.runtime.paths.dir);
    again.token = first.token;
    const baseUrl = await again.listen(0);
    t.after(() => again.close());
    const request = turn('What is my name?');
    const trace = await envelopesOf(await postRun({ baseUrl, token: first.token }, request));
    assertValidTrace(trace, request);
    assert.equal(trace.at(-1).data.text, 'Your name is Ada.');

    const sent = (await providerCalls(provider)).at(-1).body;
    if (dialect === 'openai') {
      assert.deepEqual(sent.messages.map((m) => [m.role, m.content]), [
        ['system', 'be brief'], ['user', 'My name is Ada.'], ['assistant', null], ['tool', '{"slots":[{"id":1},{"id":2}]}'],
        ['assistant', 'Nice to meet you, Ada.'], ['user', 'What is my name?']]);
      assert.equal(sent.messages[2].tool_calls[0].id, 'call_1');
      assert.ok(sent.messages.every((m) => !('is_error' in m)));
    } else {
      assert.equal(sent.system, 'be brief');
      assert.deepEqual(sent.messages.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user']);
      assert.equal(sent.messages[1].content[0].type, 'tool_use');
      assert.equal(sent.messages[2].content[0].tool_use_id, 'call_1');
      assert.equal(sent.messages.at(-1).content, 'What is my name?');
    }

    // The transcript is private to the user; another session starts empty.
    const sessions = path.join(first.runtime.paths.dir, 'sessions');
    assert.equal(fs.statSync(sessions).mode & 0o777, 0o700);
    for (const name of fs.readdirSync(sessions)) assert.equal(fs.statSync(path.join(sessions, name)).mode & 0o777, 0o600);
    const other = { ...turn('Who am I?'), session_id: 'session-2' };
    await envelopesOf(await postRun({ baseUrl, token: first.token }, other));
    assert.equal((await providerCalls(provider)).at(-1).body.messages.filter((m) => m.role !== 'system').length, 1);
  });
}

test('a request that carries its earlier turns is sent as it is, not after the stored transcript', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'ok' }] })]);
  const rt = await startRuntime(t);
  const one = baseRequest(provider, provider, { emit_input: false });
  await envelopesOf(await postRun(rt, one));
  const carried = baseRequest(provider, provider, { emit_input: false, messages: [
    { role: 'system', content: 'be brief' }, { role: 'user', content: 'How warm are the slots?' },
    { role: 'assistant', content: 'ok' }, { role: 'user', content: 'And now?' }] });
  await envelopesOf(await postRun(rt, carried));
  assert.equal((await providerCalls(provider)).at(-1).body.messages.length, 4);
});

test('the stored transcript drops its oldest turns first and keeps tool calls with their results', () => {
  const { bound } = require('./bundle/runtime/session-transcripts.js');
  const turn = (n) => [{ role: 'user', content: `q${n}` }, { role: 'assistant', content: null, tool_calls: [{ id: `c${n}` }] },
    { role: 'tool', tool_call_id: `c${n}`, content: 'r' }, { role: 'assistant', content: `a${n}` }];
  const messages = [1, 2, 3, 4].flatMap(turn);
  assert.deepEqual(bound(messages, 2, Infinity), [...turn(3), ...turn(4)]);
  assert.deepEqual(bound(messages, 50, 10), turn(4));
});

for (const dialect of ['openai', 'anthropic']) {
  test(`an image in the desktop's message form reaches the ${dialect} provider and is reported`, async (t) => {
    const provider = await startFake(t, `provider_${dialect}.mjs`, ['--script-json', JSON.stringify({ turns: [{ text: 'a cat' }] })]);
    const rt = await startRuntime(t);
    const png = Buffer.from('89504e470d0a1a0a0000', 'hex');
    const id = crypto.createHash('sha256').update(png).digest('hex');
    const dataUrl = `data:image/png;base64,${png.toString('base64')}`;
    const extra = dialect === 'anthropic' ? { base_url: provider, provider_kind: 'anthropic', provider_api_key: 'k'.repeat(20), allow_remote: true } : {};
    const request = baseRequest(provider, provider, { ...extra, messages: [{ role: 'system', content: 'be brief' },
      { role: 'user', content: 'what is it?', attachments: [{ data_url: dataUrl, filename: 'cat.png', id, media_type: 'image/png' }] }] });
    const trace = await envelopesOf(await postRun(rt, request));
    assertValidTrace(trace, request);
    assert.deepEqual(trace.find((e) => e.event === 'image_attachment').data,
      { attachment_id: id, filename: 'cat.png', media_type: 'image/png', byte_count: png.length });
    const user = (await providerCalls(provider))[0].body.messages.at(-1);
    if (dialect === 'openai') {
      assert.deepEqual(user.content, [{ type: 'text', text: 'what is it?' }, { type: 'image_url', image_url: { url: dataUrl } }]);
      assert.equal(user.attachments, undefined);
    } else {
      assert.deepEqual(user.content, [{ type: 'text', text: 'what is it?' },
        { type: 'image', source: { type: 'base64', media_type: 'image/png', data: png.toString('base64') } }]);
    }
  });
}

test('a run cancelled while a tool runs answers the call before its cancellation', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [
    { tool_calls: [{ id: 'slow', name: 'status', arguments: '{}' }] }, { text: 'never' }] })]);
  const tools = await startFake(t, 'http_service.mjs', ['--routes-json', JSON.stringify({ routes: [
    { path: '/api/conversation-runtime/tool', method: 'POST', delay_ms: 60000, json: { ok: true, result: 1 } }] })]);
  const rt = await startRuntime(t);
  const request = baseRequest(provider, tools, { emit_input: false });
  const response = await postRun(rt, request);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  while (!text.includes('"tool_call"')) text += decoder.decode((await reader.read()).value);
  const cancel = await fetch(`${rt.baseUrl}/v1/runs/${request.run_id}`, { method: 'DELETE', headers: { authorization: `Bearer ${rt.token}` } });
  assert.equal(cancel.status, 202);
  for (let step = await reader.read(); !step.done; step = await reader.read()) text += decoder.decode(step.value);
  const trace = text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  assertValidTrace(trace, request);
  assert.deepEqual(trace.slice(-2).map((e) => [e.event, e.data]), [
    ['tool_result', { call_id: 'slow', name: 'status', ok: false, result: 'tool call cancelled' }],
    ['cancellation', { stage: 'tool', reason: 'cancellation requested' }]]);
});

// The tool run as its own process, as the desktop runs it, without waiting for it.
function cliJson(args, home, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [cli, ...args], { env: { ...process.env, HOME: home, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
    });
    child.once('close', () => {
      try {
        resolve(JSON.parse(out));
      } catch (err) {
        reject(new Error(`${args.join(' ')} printed ${out}: ${err.message}`));
      }
    });
  });
}

test('desktops on one home adopt the runtime at once, each keeps its own credential, and each run calls its own desktop back', async (t) => {
  const home = tempDir(t);
  const stateFile = path.join(home, '.tarnquiver', 'runtime', 'conversation', 'runtime.json');
  t.after(() => {
    try {
      process.kill(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, 'SIGTERM');
    } catch {
      // Not running.
    }
  });
  const desktops = await Promise.all(['a', 'c'].map(async (letter) => {
    const tools = await toolExecutor(t);
    return { tools, token: letter.repeat(64), env: { TARNQUIVER_RUNTIME_TOOL_TOKEN: letter.repeat(64), TARNQUIVER_RUNTIME_TOOL_BASE_URL: tools } };
  }));
  // Both desktops' first turns find no runtime and start it at the same moment; every check after
  // that finds it ready for each of them.
  const started = await Promise.all(desktops.map((d) => cliJson(['runtime', 'start', '--json'], home, d.env)));
  const pid = JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid;
  for (let round = 0; round < 3; round++) {
    const checks = await Promise.all(desktops.flatMap((d) => [0, 1].map(() => cliJson(['runtime', 'status', '--json'], home, d.env))));
    for (const [i, status] of checks.entries()) {
      const d = desktops[Math.floor(i / 2)];
      assert.deepEqual([status.running, status.healthy], [true, true], status.detail);
      assert.equal(fs.readFileSync(status.tool_token_path, 'utf8').trim(), d.token);
    }
  }
  assert.equal(started[0].base_url, started[1].base_url);
  assert.equal(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, pid);

  // A run calls its tools with the credential of the desktop it calls back.
  const token = fs.readFileSync(started[0].token_path, 'utf8').trim();
  await Promise.all(desktops.map(async (d) => {
    const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify(twoRoundScript)]);
    const request = baseRequest(provider, d.tools);
    const trace = await envelopesOf(await postRun({ baseUrl: started[0].base_url, token }, request));
    assert.equal(trace.at(-1).data.text, 'Two slots are warm.');
    const executed = await (await fetch(`${d.tools}/__requests`)).json();
    assert.deepEqual(executed.map((e) => e.headers.authorization), [`Bearer ${d.token}`]);
  }));

  // A desktop back on another address finds no credential of its own until it starts.
  const moved = { TARNQUIVER_RUNTIME_TOOL_TOKEN: 'd'.repeat(64), TARNQUIVER_RUNTIME_TOOL_BASE_URL: 'http://127.0.0.1:4002' };
  const before = await cliJson(['runtime', 'status', '--json'], home, moved);
  assert.deepEqual([before.running, before.healthy, before.tool_token_path], [true, true, null]);
  assert.match(before.detail, /has not adopted this desktop's tool credential/);
  const after = await cliJson(['runtime', 'start', '--json'], home, moved);
  assert.equal(fs.readFileSync(after.tool_token_path, 'utf8').trim(), 'd'.repeat(64));
  assert.equal(JSON.parse(fs.readFileSync(stateFile, 'utf8')).pid, pid);
  for (const d of desktops) {
    assert.equal(fs.readFileSync((await cliJson(['runtime', 'status', '--json'], home, d.env)).tool_token_path, 'utf8').trim(), d.token);
  }
});

// Supervised turns: the student and the larger model (supervisor and teacher) are two stand-ins.
const piece = (letter) => letter.repeat(100);

function supervisedRequest(student, big, tools, supervision = {}) {
  return baseRequest(big, tools, {
    role: 'student',
    messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: 'What is the capital of Australia?' }],
    supervision: {
      student: { base_url: `${student}/v1`, model: 'small-e2b' },
      supervisor: { base_url: `${big}/v1`, model: 'big-e4b', system_prompt: 'Judge the student.', max_output_tokens: 48 },
      teacher: { base_url: `${big}/v1`, model: 'big-e4b' },
      boundary_chars: 240,
      max_nudges: 2,
      ...supervision,
    },
  });
}

test('a supervised turn follows the supervisor: continue, stop, interrupt, nudges up to their limit, an unreachable supervisor', async (t) => {
  const abcd = { text: ['a', 'b', 'c', 'd'].map(piece), usage: { input: 30, output: 100 } };
  const cases = [
    { name: 'continue', student: [abcd], big: [{ text: 'CONTINUE: sound so far' }, { text: 'Continue - complete.' }],
      verdicts: [['continue', 'model', 'streaming', 300], ['continue', 'model', 'final', 400]],
      answer: ['student', 'abcd'], studentCalls: 1, bigCalls: 2 },
    { name: 'stop', student: [abcd], big: [{ text: 'STOP: nothing more may be said' }],
      verdicts: [['stop', 'model', 'streaming', 300]], answer: ['student', 'abc'], studentCalls: 1, bigCalls: 1 },
    { name: 'interrupt', student: [abcd], big: [{ text: 'INTERRUPT: the capital is Canberra' }, { text: ['Canberra ', 'is the capital.'], usage: { input: 80, output: 6 } }],
      verdicts: [['interrupt', 'model', 'streaming', 300]], answer: ['teacher', 'abcCanberra is the capital.'], studentCalls: 1, bigCalls: 2,
      interruption: 300, teacherNote: /Canberra/ },
    { name: 'nudges', supervision: { max_nudges: 1 }, student: [abcd, { text: ['e', 'f', 'g'].map(piece) }],
      big: [{ text: '**NUDGE**: name Canberra' }, { text: 'The student should NUDGE: still Sydney' }, { text: 'Canberra.' }],
      verdicts: [['nudge', 'model', 'streaming', 300], ['interrupt', 'policy', 'streaming', 500]],
      answer: ['teacher', 'abcefCanberra.'], studentCalls: 2, bigCalls: 3, interruption: 500, studentNote: /name Canberra/ },
    { name: 'unreachable supervisor', down: true, student: [abcd], big: [],
      verdicts: [['continue', 'policy', 'streaming', 300]], answer: ['student', 'abcd'], studentCalls: 1, bigCalls: 0 },
  ];
  const tools = await toolExecutor(t);
  const rt = await startRuntime(t);
  const expand = (text) => text.replace(/^[a-g]+/, (letters) => [...letters].map(piece).join(''));
  for (const c of cases) {
    const student = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: c.student })]);
    const big = c.down ? 'http://127.0.0.1:1' : await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: c.big })]);
    const request = { ...supervisedRequest(student, big, tools, c.supervision), session_id: `supervised-${c.name}` };
    const trace = await envelopesOf(await postRun(rt, request));
    assertValidTrace(trace, request);
    const of = (kind) => trace.filter((e) => e.event === kind).map((e) => e.data);

    const verdicts = of('supervisor_verdict');
    assert.deepEqual(verdicts.map((v) => [v.verdict, v.source, v.decision_phase, v.after_chars]), c.verdicts, c.name);
    assert.equal(new Set(verdicts.map((v) => v.marker_id)).size, verdicts.length, `${c.name}: one marker per verdict`);
    assert.ok(verdicts.every((v) => v.marker_id.startsWith(`${request.run_id}:`) && v.supervisor_model === 'big-e4b'));
    const last = trace.at(-1);
    assert.equal(last.event, 'message', c.name);
    assert.deepEqual([last.data.role, last.data.text], [c.answer[0], expand(c.answer[1])], c.name);
    // What the window shows (every delta) is the answer.
    assert.equal(of('delta').map((d) => d.text).join(''), last.data.text, c.name);
    assert.ok(of('delta').every((d) => (d.role === 'student' && d.model === 'small-e2b') || (d.role === 'teacher' && d.model === 'big-e4b')));

    const studentCalls = await providerCalls(student);
    const bigCalls = c.down ? [] : await providerCalls(big);
    assert.deepEqual([studentCalls.length, bigCalls.length], [c.studentCalls, c.bigCalls], c.name);
    // The supervisor judges with its own prompt and output limit, shown the request and the answer so far.
    for (const judged of bigCalls.filter((r) => r.body.messages[0].content === 'Judge the student.')) {
      assert.equal(judged.body.max_tokens, 48);
      assert.equal(judged.body.model, 'big-e4b');
      assert.match(judged.body.messages[1].content, /capital of Australia[\s\S]*aaaa/);
      assert.equal(judged.body.tools, undefined);
    }
    if (c.interruption) {
      const [cut] = of('student_interruption');
      const [handoff] = of('teacher_continuation');
      const marker = verdicts.at(-1).marker_id;
      assert.deepEqual([cut.marker_id, cut.after_chars, cut.partial_text.length], [marker, c.interruption, c.interruption]);
      assert.deepEqual([handoff.marker_id, handoff.teacher_model, handoff.from_partial_chars, handoff.output_mode],
        [marker, 'big-e4b', c.interruption, 'append']);
      const taught = bigCalls.at(-1).body;
      assert.equal(taught.messages[0].content, 'be brief');
      assert.equal(taught.messages.at(-2).role, 'assistant');
      assert.match(taught.messages.at(-1).content, c.teacherNote || /still Sydney/);
    } else {
      assert.deepEqual([of('student_interruption').length, of('teacher_continuation').length], [0, 0], c.name);
    }
    if (c.studentNote) {
      const resumed = studentCalls[1].body.messages;
      assert.deepEqual([resumed.at(-2).role, resumed.at(-2).content], ['assistant', expand('abc')]);
      assert.match(resumed.at(-1).content, c.studentNote);
    }
    if (c.down) {
      assert.deepEqual([verdicts[0].failure_kind, verdicts[0].handoff_target], ['unavailable', 'local']);
      assert.match(verdicts[0].error, /provider request failed/);
    }
    // Usage is attributed to the role that spent it.
    assert.ok(of('usage').every((u) => ({ student: 'small-e2b', supervisor: 'big-e4b', teacher: 'big-e4b' })[u.role] === u.model), c.name);
  }
});

test('a session that outgrows a small context window keeps answering with its newest turns', async (t) => {
  const answer = (n) => ({ text: `answer ${n} `.padEnd(200, '.') });
  const turns = [1, 2, 3, 4, 5, 6].map(answer);
  const cases = [
    // The window is known: the oldest turns are left out before the model sees them.
    { name: 'known window', extra: { context_window_tokens: 400, max_output_tokens: 100 }, refusals: 0 },
    // No window is known: the model's refusal is answered once with the older half left out.
    { name: 'unknown window', extra: {}, refusals: 1 },
  ];
  for (const c of cases) {
    const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns, max_prompt_chars: 1600 })]);
    const rt = await startRuntime(t);
    const traces = [];
    for (let n = 1; n <= 6; n++) {
      const request = baseRequest(provider, provider, { ...c.extra, emit_input: false, tools: [],
        messages: [{ role: 'system', content: 'be brief' }, { role: 'user', content: `question ${n} `.padEnd(200, '?') }] });
      const trace = await envelopesOf(await postRun(rt, request));
      assertValidTrace(trace, request);
      assert.equal(trace.at(-1).event, 'message', `${c.name}: turn ${n} answers`);
      assert.match(trace.at(-1).data.text, new RegExp(`^answer ${n} `));
      traces.push(trace);
    }
    const compacted = traces.map((trace) => trace.filter((e) => e.event === 'compaction_boundary').length);
    assert.equal(compacted[0], 0);
    assert.ok(compacted.at(-1) >= 1, `${c.name}: the last turn was compacted`);
    const calls = await providerCalls(provider);
    const refused = calls.filter((r) => JSON.stringify(r.body.messages).length > 1600);
    if (c.refusals === 0) assert.equal(refused.length, 0);
    else assert.ok(refused.length >= 1 && calls.length === 6 + refused.length);
    const sent = calls.at(-1).body;
    assert.equal(sent.messages[0].content, 'be brief');
    assert.match(sent.messages.at(-1).content, /^question 6 /);
    assert.ok(sent.messages.length < 12);
    // The turns kept are the newest: the tail of the conversation, whole turns up to this one.
    const said = sent.messages.slice(1).map((m) => /^(question|answer) \d/.exec(m.content)[0]);
    const whole = [1, 2, 3, 4, 5, 6].flatMap((n) => [`question ${n}`, `answer ${n}`]).slice(0, -1);
    assert.ok(said.length >= 3, `${c.name}: an earlier turn is kept`);
    assert.deepEqual(said, whole.slice(whole.length - said.length), c.name);
    if (c.extra.max_output_tokens) assert.ok(sent.max_tokens > 0 && sent.max_tokens <= 100);
  }
});

test('a model that refuses even the shortened conversation ends the turn with its refusal', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'ok' }], max_prompt_chars: 1600 })]);
  const rt = await startRuntime(t);
  const ask = (text) => baseRequest(provider, provider, { emit_input: false, tools: [], messages: [{ role: 'user', content: text }] });
  await envelopesOf(await postRun(rt, ask('short')));
  const request = ask('x'.repeat(2000));
  const trace = await envelopesOf(await postRun(rt, request));
  assertValidTrace(trace, request);
  assert.deepEqual([trace.at(-1).event, trace.at(-1).data.code], ['error', 'provider_http_error']);
  assert.match(trace.at(-1).data.message, /maximum context length/);
  assert.equal((await providerCalls(provider)).length, 3);
});

test('a turn in a runtime whose state folder has gone still answers and makes nothing there again', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'still here' }] })]);
  const rt = await startRuntime(t);
  fs.rmSync(rt.runtime.paths.dir, { recursive: true, force: true });
  const trace = await envelopesOf(await postRun(rt, baseRequest(provider, provider, { emit_input: false })));
  assert.equal(trace.at(-1).data.text, 'still here');
  assert.equal(fs.existsSync(rt.runtime.paths.dir), false);
});

test('a damaged transcript is kept aside with a log line and its session starts afresh', async (t) => {
  const { TranscriptStore } = require('./bundle/runtime/session-transcripts.js');
  // null: a FIFO where the transcript should be, which must not hold the runtime's loop.
  for (const damaged of ['{garbage', '{"session_id":"session-1","messages":[null]}', '{"session_id":"session-1","messages":[{"role":"user"}]}', null]) {
    const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'fresh' }] })]);
    const rt = await startRuntime(t);
    const logged = [];
    rt.runtime.transcripts = new TranscriptStore(rt.runtime.paths.sessions, (line) => logged.push(line));
    const file = rt.runtime.transcripts.file('session-1');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (damaged === null) assert.equal(spawnSync('mkfifo', [file]).status, 0);
    else fs.writeFileSync(file, damaged);
    for (let turn = 0; turn < 2; turn++) {
      const request = baseRequest(provider, provider, { emit_input: false });
      const trace = await envelopesOf(await postRun(rt, request));
      assert.equal(trace.at(-1).data.text, 'fresh', damaged);
    }
    const calls = await providerCalls(provider);
    assert.deepEqual(calls.map((r) => r.body.messages.length), [2, 4], damaged);
    const names = fs.readdirSync(path.dirname(file));
    const aside = names.filter((n) => n.includes('.damaged-'));
    assert.equal(aside.length, 1, damaged);
    if (damaged === null) assert.ok(fs.lstatSync(path.join(path.dirname(file), aside[0])).isFIFO());
    else assert.equal(fs.readFileSync(path.join(path.dirname(file), aside[0]), 'utf8'), damaged);
    assert.equal(logged.length, 1);
    assert.match(logged[0], /damaged; kept it as .*\.damaged-\d+\.json and started the session afresh/);
  }
});

// Deletes a session's runtime files as the desktop does: every file named after the session.
function forgetSession(rt, sessionId) {
  const dir = rt.runtime.paths.sessions;
  const prefix = `${rt.runtime.transcripts.digest(sessionId)}.`;
  for (const name of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
    if (name.startsWith(prefix)) fs.rmSync(path.join(dir, name), { force: true });
  }
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.startsWith(prefix)) : [];
}

test('a session deleted while its turn runs stays deleted and its next turn starts afresh', async (t) => {
  const ask = (text, earlier = []) => [{ role: 'system', content: 'be brief' }, ...earlier, { role: 'user', content: text }];
  const cases = [
    { name: 'first turn', before: [], during: ask('My name is Ada.') },
    { name: 'later turn from the stored transcript', before: [ask('My name is Ada.')], during: ask('I live in Paris.') },
    // The window sends the earlier turns with every turn after the first.
    { name: 'later turn carrying its earlier turns', before: [ask('My name is Ada.')],
      during: ask('I live in Paris.', [{ role: 'user', content: 'My name is Ada.' }, { role: 'assistant', content: 'one' }]) },
  ];
  for (const c of cases) {
    const turns = [...c.before.map(() => ({ text: 'one' })), { text: ['slow', ' two'], piece_delay_ms: 400 }, { text: 'three' }];
    const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns })]);
    const rt = await startRuntime(t);
    const request = (messages) => baseRequest(provider, provider, { emit_input: false, tools: [], messages, session_id: 'doomed' });
    for (const messages of c.before) await envelopesOf(await postRun(rt, request(messages)));
    const response = await postRun(rt, request(c.during));
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    while (!text.includes('"delta"')) text += decoder.decode((await reader.read()).value);
    assert.deepEqual(forgetSession(rt, 'doomed'), [], c.name);
    for (let step = await reader.read(); !step.done; step = await reader.read()) text += decoder.decode(step.value);
    assert.match(text, /"slow two"/, c.name);
    const left = fs.readdirSync(rt.runtime.paths.sessions).filter((n) => n.startsWith(rt.runtime.transcripts.digest('doomed')));
    assert.deepEqual(left, [], `${c.name}: the turn wrote nothing`);

    await envelopesOf(await postRun(rt, request(ask('What do you know about me?'))));
    const sent = (await providerCalls(provider)).at(-1).body.messages;
    assert.deepEqual(sent.map((m) => m.content), ['be brief', 'What do you know about me?'], c.name);
  }
});

test('a turn keeps its transcript and leaves no claim behind, whatever its end', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [
    { text: 'one' }, { status: 500, body: 'boom' }, { text: 'three' }] })]);
  const rt = await startRuntime(t);
  for (let n = 0; n < 3; n++) await envelopesOf(await postRun(rt, baseRequest(provider, provider, { emit_input: false, tools: [] })));
  const names = fs.readdirSync(rt.runtime.paths.sessions);
  assert.deepEqual(names, [path.basename(rt.runtime.transcripts.file('session-1'))]);
  const kept = JSON.parse(fs.readFileSync(rt.runtime.transcripts.file('session-1'), 'utf8')).messages;
  assert.deepEqual(kept.map((m) => m.content), ['How warm are the slots?', 'one', 'How warm are the slots?', 'three']);
});

test('a request that carries its earlier turns is fitted to the window the same way', async (t) => {
  const provider = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'ok' }], max_prompt_chars: 1600 })]);
  const rt = await startRuntime(t);
  const pad = (text) => text.padEnd(200, '.');
  const messages = [{ role: 'system', content: 'be brief' }];
  for (let n = 1; n <= 5; n++) messages.push({ role: 'user', content: pad(`q${n}`) }, { role: 'assistant', content: pad(`a${n}`) });
  messages.push({ role: 'user', content: pad('q6') });
  const request = baseRequest(provider, provider, { emit_input: false, tools: [], context_window_tokens: 400, max_output_tokens: 100, messages });
  const trace = await envelopesOf(await postRun(rt, request));
  assertValidTrace(trace, request);
  const boundary = trace.find((e) => e.event === 'compaction_boundary').data;
  assert.equal(boundary.source_message_count, 12);
  const sent = (await providerCalls(provider)).map((r) => r.body.messages);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].length, boundary.retained_message_count);
  assert.deepEqual([sent[0][0].content, sent[0][1].role, sent[0].at(-1).content], ['be brief', 'user', pad('q6')]);
  // The carried turns kept are the newest ones.
  assert.ok(sent[0].length >= 4);
  assert.deepEqual(sent[0].slice(1), messages.slice(messages.length - (sent[0].length - 1)));

  // A turn that cannot fit on its own keeps its room to answer; the model says what it thinks of it.
  const alone = baseRequest(provider, provider, { emit_input: false, tools: [], context_window_tokens: 400, max_output_tokens: 100,
    messages: [{ role: 'user', content: 'x'.repeat(2000) }], session_id: 'session-alone' });
  const refused = await envelopesOf(await postRun(rt, alone));
  assert.equal(refused.at(-1).data.code, 'provider_http_error');
  assert.equal((await providerCalls(provider)).at(-1).body.max_tokens, 100);
});

test('a supervised run cancelled while the supervisor judges ends with a cancellation at that stage', async (t) => {
  const student = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: ['a', 'b', 'c', 'd'].map(piece) }] })]);
  const big = await startFake(t, 'provider_openai.mjs', ['--script-json', JSON.stringify({ turns: [{ text: 'CONTINUE', stall_after_ms: 60000 }] })]);
  const rt = await startRuntime(t);
  const request = { ...supervisedRequest(student, big, big), emit_input: false };
  const response = await postRun(rt, request);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  for (const deadline = Date.now() + 60000; (await providerCalls(big)).length === 0;) {
    assert.ok(Date.now() < deadline, 'the supervisor was never asked');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const cancel = await fetch(`${rt.baseUrl}/v1/runs/${request.run_id}`, { method: 'DELETE', headers: { authorization: `Bearer ${rt.token}` } });
  assert.equal(cancel.status, 202);
  for (let step = await reader.read(); !step.done; step = await reader.read()) text += decoder.decode(step.value);
  const trace = text.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  assertValidTrace(trace, request);
  assert.deepEqual(trace.at(-1).data, { stage: 'supervisor', reason: 'cancellation requested' });
  assert.equal(trace.filter((e) => e.event === 'supervisor_verdict').length, 0);
});
