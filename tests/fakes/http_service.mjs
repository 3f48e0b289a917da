// A scriptable HTTP service on 127.0.0.1, standing in for the hosted services, file hosts and
// local runtimes that the application talks to. Node built-ins only.
//
// Usage: node http_service.mjs [--routes FILE] [--routes-json TEXT] [--log FILE]
//                               [--tls-key FILE --tls-cert FILE]   (serve HTTPS instead)
// Prints {"port":N} as its first stdout line once it listens. Exits when stdin closes, so a
// test that dies never leaves it behind.
//
// Script: {"routes": [route, ...]} (or a bare array). A route matches on `path` (exact, query
// excluded) or `path_prefix`, and optionally `method`; the first match wins. Its answer is the
// route itself, or, when it has `responses`, the next entry of that list (the last one repeats).
// Answer fields, all optional:
//   status (200), headers {name: value}, body (text), json (any value, sent as JSON),
//   delay_ms          wait before the status line and headers
//   chunks            [{data or base64, delay_ms}] or texts, written one by one (chunked
//                     unless a content-length header is scripted); base64 carries raw bytes
//   lines             [value or text] each sent as one NDJSON line, `line_delay_ms` apart
//   then              after chunks/lines: "end" (default), "stall" (never end), "drop" (destroy
//                     the connection)
//   drop              true: destroy the connection before answering
//   redirect          a location; status defaults to 302
//   echo              true: answer {method, path, query, headers, body} as JSON
//   file / file_text  serve a file (path, or inline text) with byte ranges; `range` picks how a
//                     Range header is treated: "honour" (default), "ignore" (200, whole file),
//                     "no_content_range" (206 without Content-Range), "start_at_zero" (206 from
//                     byte 0); `drop_after_bytes` cuts the body short after that many bytes
// Control endpoints: GET /__requests lists the requests received so far (method, path, query,
// headers, body), DELETE /__requests clears it, PUT /__routes replaces the script.
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

function parseArgs(argv) {
  const out = { routes: { routes: [] }, log: null, tlsKey: null, tlsCert: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--routes') out.routes = JSON.parse(fs.readFileSync(next(), 'utf8'));
    else if (arg === '--routes-json') out.routes = JSON.parse(next());
    else if (arg === '--log') out.log = next();
    else if (arg === '--tls-key') out.tlsKey = fs.readFileSync(next());
    else if (arg === '--tls-cert') out.tlsCert = fs.readFileSync(next());
    else throw new Error(`unknown argument ${arg}`);
  }
  return out;
}

function normaliseScript(script) {
  const routes = Array.isArray(script) ? script : script.routes || [];
  return routes.map((route) => ({ ...route, served: 0 }));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function matches(route, method, path) {
  if (route.method && route.method.toUpperCase() !== method) return false;
  if (route.path !== undefined) return route.path === path;
  if (route.path_prefix !== undefined) return path.startsWith(route.path_prefix);
  return true;
}

function pickAnswer(route) {
  if (!Array.isArray(route.responses)) return route;
  const index = Math.min(route.served, route.responses.length - 1);
  route.served += 1;
  return route.responses[index];
}

function queryObject(searchParams) {
  const query = {};
  for (const [key, value] of searchParams) (query[key] ??= []).push(value);
  return query;
}

// Parses "bytes=N-" or "bytes=N-M"; anything else is treated as no range.
function parseRange(header, size) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header || '');
  if (!m) return null;
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (start > end) return { unsatisfiable: true };
  return { start, end };
}

async function writeBody(res, bytes, dropAfter) {
  if (dropAfter !== undefined && dropAfter < bytes.length) {
    res.write(bytes.subarray(0, dropAfter));
    await sleep(20);
    res.socket?.destroy();
    return;
  }
  res.end(bytes);
}

async function serveFile(req, res, answer) {
  const content =
    answer.file_text !== undefined ? Buffer.from(answer.file_text) : fs.readFileSync(answer.file);
  const size = content.length;
  const mode = answer.range || 'honour';
  const headers = { 'accept-ranges': 'bytes', ...(answer.headers || {}) };
  const range = mode === 'ignore' ? null : parseRange(req.headers.range, size);
  if (range?.unsatisfiable) {
    res.writeHead(416, { ...headers, 'content-range': `bytes */${size}` });
    res.end();
    return;
  }
  if (!range) {
    res.writeHead(answer.status || 200, { ...headers, 'content-length': size });
    await writeBody(res, content, answer.drop_after_bytes);
    return;
  }
  const start = mode === 'start_at_zero' ? 0 : range.start;
  const part = content.subarray(start, range.end + 1);
  const partHeaders = { ...headers, 'content-length': part.length };
  if (mode !== 'no_content_range') partHeaders['content-range'] = `bytes ${start}-${range.end}/${size}`;
  res.writeHead(206, partHeaders);
  await writeBody(res, part, answer.drop_after_bytes);
}

async function streamPieces(res, answer) {
  const pieces = answer.lines
    ? answer.lines.map((line) => ({
        data: (typeof line === 'string' ? line : JSON.stringify(line)) + '\n',
        delay_ms: answer.line_delay_ms || 0,
      }))
    : answer.chunks.map((chunk) => {
        if (typeof chunk === 'string') return { data: chunk };
        if (chunk.base64 !== undefined) return { ...chunk, data: Buffer.from(chunk.base64, 'base64') };
        return chunk;
      });
  for (const piece of pieces) {
    if (piece.delay_ms) await sleep(piece.delay_ms);
    if (res.destroyed) return;
    res.write(piece.data);
  }
  const then = answer.then || 'end';
  if (then === 'drop') {
    await sleep(20); // lets the written pieces leave before the reset
    res.socket?.destroy();
  } else if (then === 'end') {
    res.end();
  } // "stall": leave the response open until the client goes away
}

async function answerRequest(state, req, res, url, body) {
  const route = state.routes.find((r) => matches(r, req.method, url.pathname));
  if (!route) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: `no route for ${req.method} ${url.pathname}` }));
    return;
  }
  const answer = pickAnswer(route);
  if (answer.delay_ms) await sleep(answer.delay_ms);
  if (answer.drop) {
    req.socket.destroy();
    return;
  }
  if (answer.file !== undefined || answer.file_text !== undefined) {
    await serveFile(req, res, answer);
    return;
  }
  const headers = { ...(answer.headers || {}) };
  let payload = answer.body;
  if (answer.echo) {
    payload = JSON.stringify({
      method: req.method,
      path: url.pathname,
      query: queryObject(url.searchParams),
      headers: req.headers,
      body: body.toString('utf8'),
    });
    headers['content-type'] ??= 'application/json';
  } else if (answer.json !== undefined) {
    payload = JSON.stringify(answer.json);
    headers['content-type'] ??= 'application/json';
  }
  let status = answer.status || 200;
  if (answer.redirect !== undefined) {
    status = answer.status || 302;
    headers.location = answer.redirect;
  }
  res.writeHead(status, headers);
  if (answer.chunks || answer.lines) {
    await streamPieces(res, answer);
    return;
  }
  res.end(payload ?? '');
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const state = { routes: normaliseScript(options.routes), requests: [] };
  const handler = (req, res) => {
    const pieces = [];
    req.on('data', (piece) => pieces.push(piece));
    req.on('end', () => {
      const body = Buffer.concat(pieces);
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/__requests') {
        if (req.method === 'DELETE') state.requests.length = 0;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(req.method === 'DELETE' ? [] : state.requests));
        return;
      }
      if (url.pathname === '/__routes' && req.method === 'PUT') {
        state.routes = normaliseScript(JSON.parse(body.toString('utf8')));
        res.writeHead(204);
        res.end();
        return;
      }
      const record = {
        method: req.method,
        path: url.pathname,
        query: queryObject(url.searchParams),
        headers: req.headers,
        body: body.toString('utf8'),
      };
      state.requests.push(record);
      if (options.log) fs.appendFileSync(options.log, JSON.stringify(record) + '\n');
      answerRequest(state, req, res, url, body).catch((err) => {
        process.stderr.write(`http_service: ${err.stack}\n`);
        res.socket?.destroy();
      });
    });
  };
  const server = options.tlsKey
    ? https.createServer({ key: options.tlsKey, cert: options.tlsCert }, handler)
    : http.createServer(handler);
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
}

main();
