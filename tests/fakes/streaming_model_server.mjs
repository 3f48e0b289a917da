#!/usr/bin/env node
// A stand-in model server for a slot that is chatted with: started like a real one (--model DIR
// --host H --port N ...), ready at once (GET /v1/models answers 200), and POST
// /v1/chat/completions answers with the pieces of DIR/fake-server.json's "reply" (a list of
// strings; default ["fake ", "reply"]): as server-sent chunks with usage when the request asks
// to stream, else as one completion. Every start appends {"pid", "argv"} as one JSON line to
// FAKE_MODEL_SERVER_ARGV when set. Node built-ins only.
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
const reply = Array.isArray(config.reply) ? config.reply.map(String) : ['fake ', 'reply'];

if (process.env.FAKE_MODEL_SERVER_ARGV) {
  appendFileSync(process.env.FAKE_MODEL_SERVER_ARGV, JSON.stringify({ pid: process.pid, argv }) + '\n');
}

const usage = { prompt_tokens: 7, completion_tokens: reply.length, total_tokens: 7 + reply.length };

const server = createServer((req, res) => {
  const send = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  if (req.method === 'GET' && req.url === '/v1/models') {
    return send(200, { object: 'list', data: [{ id: model, object: 'model' }] });
  }
  if (req.method !== 'POST' || req.url !== '/v1/chat/completions') return send(404, { error: 'not found' });
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let body = {};
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return send(400, { error: 'body is not JSON' });
    }
    if (!body.stream) {
      return send(200, {
        id: 'chatcmpl-fake', object: 'chat.completion', model,
        choices: [{ index: 0, message: { role: 'assistant', content: reply.join('') }, finish_reason: 'stop' }],
        usage,
      });
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const event = (data) => res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
    const chunk = (delta, finish = null) => ({
      id: 'chatcmpl-fake', object: 'chat.completion.chunk', model, choices: [{ index: 0, delta, finish_reason: finish }],
    });
    event(chunk({ role: 'assistant' }));
    for (const piece of reply) event(chunk({ content: piece }));
    event(chunk({}, 'stop'));
    event({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', model, choices: [], usage });
    event('[DONE]');
    res.end();
  });
});
server.listen(port, host);
