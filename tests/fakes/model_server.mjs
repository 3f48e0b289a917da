#!/usr/bin/env node
// A stand-in model server that speaks the part of the OpenAI-compatible API residency relies on.
// It takes the arguments a model server is started with (--model DIR --host H --port N ...) and
// behaves as told by DIR/fake-server.json, else by the environment:
//   mode            "ready" (default): GET /v1/models answers 200 once ready_ms have passed
//                   "never": listens but answers 503 forever
//                   "exit": exits with exit_code (default 3) after exit_ms (default 0)
//   ready_ms        delay before readiness (FAKE_MODEL_SERVER_READY_MS)
//   listen_ms       delay before the port is bound (a server that loads its model first)
//   stderr          a text written to standard error at start (before an "exit" mode exits)
//   ignore_term     true: SIGTERM is ignored
//   tool_call       {"name", "arguments"}: while the request offers that tool and holds no tool
//                   result yet, the answer is a call of it (FAKE_MODEL_SERVER_TOOL_CALL, as JSON)
//   reply           a list of strings: the answer, streamed one chunk per string
//   record          a file: every chat completion request body is appended to it as one JSON line
//   echo            true: the answer is "answer: " and the last user message, and the usage
//                   counts the request's messages (prompt tokens = bytes of their JSON), so what
//                   a row stores depends on exactly what its request held
//   answer          "json": a whole chat completion even when a stream is asked for;
//                   "garbage": 200 with a body that is neither
//   stall_on        a text: a request whose last user message holds it is never answered
// Every start appends {"pid", "argv"} as one JSON line to FAKE_MODEL_SERVER_ARGV when set.
// POST /v1/chat/completions answers a canned completion naming the model ("fake reply", or,
// once the request holds a tool result, "fake reply after tool: " and the last result), as
// server-sent events when the request asks for a stream.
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
const listenMs = Number(config.listen_ms ?? 0);
const replyPieces = Array.isArray(config.reply) ? config.reply.map(String) : null;
const echo = config.echo === true;
const answerForm = config.answer ?? 'stream';
const stallOn = typeof config.stall_on === 'string' ? config.stall_on : null;
const toolCall = config.tool_call ??
  (process.env.FAKE_MODEL_SERVER_TOOL_CALL ? JSON.parse(process.env.FAKE_MODEL_SERVER_TOOL_CALL) : null);

if (process.env.FAKE_MODEL_SERVER_ARGV) {
  appendFileSync(process.env.FAKE_MODEL_SERVER_ARGV, JSON.stringify({ pid: process.pid, argv }) + '\n');
}
if (config.ignore_term) process.on('SIGTERM', () => {});

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const event of events) res.write(`data: ${JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', model, ...event })}\n\n`);
  res.end('data: [DONE]\n\n');
}

if (typeof config.stderr === 'string') process.stderr.write(config.stderr);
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
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        if (!ready) return send(503, { error: 'loading' });
        let body = {};
        try {
          body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        } catch {
          body = {};
        }
        const messages = Array.isArray(body.messages) ? body.messages : [];
        if (config.record) appendFileSync(config.record, JSON.stringify(body) + '\n');
        const lastUser = [...messages].reverse().find((m) => m && m.role === 'user');
        const userText = lastUser ? (typeof lastUser.content === 'string' ? lastUser.content : JSON.stringify(lastUser.content)) : '';
        if (stallOn !== null && userText.includes(stallOn)) return;
        if (answerForm === 'garbage') {
          res.writeHead(200, { 'content-type': 'text/html' });
          return res.end('<html>upstream proxy error page</html>');
        }
        const results = messages.filter((m) => m && m.role === 'tool');
        const offered = Array.isArray(body.tools) && body.tools.some((t) => t && t.function && t.function.name === toolCall?.name);
        let usage = { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3 };
        if (toolCall && offered && !results.length) {
          const call = { id: 'call_fake_1', type: 'function',
            function: { name: toolCall.name, arguments: JSON.stringify(toolCall.arguments ?? {}) } };
          if (!body.stream) {
            return send(200, { id: 'chatcmpl-fake', object: 'chat.completion', model, usage,
              choices: [{ index: 0, message: { role: 'assistant', content: null, tool_calls: [call] }, finish_reason: 'tool_calls' }] });
          }
          return sse(res, [{ choices: [{ index: 0, delta: { role: 'assistant', tool_calls: [{ index: 0, ...call }] } }] },
            { choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }, { choices: [], usage }]);
        }
        const pieces = echo ? [`answer: ${userText}`] : replyPieces ??
          [results.length ? `fake reply after tool: ${results[results.length - 1].content}` : 'fake reply'];
        const content = pieces.join('');
        if (echo) {
          const prompt = Buffer.byteLength(JSON.stringify(messages));
          usage = { prompt_tokens: prompt, completion_tokens: content.length, total_tokens: prompt + content.length };
        }
        if (!body.stream || answerForm === 'json') {
          return send(200, { id: 'chatcmpl-fake', object: 'chat.completion', model, usage,
            choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }] });
        }
        sse(res, [...pieces.map((piece) => ({ choices: [{ index: 0, delta: { role: 'assistant', content: piece } }] })),
          { choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }, { choices: [], usage }]);
      });
      return;
    }
    send(404, { error: 'not found' });
  });
  setTimeout(() => server.listen(port, host), listenMs);
}
