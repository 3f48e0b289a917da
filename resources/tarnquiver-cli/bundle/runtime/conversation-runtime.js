#!/usr/bin/env node
// The local conversation runtime: a loopback HTTP service that runs conversation requests as
// agent loops and answers each with an NDJSON stream of runtime events. Started and adopted by
// `tarnquiver runtime start`; reached with the bearer token in its state directory. Node
// built-ins only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { RunError, runConversation, isLoopbackUrl, redactor } = require('./agent-loop.js');
const { PROVIDER_SETTING } = require('./provider-turn.js');
const { AddressRefused, credentialAddress } = require('../shared/credential-address.js');
const { TranscriptStore } = require('./session-transcripts.js');
const { checkSupervision } = require('./supervision.js');
const { AsksSweeper } = require('./asks-sweeper.js');
const { RUNTIME_VERSION, EVENT_SCHEMA, ASKS_WATCHED, MAX_REQUEST_BYTES, ASK_NAME, statePaths, readText, readJson, writePrivate,
  adoptedCredential, healthProof, processStart } = require('../shared/runtime-state.js');

const HEARTBEAT_MS = 15_000;
const WATCH_MS = 2_000;
const PRUNE_MS = 60 * 60 * 1000;
// A check waits 3 s at most: an ask further than this from now is one whose check has gone.
const ASK_LIVE_MS = 10_000;
// The most asks one answer carries: far more checks than ever run at once.
const MAX_ASKS = 256;
// The most entries of the asks folder one answer looks through (and clears), and the longest it
// looks, so that a folder flooded with names holds the runtime's loop a few milliseconds at a time.
const MAX_LISTED = 4096;
const LIST_MS = 10;

function bearerMatches(header, token) {
  const m = /^Bearer (.+)$/.exec(header || '');
  if (!m) return false;
  const a = Buffer.from(m[1]);
  const b = Buffer.from(token);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

function sendText(res, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8' });
  res.end(`${text}\n`);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_REQUEST_BYTES) {
        reject(Object.assign(new Error('request body is too large'), { status: 413 }));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Refuses a request that cannot run, with the reason as plain text.
function checkRequest(request, settings) {
  if (!request || typeof request !== 'object' || Array.isArray(request)) return 'the run request must be a JSON object';
  for (const key of ['run_id', 'session_id', 'model', 'base_url']) {
    if (typeof request[key] !== 'string' || request[key].trim() === '') return `the run request needs a non-empty ${key}`;
  }
  if (!Array.isArray(request.messages)) return 'the run request needs a messages list';
  const kind = request.provider_kind ?? 'openai-compatible';
  if (kind !== 'openai-compatible' && kind !== 'anthropic') return `unknown provider_kind ${kind}`;
  let url;
  try {
    url = new URL(request.base_url);
  } catch {
    return `base_url ${request.base_url} is not a URL`;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return `base_url ${request.base_url} is not http or https`;
  const remoteAllowed = request.allow_remote === true && settings.allow_remote === true;
  if (!isLoopbackUrl(request.base_url)) {
    if (!remoteAllowed) return `remote provider ${url.origin} is not allowed for this run`;
    // A remote provider is sent a key: only where the credential rule admits.
    try {
      credentialAddress(request.base_url, 'the run\'s base_url', PROVIDER_SETTING);
    } catch (err) {
      if (err instanceof AddressRefused) return err.message;
      throw err;
    }
  }
  if (request.supervision !== undefined && request.supervision !== null) {
    if (kind !== 'openai-compatible') return 'a supervised run needs an openai-compatible provider';
    return checkSupervision(request.supervision, remoteAllowed);
  }
  return null;
}

class Runtime {
  constructor(stateDir) {
    this.paths = statePaths(stateDir);
    this.token = readText(this.paths.token);
    if (!/^[0-9a-fA-F]{64}$/.test(this.token)) throw new Error(`no runtime token in ${this.paths.token}`);
    this.runtimeId = `tarnquiver-runtime-${crypto.randomBytes(8).toString('hex')}`;
    this.runs = new Map();
    this.answersAsks = false;
    // Folders left in the asks folder are moved out at once and removed a little at each turn.
    this.sweeper = new AsksSweeper(this.paths.asksCleared, () => !this.folderGone());
    this.transcripts = new TranscriptStore(this.paths.sessions);
    this.transcripts.prune();
    // The runtime outlives many desktop sessions, so forgetting cannot wait for its next start.
    this.pruning = setInterval(() => this.transcripts.prune(), PRUNE_MS);
    this.pruning.unref();
    this.server = http.createServer((req, res) => this.route(req, res));
    // A run answers for as long as it takes; only request heads are bounded.
    this.server.requestTimeout = 0;
    this.server.headersTimeout = 30_000;
    this.server.keepAliveTimeout = 5_000;
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        this.baseUrl = `http://127.0.0.1:${this.port}`;
        resolve(this.baseUrl);
      });
    });
  }

  // The state folder is the tool's to make: once it has gone (its home removed, say) nothing is
  // written there again, and the runtime ends when its watch finds no state file.
  folderGone() {
    return !fs.existsSync(this.paths.dir);
  }

  publish() {
    if (this.folderGone()) throw new Error(`the state folder ${this.paths.dir} has gone`);
    writePrivate(this.paths.state, `${JSON.stringify({
      pid: process.pid,
      port: this.port,
      base_url: this.baseUrl,
      runtime_id: this.runtimeId,
      runtime_version: RUNTIME_VERSION,
      event_schema: EVENT_SCHEMA,
      // Named only while the asks are answered: unanswered, each check would wait a second.
      health_asks: this.answersAsks ? ASKS_WATCHED : undefined,
      started_at: (this.startedAt ??= new Date().toISOString()),
      // With the pid, this names the process for good: a check asks only a process that started
      // then, and takes only an answer proving the token.
      process_start: (this.processStart ??= processStart(process.pid)) ?? undefined,
    })}\n`);
  }

  // What the runtime says of itself, over HTTP and in its health record.
  health() {
    return { ok: this.server.listening, runtime_version: RUNTIME_VERSION, event_schema: EVENT_SCHEMA,
      runtime_id: this.runtimeId, pid: process.pid, active_runs: this.runs.size };
  }

  // A status check leaves a challenge in the asks folder, which the runtime watches, since a
  // fresh process pays more to load node's socket stack than the whole exchange costs; the answer
  // is the health record, replaced whole by a rename. No process is signalled, so no other
  // process can be reached by mistake. Where the record cannot be written now, status checks ask
  // over HTTP instead.
  answerAsksAsTheyCome() {
    // The asks the folder's changes named since the last answer, answered first whatever else
    // the folder holds.
    let named = new Set();
    const answer = () => {
      if (this.folderGone()) throw new Error(`the state folder ${this.paths.dir} has gone`);
      const asks = [...named];
      named = new Set();
      writePrivate(this.paths.health, `${JSON.stringify({ ...this.health(), proofs: this.answerAsks(asks) })}\n`);
    };
    try {
      fs.mkdirSync(this.paths.asks, { mode: 0o700 });
    } catch (err) {
      if (err.code !== 'EEXIST') {
        process.stderr.write(`conversation-runtime: status checks will ask over HTTP: ${err.message}\n`);
        return;
      }
    }
    this.sweeper.resume();
    try {
      answer();
      this.asksWatch = fs.watch(this.paths.asks);
    } catch (err) {
      process.stderr.write(`conversation-runtime: status checks will ask over HTTP: ${err.message}\n`);
      return;
    }
    const stopAnswering = (err) => {
      // The check that asked goes unanswered; the next ones ask over HTTP.
      process.stderr.write(`conversation-runtime: status checks will ask over HTTP: ${err.message}\n`);
      this.answersAsks = false;
      this.asksWatch.close();
      // Only a state file that still names this runtime is rewritten: one a newer runtime wrote
      // is its own.
      const current = readJson(this.paths.state);
      if (!current || current.pid !== process.pid || current.runtime_id !== this.runtimeId) return;
      try {
        this.publish();
      } catch (again) {
        process.stderr.write(`conversation-runtime: could not rewrite the state file: ${again.message}\n`);
      }
    };
    let due = false;
    // A burst of asks is answered once; a name that has gone (a check done) asks nothing.
    this.asksWatch.on('change', (type, name) => {
      if (!this.answersAsks || (name && !fs.existsSync(path.join(this.paths.asks, String(name))))) return;
      if (name && ASK_NAME.test(String(name)) && named.size < MAX_ASKS) named.add(String(name));
      if (due) return;
      due = true;
      setImmediate(() => {
        due = false;
        if (!this.answersAsks) return;
        try {
          answer();
        } catch (err) {
          stopAnswering(err);
        }
      });
    });
    this.asksWatch.on('error', stopAnswering);
    this.answersAsks = true;
  }

  // The proof of the token for each check waiting on an answer: each leaves an empty file named
  // after a fresh random challenge, and takes as its answer only a record that carries the keyed
  // digest of that challenge. `named` asks are answered first; then the folder is looked through,
  // a bounded number of entries at a time, and whatever is no ask of a live check (another name,
  // a folder, a link, an ask whose check has gone) is cleared.
  answerAsks(named = []) {
    const proofs = {};
    let dir;
    try {
      // Only the folder the runtime made: nothing is listed or cleared through a link.
      if (!fs.lstatSync(this.paths.asks).isDirectory()) return proofs;
      dir = fs.opendirSync(this.paths.asks);
    } catch {
      return proofs;
    }
    const now = Date.now();
    const live = (name, isFile) => {
      if (!ASK_NAME.test(name) || !isFile) return false;
      try {
        return Math.abs(now - fs.lstatSync(path.join(this.paths.asks, name)).mtimeMs) <= ASK_LIVE_MS;
      } catch {
        return false;
      }
    };
    const prove = (name) => {
      if (Object.keys(proofs).length < MAX_ASKS) proofs[name] = healthProof(this.token, name, process.pid, this.runtimeId, this.baseUrl);
    };
    for (const name of named) {
      let isFile = false;
      try {
        isFile = fs.lstatSync(path.join(this.paths.asks, name)).isFile();
      } catch {
        continue;
      }
      if (live(name, isFile)) prove(name);
    }
    try {
      const until = Number(process.hrtime.bigint() / 1_000_000n) + LIST_MS;
      for (let seen = 0, entry; seen < MAX_LISTED && (entry = dir.readSync()) !== null; seen++) {
        if (live(entry.name, entry.isFile())) prove(entry.name);
        else this.clear(path.join(this.paths.asks, entry.name), entry);
        if (seen % 64 === 63 && Number(process.hrtime.bigint() / 1_000_000n) >= until) break;
      }
    } finally {
      dir.closeSync();
    }
    return proofs;
  }

  // Removes one entry of the asks folder that is no ask: a name at once (never what a link
  // names), a folder by moving it out whole, to be removed a little at each turn of the loop.
  // Nothing here throws: an entry that cannot go now is looked at again by a later answer.
  clear(file, entry) {
    if (entry.isDirectory()) {
      this.sweeper.put(file);
      return;
    }
    try {
      fs.unlinkSync(file);
    } catch (err) {
      if (err.code === 'EISDIR' || err.code === 'EPERM') this.sweeper.put(file);
    }
  }

  // A runtime whose state file is gone or names another process has been replaced or removed:
  // seen at once where the folder's changes are seen, else within the poll.
  watchState(onLost) {
    let lost = false;
    const check = () => {
      const state = readJson(this.paths.state);
      if (!lost && (!state || state.pid !== process.pid)) {
        lost = true;
        onLost();
      }
    };
    this.watch = setInterval(check, WATCH_MS);
    this.watch.unref();
    const name = path.basename(this.paths.state);
    try {
      this.stateWatch = fs.watch(this.paths.dir, (type, file) => {
        if (file === name) check();
      });
      this.stateWatch.on('error', () => this.stateWatch.close());
      this.stateWatch.unref();
    } catch {
      // The poll alone.
    }
  }

  close() {
    clearInterval(this.watch);
    clearInterval(this.pruning);
    if (this.stateWatch) this.stateWatch.close();
    this.answersAsks = false;
    if (this.asksWatch) this.asksWatch.close();
    this.sweeper.stop();
    for (const run of this.runs.values()) run.controller.abort(new Error('runtime stopping'));
    this.server.close();
    this.server.closeAllConnections();
  }

  async route(req, res) {
    try {
      if (!bearerMatches(req.headers.authorization, this.token)) {
        sendText(res, 401, 'unauthorized');
        return;
      }
      const url = new URL(req.url, 'http://runtime');
      if (req.method === 'GET' && url.pathname === '/health') {
        // A check's challenge is answered with the token's digest of it, as in the health record.
        const ask = url.searchParams.get('ask');
        const proof = ask && ASK_NAME.test(ask) ? { proof: healthProof(this.token, ask, process.pid, this.runtimeId, this.baseUrl) } : {};
        const health = JSON.stringify({ ...this.health(), ...proof });
        // With its length the status check takes the answer as soon as it has come whole.
        res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(health) });
        res.end(health);
        return;
      }
      if (req.method === 'POST' && url.pathname === '/v1/runs') {
        await this.startRun(req, res);
        return;
      }
      const cancel = /^\/v1\/runs\/([^/]+)$/.exec(url.pathname);
      if (req.method === 'DELETE' && cancel) {
        const runId = decodeURIComponent(cancel[1]);
        const run = this.runs.get(runId);
        if (!run) {
          sendText(res, 404, `no active run ${runId}`);
          return;
        }
        run.cancelled = true;
        run.controller.abort(Object.assign(new Error('cancellation requested'), { cancelled: true }));
        res.writeHead(202, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ run_id: runId, status: 'cancelling' }));
        return;
      }
      sendText(res, 404, 'not found');
    } catch (err) {
      if (!res.headersSent) sendText(res, err.status || 500, err.message || 'internal error');
      else res.destroy();
    }
  }

  async startRun(req, res) {
    const text = await readBody(req);
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      sendText(res, 400, 'the run request is not JSON');
      return;
    }
    const settings = readJson(this.paths.settings) || {};
    const refusal = checkRequest(request, settings);
    if (refusal) {
      sendText(res, 400, refusal);
      return;
    }
    if (this.runs.has(request.run_id)) {
      sendText(res, 409, `run ${request.run_id} is already active`);
      return;
    }
    const apiKey = readText(this.paths.apiKey);
    // The credential of the desktop whose tool executor the run names.
    const { toolToken, toolBaseUrl } = adoptedCredential(this.paths, request.tool_executor_url);
    const ctx = {
      request,
      toolToken,
      toolBaseUrl,
      transcripts: this.transcripts,
      // The signed-in key goes only to a remote OpenAI-compatible provider the request allows.
      apiKey: request.provider_kind !== 'anthropic' && request.allow_remote === true && !request.provider_api_key
        ? apiKey : '',
      redact: redactor([request.provider_api_key, apiKey, toolToken, this.token]),
    };
    const run = { controller: new AbortController(), cancelled: false };
    this.runs.set(request.run_id, run);

    res.writeHead(200, { 'content-type': 'application/x-ndjson; charset=utf-8', 'cache-control': 'no-store' });
    // The desktop learns at once that the run was accepted, and from then on can cancel it.
    res.flushHeaders();
    let sequence = Number.isInteger(request.initial_sequence) && request.initial_sequence >= 0 ? request.initial_sequence : 0;
    let open = true;
    const emit = (event, data) => {
      if (!open) return;
      const envelope = {
        schema_version: EVENT_SCHEMA,
        event_id: `${request.run_id}:${sequence}`,
        run_id: request.run_id,
        session_id: request.session_id,
        runtime_id: this.runtimeId,
        sequence,
        emitted_at: new Date().toISOString(),
        event,
        data,
      };
      sequence += 1;
      // The envelopes of one turn of the loop leave in one write, and wake the desktop once.
      if (!res.writableCorked) {
        res.cork();
        process.nextTick(() => res.uncork());
      }
      res.write(`${JSON.stringify(envelope)}\n`);
    };
    // Blank lines keep the desktop's silence limit away while a model or a tool thinks.
    const heartbeat = setInterval(() => {
      if (open) res.write('\n');
    }, HEARTBEAT_MS);
    res.on('close', () => {
      if (!res.writableFinished) {
        open = false;
        run.controller.abort(new Error('the desktop closed the stream'));
      }
    });

    const stage = { current: 'starting' };
    try {
      await runConversation(ctx, emit, run.controller.signal, stage);
    } catch (err) {
      if (run.cancelled) {
        emit('cancellation', { stage: stage.current, reason: 'cancellation requested' });
      } else if (err instanceof RunError) {
        emit('error', { stage: err.stage, code: err.code, message: err.message || 'run failed', recoverable: false });
      } else if (!run.controller.signal.aborted) {
        emit('error', { stage: stage.current, code: 'runtime_internal_error',
          message: ctx.redact(err && err.message ? err.message : String(err)), recoverable: false });
      }
    } finally {
      clearInterval(heartbeat);
      this.runs.delete(request.run_id);
      open = false;
      if (!res.destroyed) res.end();
    }
  }
}

async function main(argv) {
  const dirFlag = argv.indexOf('--state-dir');
  if (dirFlag < 0 || !argv[dirFlag + 1]) {
    process.stderr.write('conversation-runtime: --state-dir is required\n');
    return 2;
  }
  const runtime = new Runtime(argv[dirFlag + 1]);
  await runtime.listen(0);
  try {
    runtime.answerAsksAsTheyCome();
    runtime.publish();
  } catch (err) {
    // Unpublished, no status check could find it, so nothing would ever stop it.
    runtime.close();
    throw err;
  }
  const stop = () => {
    runtime.close();
    setTimeout(() => process.exit(0), 200).unref();
  };
  runtime.watchState(stop);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write(`conversation runtime ${RUNTIME_VERSION} listening on ${runtime.baseUrl} (pid ${process.pid})\n`);
  return null;
}

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => {
    if (code !== null) process.exitCode = code;
  }, (err) => {
    process.stderr.write(`conversation-runtime: ${err && err.message ? err.message : err}\n`);
    process.exitCode = 1;
  });
}

module.exports = { RUNTIME_VERSION, EVENT_SCHEMA, Runtime, statePaths, readText, readJson, writePrivate, checkRequest };
