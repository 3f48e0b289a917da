// A scripted conversation runtime for the desktop's run executor: POST /v1/runs answers with a
// scenario named by the request's `fake_scenario`, DELETE /v1/runs/{id} cancels. Node built-ins
// only.
//
// Usage: node conversation_runtime.mjs --token HEX
// Scenarios (envelopes carry the request's run and session ids, so valid ones form a valid
// trace):
//   ok                 user message, deltas "Hel" "lo", usage, final message
//   tool_round         tool_call, tool_result, delta, usage
//   supervision        verdict interrupt, interruption, teacher continuation (replace), deltas
//   error              delta, then a non-recoverable error whose message holds `fake_secret`
//                      (from the request, else from /__config)
//                      (else the request's `provider_api_key`)
//   recoverable_error  recoverable error, then a delta
//   provider_unreachable  before any output, the provider's non-recoverable "provider_unreachable"
//   provider_refused   before any output, the provider's non-recoverable "provider_http_error"
//   wait_cancel        delta, then nothing until a DELETE for the run ends it with a cancellation
//   silence            answers 200, then never writes
//   disconnect         a delta, then the connection is destroyed
//   split_utf8         a delta with multi-byte characters, its bytes cut inside characters
//   crlf               lines ending in CR LF with blank lines between them
//   refuse             status `fake_status` (503) and a body of `fake_body_len` characters
//   malformed_first    a first line that is not JSON
//   malformed_after    a delta, then a line that is not JSON
//   trailing           the last envelope without a line feed
//   trailing_blank     then white space without a line feed
//   trailing_bad       then a fragment that is not an envelope
//   gap                sequences 0, 1, 3
//   long_line          one line of `fake_line_bytes` bytes
//   trailer            chunked by hand: two deltas, then a trailer field of `fake_trailer_bytes`
//                      characters (70,000)
//   extension          chunked by hand: a delta whose chunk carries an extension of
//                      `fake_extension_bytes` characters (16), then a delta
//   flood              `fake_envelopes` small deltas (1,000), written as the reader takes them
//   interim_forever    interim "100 Continue" heads every 50 ms and never a final head, until the
//                      connection closes; a DELETE for the run is answered 202
//   answer_on_cancel   no head until a DELETE for the run comes: then, before that DELETE is
//                      answered, the head and a delta; the DELETE's end of the run a cancellation
//   orphans            `fake_envelopes` tool calls (1,000) that never get a result, then a usage;
//                      each call id `fake_id_bytes` (14) long
//   long_lines         `fake_lines` (12) deltas of `fake_line_bytes` characters each (or reasoning
//                      deltas when `fake_reasoning` is set), written as the reader takes them
//   flood takes `fake_text` as each delta's text (default "x").
// Control: GET /__requests lists {method, path, authorization, body}; PUT /__config sets
// {delete_status, delete_delay_ms, deletes_to_end, end_delay_ms, scenario, fake_secret and the fake_ sizes}: without a status a DELETE answers
// 202 for a waiting run and 404 otherwise, and the `deletes_to_end`th (1st) DELETE ends the run `end_delay_ms` (20) after its answer; the scenario serves requests that name none (as the desktop's own
// requests do). Prints {"port":N}; exits when standard input closes.
import http from 'node:http';

const argv = process.argv.slice(2);
const token = argv[argv.indexOf('--token') + 1];
const requests = [];
const config = { delete_status: null, delete_delay_ms: 0, deletes_to_end: 1, end_delay_ms: 20, scenario: null };
const deletes = new Map();  // run id -> DELETEs received
const waiting = new Map();  // run id -> function ending the run with a cancellation
const unanswered = new Map();  // run id -> function answering the run's head (answer_on_cancel)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function envelopes(req) {
  let sequence = 0;
  return (event, data, overrides = {}) => {
    const e = {
      schema_version: 'tarnquiver-conversation-runtime-event-v1',
      event_id: `${req.run_id}:${sequence}`,
      run_id: req.run_id,
      session_id: req.session_id,
      runtime_id: 'scripted-runtime',
      sequence,
      emitted_at: '2026-01-01T00:00:00.000Z',
      event,
      data,
      ...overrides,
    };
    sequence += 1;
    return JSON.stringify(e);
  };
}

const delta = (text, role = 'primary') => ({ role, text, model: 'scripted' });
const usage = { role: 'primary', model: 'scripted', input_tokens: 10, output_tokens: 5, reasoning_tokens: 0,
  cached_input_tokens: 0, total_tokens: 15, source: 'provider', complete: true };

async function run(req, res, body) {
  const e = envelopes(body);
  const scenario = body.fake_scenario || config.scenario || 'ok';
  const lines = (list, end = '\n') => res.write(list.map((l) => l + end).join(''));
  if (scenario === 'refuse') {
    res.writeHead(body.fake_status || 503, { 'content-type': 'text/plain' });
    res.end('x'.repeat(body.fake_body_len || 10));
    return;
  }
  if (scenario === 'interim_forever') {
    waiting.set(body.run_id, () => {});
    const timer = setInterval(() => res.socket.write('HTTP/1.1 100 Continue\r\n\r\n'), 50);
    await new Promise((resolve) => res.socket.on('close', resolve));
    clearInterval(timer);
    waiting.delete(body.run_id);
    return;
  }
  if (scenario === 'answer_on_cancel') {
    await new Promise((resolve) => {
      unanswered.set(body.run_id, () => {
        res.writeHead(200, { 'content-type': 'application/x-ndjson' });
        lines([e('delta', delta('late'))]);
      });
      waiting.set(body.run_id, () => {
        // Once, and only to a reader still there.
        if (!res.headersSent || res.writableEnded || res.destroyed) return resolve();
        lines([e('cancellation', { stage: 'provider', reason: 'stopped by the desktop' })]);
        resolve();
      });
      res.on('close', resolve);
    });
    unanswered.delete(body.run_id);
    waiting.delete(body.run_id);
    if (!res.writableEnded && !res.destroyed) res.end();
    return;
  }
  if (scenario === 'trailer' || scenario === 'extension') {
    await framed(res.socket, scenario, body, e);
    return;
  }
  res.writeHead(200, { 'content-type': 'application/x-ndjson' });
  switch (scenario) {
    case 'ok':
      lines([e('message', { role: 'user', text: 'hi', model: null, logical_context_window_tokens: null, provider_context_window_tokens: null }),
        e('delta', delta('Hel')), e('delta', delta('lo')), e('usage', usage),
        e('message', { role: 'primary', text: 'Hello', model: 'scripted', logical_context_window_tokens: null, provider_context_window_tokens: null })]);
      break;
    case 'tool_round':
      lines([e('tool_call', { call_id: 'c1', name: 'status', raw_arguments: '{"verbose":true}', parsed_arguments: null, parse_error: null }),
        e('tool_result', { call_id: 'c1', name: 'status', ok: true, result: { slots: 0 } }),
        e('delta', delta('done')), e('usage', usage)]);
      break;
    case 'supervision':
      lines([e('delta', delta('wrong', 'student')),
        e('supervisor_verdict', { verdict: 'interrupt', source: 'model', supervisor_model: 'big', marker_id: 'm1', reason: 'off topic' }),
        e('student_interruption', { marker_id: 'm1', reason: 'off topic', partial_text: 'wrong', after_chars: 5 }),
        e('teacher_continuation', { marker_id: 'm1', reason: 'off topic', teacher_model: 'big', from_partial_chars: 0, output_mode: 'replace' }),
        e('delta', delta('Hi', 'teacher')), e('delta', delta('!', 'teacher'))]);
      break;
    case 'error':
      lines([e('delta', delta('partial')),
        e('error', { stage: 'provider', code: 'provider_http_error', message: `provider exploded with key ${body.fake_secret ?? config.fake_secret ?? body.provider_api_key}`, recoverable: false })]);
      break;
    case 'provider_unreachable':
      lines([e('error', { stage: 'provider', code: 'provider_unreachable', message: 'provider request failed: fetch failed: bad port', recoverable: false })]);
      break;
    case 'provider_refused':
      lines([e('error', { stage: 'provider', code: 'provider_http_error', message: 'provider returned 401: bad key', recoverable: false })]);
      break;
    case 'recoverable_error':
      lines([e('error', { stage: 'tools', code: 'slow', message: 'tool was slow', recoverable: true }), e('delta', delta('fine'))]);
      break;
    case 'wait_cancel':
      lines([e('delta', delta('working'))]);
      await new Promise((resolve) => {
        waiting.set(body.run_id, () => {
          lines([e('cancellation', { stage: 'provider', reason: 'stopped by the desktop' })]);
          resolve();
        });
        res.on('close', resolve);
      });
      waiting.delete(body.run_id);
      break;
    case 'silence':
      res.flushHeaders();
      await new Promise((resolve) => res.on('close', resolve));
      return;
    case 'disconnect':
      lines([e('delta', delta('half'))]);
      await sleep(50);
      res.destroy();
      return;
    case 'split_utf8': {
      const bytes = Buffer.from(`${e('delta', delta('h\u00e9llo \u6a21\u578b'))}\n`);
      const cut = bytes.indexOf(Buffer.from('\u00e9')) + 1;
      const cut2 = bytes.indexOf(Buffer.from('\u6a21')) + 2;
      for (const part of [bytes.subarray(0, cut), bytes.subarray(cut, cut2), bytes.subarray(cut2)]) {
        res.write(part);
        await sleep(30);
      }
      break;
    }
    case 'crlf':
      res.write(`${e('delta', delta('a'))}\r\n\r\n  \r\n${e('delta', delta('b'))}\r\n`);
      break;
    case 'malformed_first':
      res.write('not json\n');
      break;
    case 'malformed_after':
      lines([e('delta', delta('text'))]);
      await sleep(30);
      res.write('{"oops"\n');
      break;
    case 'trailing':
      res.write(`${e('delta', delta('a'))}\n${e('delta', delta('b'))}`);
      break;
    case 'trailing_blank':
      res.write(`${e('delta', delta('a'))}\n   `);
      break;
    case 'trailing_bad':
      res.write(`${e('delta', delta('a'))}\n{"schema_version":`);
      break;
    case 'gap':
      lines([e('delta', delta('a')), e('delta', delta('b')), e('delta', delta('c'), { sequence: 3, event_id: `${body.run_id}:3` })]);
      break;
    case 'long_line':
      res.write('x'.repeat(body.fake_line_bytes || 1024));
      await sleep(10);
      res.write('\n');
      break;
    case 'flood': {
      const total = body.fake_envelopes ?? config.fake_envelopes ?? 1000;
      const text = body.fake_text ?? config.fake_text ?? 'x';
      for (let i = 0; i < total;) {
        let batch = '';
        for (let n = 0; n < 1000 && i < total; n += 1, i += 1) batch += `${e('delta', delta(text))}\n`;
        if (!res.write(batch)) await new Promise((resolve) => res.once('drain', resolve));
      }
      break;
    }
    case 'orphans': {
      const total = body.fake_envelopes ?? config.fake_envelopes ?? 1000;
      const idBytes = body.fake_id_bytes ?? config.fake_id_bytes ?? 14;
      for (let i = 0; i < total;) {
        let batch = '';
        for (let n = 0; n < 1000 && i < total; n += 1, i += 1) {
          batch += `${e('tool_call', { call_id: `call_${String(i).padStart(9, '0')}`.padEnd(idBytes, 'x'), name: 'status', raw_arguments: '{}', parsed_arguments: null, parse_error: null })}\n`;
        }
        if (!res.write(batch)) await new Promise((resolve) => res.once('drain', resolve));
      }
      lines([e('usage', usage)]);
      break;
    }
    case 'long_lines': {
      const count = body.fake_lines ?? config.fake_lines ?? 12;
      const size = body.fake_line_bytes ?? config.fake_line_bytes ?? 1024;
      const kind = (body.fake_reasoning ?? config.fake_reasoning) ? 'reasoning_delta' : 'delta';
      const text = 'w '.repeat(Math.floor(size / 2));
      for (let i = 0; i < count; i += 1) {
        if (!res.write(`${e(kind, delta(text))}\n`)) await new Promise((resolve) => res.once('drain', resolve));
      }
      lines([e('usage', usage)]);
      break;
    }
    default:
      lines([e('error', { stage: 'fake', code: 'unknown_scenario', message: `unknown scenario ${scenario}`, recoverable: false })]);
  }
  res.end();
}

// Writes, waiting while the reader is behind.
async function put(socket, text) {
  if (!socket.write(text)) await new Promise((resolve) => socket.once('drain', resolve));
}

// An answer whose chunked framing is written by hand, with what the library would not send.
async function framed(socket, scenario, body, e) {
  const chunk = (text) => `${Buffer.byteLength(text).toString(16)}\r\n${text}\r\n`;
  await put(socket, 'HTTP/1.1 200 OK\r\ncontent-type: application/x-ndjson\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n');
  if (scenario === 'trailer') {
    await put(socket, chunk(`${e('delta', delta('a'))}\n`) + chunk(`${e('delta', delta('b'))}\n`));
    await put(socket, `0\r\nx-digest: ${'t'.repeat(body.fake_trailer_bytes ?? config.fake_trailer_bytes ?? 70000)}\r\n\r\n`);
  } else {
    const first = `${e('delta', delta('a'))}\n`;
    await put(socket, `${Buffer.byteLength(first).toString(16)};note=`);
    let left = body.fake_extension_bytes ?? config.fake_extension_bytes ?? 16;
    const piece = 'e'.repeat(1 << 20);
    while (left > 0) {
      const n = Math.min(left, piece.length);
      await put(socket, n === piece.length ? piece : piece.slice(0, n));
      left -= n;
    }
    await put(socket, `\r\n${first}\r\n${chunk(`${e('delta', delta('b'))}\n`)}0\r\n\r\n`);
  }
  socket.end();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString('utf8');
    let body = null;
    try {
      body = text ? JSON.parse(text) : null;
    } catch {
      body = text;
    }
    if (req.url === '/__requests') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(requests));
      return;
    }
    if (req.url === '/__config' && req.method === 'PUT') {
      Object.assign(config, body);
      res.writeHead(204);
      res.end();
      return;
    }
    requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization ?? null, body });
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { 'content-type': 'text/plain' });
      res.end('unauthorized');
      return;
    }
    if (req.method === 'POST' && req.url === '/v1/runs') {
      await run(req, res, body);
      return;
    }
    const cancel = /^\/v1\/runs\/(.+)$/.exec(req.url);
    if (req.method === 'DELETE' && cancel) {
      const runId = decodeURIComponent(cancel[1]);
      unanswered.get(runId)?.();
      unanswered.delete(runId);
      if (config.delete_delay_ms) await sleep(config.delete_delay_ms);
      const end = waiting.get(runId);
      const status = config.delete_status ?? (end ? 202 : 404);
      res.writeHead(status);
      res.end();
      const count = (deletes.get(runId) ?? 0) + (end ? 1 : 0);
      deletes.set(runId, count);
      if (end && status < 300 && count >= config.deletes_to_end) setTimeout(end, config.end_delay_ms);
      return;
    }
    res.writeHead(404);
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
