// The frame shared by the scripted model providers: a loopback HTTP service that answers each
// completion request with the next turn of its script and keeps every request for the test.
// Node built-ins only.
//
// Script: {"turns": [turn, ...], "require_key": "...", "max_prompt_chars": N, "close_kept": true}
// given with --script FILE or --script-json TEXT; each completion request takes the next turn (the
// last one repeats). With max_prompt_chars, a request whose messages (as JSON) are longer is
// refused with 400 as exceeding the model's context, and takes no turn. With close_kept, a
// request that comes on a connection which has already carried one is recorded as soon as its
// head has come, then its connection is closed without reading the rest or answering a byte.
// With close_kept_after_ms N, such a request is read whole and recorded, and its connection is
// closed N ms later without a byte of answer, as a provider does that took the request, worked
// on it and went away.
// A turn, all fields optional:
//   text             answer text: a string, or a list of pieces streamed one by one
//   reasoning        list of reasoning pieces, streamed before the text
//   tool_calls       [{id, name, arguments (text, or a list of pieces)}]
//   usage            {input, output, reasoning, cached}; none sends no usage at all
//   status, body     answer with this failure status and text instead of a stream
//   stream_error     after the pieces, an error inside the stream
//   stall_after_ms   after the pieces, stay silent this long before ending
//   drop             after the pieces, destroy the connection
//   piece_delay_ms   wait between pieces
//   head_delay_ms    wait this long before answering at all
//   unbroken_mib     instead of events, this many pieces of 1 MiB that never end a line
// Control: GET /__requests lists {method, path, headers, body, client_port} of every request so
// far; client_port tells which requests came over one connection.
// Prints {"port":N} once it listens; exits when its standard input closes.
import http from 'node:http';
import fs from 'node:fs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function serveProvider({ completionPath, checkKey, stream }) {
  const argv = process.argv.slice(2);
  let script = { turns: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--script') script = JSON.parse(fs.readFileSync(argv[++i], 'utf8'));
    else if (argv[i] === '--script-json') script = JSON.parse(argv[++i]);
  }
  const requests = [];
  let served = 0;
  const carried = new WeakSet();  // connections that have carried a request

  const server = http.createServer((req, res) => {
    if (script.close_kept && carried.has(req.socket)) {
      requests.push({ method: req.method, path: req.url, headers: req.headers, body: null, client_port: req.socket.remotePort, closed: true });
      req.socket.destroy();
      return;
    }
    const kept = carried.has(req.socket);
    carried.add(req.socket);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (script.close_kept_after_ms !== undefined && kept && req.method === 'POST') {
        requests.push({ method: req.method, path: req.url, headers: req.headers, body: null, client_port: req.socket.remotePort, closed: true });
        await sleep(script.close_kept_after_ms);
        req.socket.destroy();
        return;
      }
      if (req.method === 'GET' && req.url === '/__requests') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(requests));
        return;
      }
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      requests.push({ method: req.method, path: req.url, headers: req.headers, body, client_port: req.socket.remotePort });
      if (req.method !== 'POST' || req.url !== completionPath) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      if (script.require_key && !checkKey(req.headers, script.require_key)) {
        res.writeHead(401, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'invalid api key' } }));
        return;
      }
      if (script.max_prompt_chars && JSON.stringify(body && body.messages).length > script.max_prompt_chars) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: "This model's maximum context length is exceeded", type: 'invalid_request_error' } }));
        return;
      }
      const turns = script.turns || [];
      const turn = turns[Math.min(served, turns.length - 1)] || { text: '' };
      served += 1;
      if (turn.head_delay_ms) await sleep(turn.head_delay_ms);
      if (turn.status) {
        res.writeHead(turn.status, { 'content-type': 'text/plain' });
        res.end(turn.body ?? 'failure');
        return;
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      if (turn.unbroken_mib) {
        const piece = Buffer.alloc(1024 * 1024, 'x');
        res.write('data: ');
        for (let i = 0; i < turn.unbroken_mib && !res.destroyed; i++) {
          if (!res.write(piece)) await new Promise((resolve) => { res.once('drain', resolve); res.once('close', resolve); });
        }
        res.end();
        return;
      }
      const send = async (event, data) => {
        if (turn.piece_delay_ms) await sleep(turn.piece_delay_ms);
        res.write(`${event ? `event: ${event}\n` : ''}data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
      };
      try {
        await stream(turn, send, body);
        if (turn.stall_after_ms) await sleep(turn.stall_after_ms);
        if (turn.drop) {
          res.destroy();
          return;
        }
      } catch {
        // The client went away.
      }
      res.end();
    });
  });
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

export function pieces(value) {
  if (value === undefined || value === null) return [];
  return Array.isArray(value) ? value : [value];
}
