// A stand-in for the model catalogue, its signed download sessions and the file hosts behind
// them, on 127.0.0.1, with the faults a snapshot download must survive. Node built-ins only.
//
// Usage: node file_host.mjs [--models-json TEXT] [--models FILE]
// Prints {"port":N} as its first stdout line once it listens; exits when stdin closes.
//
// Script: {"models": [model, ...]}. A model: {"id", "name"?, "files": [file, ...],
//   "session_status"?: answer the session with this status, "session_body"?: raw session text,
//   "catalog"?: keys merged into its catalogue row}.
// A file: {"name", and its bytes as one of "content" (text), "base64", "size" (generated
//   pattern) or "path" (a file on disk, streamed), plus optional
//   "manifest": keys merged into its manifest entry (null values stay null),
//   "omit": manifest keys to leave out ("size_bytes", "sha256", "name", ...),
//   "no_length": true sends the body chunked, without Content-Length,
//   "fault": one of
//     ignore_range      a Range header is ignored: 200 with the whole file
//     wrong_start       a ranged answer is 206 from byte 0, saying so in Content-Range
//     no_content_range  a ranged answer is 206 without Content-Range
//     short             the body lacks its last `short_by` (10) bytes, and says it is whole
//     flip              one byte (at `flip_at`, default the middle) is changed
//     416               a ranged request is refused with 416
//     drop              the connection is cut after `after` bytes of the body
//     stall             the body stops after `after` bytes and the answer never ends
//     redirect_scheme   302 to `location` (default ftp://127.0.0.1/file)
//     redirect          302 to the same file on a path without faults
//     status            answer with `status` and no body
//   "fault_times": how many requests see the fault (default: all)}.
// Paths: GET /catalog, GET /session?model=ID, GET /files/ID/NAME (NAME percent-encoded as one
// segment), GET /raw/ID/NAME (never faulty). Control: GET /__requests lists {method, path,
// range} of every request so far, DELETE /__requests clears it, PUT /__models replaces the script.
import http from 'node:http';
import fs from 'node:fs';
import crypto from 'node:crypto';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parseArgs(argv) {
  let script = { models: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--models-json') script = JSON.parse(argv[++i]);
    else if (arg === '--models') script = JSON.parse(fs.readFileSync(argv[++i], 'utf8'));
    else throw new Error(`unknown argument ${arg}`);
  }
  return script;
}

function generated(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 31 + (i >> 8) * 7 + 11) & 0xff;
  return bytes;
}

async function sha256OfPath(path) {
  const hash = crypto.createHash('sha256');
  for await (const piece of fs.createReadStream(path)) hash.update(piece);
  return hash.digest('hex');
}

// Turns the script into served files with their bytes (or path), size and hash.
async function prepare(script) {
  const models = new Map();
  for (const model of script.models || []) {
    const files = [];
    for (const file of model.files || []) {
      const served = { ...file, served: 0 };
      if (file.path !== undefined) {
        served.size = fs.statSync(file.path).size;
        const given = file.manifest?.sha256;
        served.sha256 = typeof given === 'string' ? given : await sha256OfPath(file.path);
      } else {
        if (file.content !== undefined) served.bytes = Buffer.from(file.content);
        else if (file.base64 !== undefined) served.bytes = Buffer.from(file.base64, 'base64');
        else served.bytes = generated(file.size || 0);
        served.size = served.bytes.length;
        served.sha256 = crypto.createHash('sha256').update(served.bytes).digest('hex');
      }
      files.push(served);
    }
    models.set(model.id, { ...model, files });
  }
  return models;
}

function manifestEntry(base, model, file) {
  const entry = {
    name: file.name,
    url: `${base}/files/${encodeURIComponent(model.id)}/${encodeURIComponent(file.name)}`,
    size_bytes: file.size,
    sha256: file.sha256,
    ...(file.manifest || {}),
  };
  for (const key of file.omit || []) delete entry[key];
  return entry;
}

function parseRange(header) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(header || '');
  if (!m) return null;
  return { start: Number(m[1]), end: m[2] === '' ? null : Number(m[2]) };
}

// Writes bytes [start, end) of the file, with its fault applied.
async function writeBody(res, file, start, end, fault) {
  let limit = end;
  if (fault && (fault.fault === 'drop' || fault.fault === 'stall')) limit = Math.min(end, start + (fault.after ?? 0));
  if (file.bytes) {
    let piece = file.bytes.subarray(start, limit);
    if (fault?.fault === 'flip') {
      piece = Buffer.from(piece);
      const at = (fault.flip_at ?? Math.floor(file.size / 2)) - start;
      if (at >= 0 && at < piece.length) piece[at] ^= 0xff;
    }
    if (piece.length) res.write(piece);
  } else if (limit > start) {
    const stream = fs.createReadStream(file.path, { start, end: limit - 1, highWaterMark: 1 << 20 });
    for await (const piece of stream) {
      if (!res.write(piece)) await new Promise((resolve) => res.once('drain', resolve));
      if (res.destroyed) return;
    }
  }
  if (fault?.fault === 'drop') {
    await sleep(20);
    res.socket?.destroy();
  } else if (fault?.fault !== 'stall') {
    res.end();
  }
}

async function serveFile(req, res, base, model, file, faulty) {
  let fault = null;
  if (faulty && file.fault && (file.fault_times === undefined || file.served < file.fault_times)) fault = file;
  file.served += 1;
  const kind = fault?.fault;
  if (kind === 'status') {
    res.writeHead(fault.status || 500);
    res.end();
    return;
  }
  if (kind === 'redirect_scheme') {
    res.writeHead(302, { location: fault.location || 'ftp://127.0.0.1/file' });
    res.end();
    return;
  }
  if (kind === 'redirect') {
    res.writeHead(302, { location: `${base}/raw/${encodeURIComponent(model.id)}/${encodeURIComponent(file.name)}` });
    res.end();
    return;
  }
  const size = kind === 'short' ? Math.max(0, file.size - (fault.short_by ?? 10)) : file.size;
  const range = kind === 'ignore_range' ? null : parseRange(req.headers.range);
  if (range && (kind === '416' || range.start >= size)) {
    res.writeHead(416, { 'content-range': `bytes */${size}` });
    res.end();
    return;
  }
  const length = (n) => (file.no_length ? {} : { 'content-length': n });
  if (!range) {
    res.writeHead(200, { ...length(size), 'accept-ranges': 'bytes' });
    await writeBody(res, file, 0, size, fault);
    return;
  }
  const end = range.end === null ? size : Math.min(range.end + 1, size);
  const start = kind === 'wrong_start' ? 0 : range.start;
  const headers = { ...length(end - start), 'accept-ranges': 'bytes' };
  if (kind !== 'no_content_range') headers['content-range'] = `bytes ${start}-${end - 1}/${size}`;
  res.writeHead(206, headers);
  await writeBody(res, file, start, end, fault);
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

async function answer(state, req, res, url, base) {
  const parts = url.pathname.split('/').slice(1);
  if (url.pathname === '/catalog') {
    const models = [...state.models.values()].map((m) => ({
      id: m.id,
      name: m.name || m.id,
      loader: 'mlx_vlm',
      session_url: `${base}/session?model=${encodeURIComponent(m.id)}&ttl=21600`,
      approx_gb: 0.001,
      ...(m.catalog || {}),
    }));
    json(res, 200, { schema_version: 'tarnquiver.model_catalog.v1', models });
    return;
  }
  if (url.pathname === '/session') {
    const model = state.models.get(url.searchParams.get('model'));
    if (!model) return json(res, 404, { error: 'unknown model' });
    if (model.session_status) return json(res, model.session_status, { error: 'session refused' });
    if (model.session_body !== undefined) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(model.session_body);
      return;
    }
    json(res, 200, { files: model.files.map((f) => manifestEntry(base, model, f)) });
    return;
  }
  if ((parts[0] === 'files' || parts[0] === 'raw') && parts.length === 3) {
    const model = state.models.get(decodeURIComponent(parts[1]));
    const file = model?.files.find((f) => f.name === decodeURIComponent(parts[2]));
    if (!file) return json(res, 404, { error: 'no such file' });
    await serveFile(req, res, base, model, file, parts[0] === 'files');
    return;
  }
  json(res, 404, { error: `no route for ${url.pathname}` });
}

async function main() {
  const state = { models: await prepare(parseArgs(process.argv.slice(2))), requests: [] };
  let base = '';
  const server = http.createServer((req, res) => {
    const pieces = [];
    req.on('data', (piece) => pieces.push(piece));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/__requests') {
        if (req.method === 'DELETE') state.requests.length = 0;
        return json(res, 200, state.requests);
      }
      if (url.pathname === '/__models' && req.method === 'PUT') {
        prepare(JSON.parse(Buffer.concat(pieces).toString('utf8'))).then((models) => {
          state.models = models;
          res.writeHead(204);
          res.end();
        });
        return;
      }
      state.requests.push({ method: req.method, path: url.pathname, range: req.headers.range ?? null });
      answer(state, req, res, url, base).catch((err) => {
        process.stderr.write(`file_host: ${err.stack}\n`);
        res.socket?.destroy();
      });
    });
  });
  server.listen(0, '127.0.0.1', () => {
    base = `http://127.0.0.1:${server.address().port}`;
    process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
  });
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('error', () => process.exit(0));
}

main();
