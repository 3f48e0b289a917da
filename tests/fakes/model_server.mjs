#!/usr/bin/env node
// A stand-in model server that speaks the part of the OpenAI-compatible API residency relies on.
// It takes the arguments a model server is started with (--model DIR --host H --port N ...) and
// behaves as told by DIR/fake-server.json, else by the environment:
//   mode            "ready" (default): GET /v1/models answers 200 once ready_ms have passed
//                   "never": listens but answers 503 forever
//                   "exit": exits with exit_code (default 3) after exit_ms (default 0)
//   ready_ms        delay before readiness (FAKE_MODEL_SERVER_READY_MS)
//   ignore_term     true: SIGTERM is ignored
// Every start appends {"pid", "argv"} as one JSON line to FAKE_MODEL_SERVER_ARGV when set.
// POST /v1/chat/completions answers a canned completion naming the model.
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

const argv = process.argv.slice(2);
const flag = (name) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : undefined;
};
const model = flag('--model') ?? '';
const host = flag('--host') ?? '127.0.0.1';
const port = Number(flag('--port') ?? 0);

let config = {};
try {
  config = JSON.parse(readFileSync(join(model, 'fake-server.json'), 'utf8'));
} catch {
  config = {};
}
const mode = config.mode ?? process.env.FAKE_MODEL_SERVER_MODE ?? 'ready';
const readyMs = Number(config.ready_ms ?? process.env.FAKE_MODEL_SERVER_READY_MS ?? 0);

if (process.env.FAKE_MODEL_SERVER_ARGV) {
  appendFileSync(process.env.FAKE_MODEL_SERVER_ARGV, JSON.stringify({ pid: process.pid, argv }) + '\n');
}
if (config.ignore_term) process.on('SIGTERM', () => {});

if (mode === 'exit') {
  setTimeout(() => process.exit(Number(config.exit_code ?? 3)), Number(config.exit_ms ?? 0));
} else {
  const started = Date.now();
  const server = createServer((req, res) => {
    const send = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    const ready = mode === 'ready' && Date.now() - started >= readyMs;
    if (req.method === 'GET' && req.url === '/v1/models') {
      if (!ready) return send(503, { error: 'loading' });
      return send(200, { object: 'list', data: [{ id: model, object: 'model' }] });
    }
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      req.resume();
      req.on('end', () => {
        if (!ready) return send(503, { error: 'loading' });
        send(200, {
          id: 'chatcmpl-fake',
          object: 'chat.completion',
          model,
          choices: [{ index: 0, message: { role: 'assistant', content: 'fake reply' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 },
        });
      });
      return;
    }
    send(404, { error: 'not found' });
  });
  server.listen(port, host);
}
