// `tarnquiver runtime status|start|repair`: reports on, starts and repairs the local
// conversation runtime, and hands it the desktop's tool credential and the signed-in API key.
// Node built-ins only.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The service's state files only: a status check loads nothing of the service itself.
const { RUNTIME_VERSION, EVENT_SCHEMA, ASKS_WATCHED, statePaths, readText, readJson, writePrivate, desktopPaths, healthProof,
  processStart } = require('../shared/runtime-state.js');
const { sameText } = require('../shared/digest.js');

const SERVICE_SCRIPT = path.join(__dirname, '..', 'runtime', 'conversation-runtime.js');
const START_WAIT_MS = 30_000;
const LOCK_WAIT_MS = 150_000;
const PROBE_TIMEOUT_MS = 3_000;
const FILE_ASK_WAIT_MS = 1_000;
// How long a retired runtime is given to end by itself before the next one starts.
const RETIRE_WAIT_MS = 3_000;
const LOG_BYTES = 64 * 1024 * 1024;
const PROBE_BODY_LIMIT = 64 * 1024;
// A system's whole certificate bundle is a few hundred kilobytes.
const EXTRA_CA_BYTES = 16 * 1024 * 1024;

function runtimeDir(env = process.env) {
  return path.join(env.HOME || require('node:os').userInfo().homedir, '.tarnquiver', 'runtime', 'conversation');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function pidAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Whether the process the state file names still runs: the pid, at the start time the runtime
// recorded (a pid used again belongs to a later start). This only tells whether to ask it at all;
// what the process is, is proved by its answer. Nothing is ever signalled: by the time a signal
// sent to a pid from a file arrived the pid could be another's, and node has no handle that
// could not be.
function recordedAlive(state) {
  if (!state || !Number.isInteger(state.pid) || state.pid <= 0) return false;
  if (process.platform !== 'linux') return pidAlive(state.pid);
  return typeof state.process_start === 'string' && processStart(state.pid) === state.process_start;
}

const PROBE_HEAD_LIMIT = 16 * 1024;
const TIMED_OUT = 'The operation was aborted due to timeout';

// The status and body length of a plain HTTP/1.0 answer's head (the bytes before its blank line).
function plainHead(head) {
  const lines = head.toString('latin1').split('\r\n');
  const statusLine = /^HTTP\/1\.[01] ([1-9][0-9]{2})(?: |$)/.exec(lines[0]);
  if (!statusLine) throw new Error('health answer is not HTTP');
  let length = null;
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon < 0 ? line.length : colon).trim().toLowerCase();
    const value = colon < 0 ? '' : line.slice(colon + 1).trim();
    // An HTTP/1.0 request takes no transfer coding: a coded answer is not one to guess at.
    if (name === 'transfer-encoding') throw new Error(`health answer came ${value || 'coded'}`);
    if (name === 'content-length') {
      if (!/^[0-9]{1,9}$/.test(value) || (length !== null && Number(value) !== length)) {
        throw new Error('health answer has a malformed content-length');
      }
      length = Number(value);
    }
  }
  if (length !== null && length > PROBE_BODY_LIMIT) throw new Error(`health answer exceeds ${PROBE_BODY_LIMIT} bytes`);
  return { status: Number(statusLine[1]), length };
}

// One GET of the runtime's health answer over a plain socket. A fresh process pays more to load
// and warm node's HTTP client than the whole exchange costs, and the desktop runs this check
// before every chat turn; the runtime's answer is a few hundred bytes, asked for as HTTP/1.0
// so that it comes whole and uncoded.
function plainHealth(url, token, timeoutMs) {
  // The token is read from a file: one that could end the header line is not sent.
  if (!/^[\x21-\x7e]*$/.test(token)) return Promise.reject(new Error('the runtime token holds characters a header cannot carry'));
  return new Promise((resolve, reject) => {
    const net = require('node:net');
    const host = url.hostname.replace(/^\[(.*)\]$/, '$1');
    // Read into one buffer of our own: a fresh process pays a few tenths of a millisecond to
    // run the readable stream's machinery once, for an answer that comes in one piece.
    const socket = net.connect({
      host,
      port: Number(url.port || 80),
      onread: { buffer: Buffer.allocUnsafe(PROBE_HEAD_LIMIT), callback: (n, buf) => onData(Buffer.from(buf.subarray(0, n))) },
    });
    let pending = Buffer.alloc(0);  // the head as it comes, at most its limit
    let head = null;  // the parsed head, once its blank line has come
    const body = [];
    let bodySize = 0;
    let settled = false;
    // The answer goes on at once; closing the socket waits for the next turn of the loop, since
    // node's first teardown of a socket costs about a millisecond that the check need not wait for.
    const settle = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
      setImmediate(() => socket.destroy());
    };
    const answer = () => ({ status: head.status, body: Buffer.concat(body, bodySize).subarray(0, head.length ?? bodySize).toString('utf8') });
    // The limit covers the whole exchange, not only a silence.
    const timer = setTimeout(() => settle(reject, new Error(TIMED_OUT)), timeoutMs);
    socket.on('connect', () => {
      socket.write(`GET ${url.pathname}${url.search} HTTP/1.0\r\nHost: ${url.host}\r\nAuthorization: Bearer ${token}\r\n` +
        'Accept: application/json\r\nConnection: close\r\n\r\n');
    });
    const onData = (chunk) => {
      if (settled) return;
      try {
        if (!head) {
          // The search for the blank line starts a few bytes back, where one may straddle chunks.
          const from = Math.max(0, pending.length - 3);
          pending = Buffer.concat([pending, chunk]);
          const headEnd = pending.indexOf('\r\n\r\n', from);
          if (headEnd < 0) {
            if (pending.length > PROBE_HEAD_LIMIT) throw new Error(`health answer head exceeds ${PROBE_HEAD_LIMIT} bytes`);
            return;
          }
          head = plainHead(pending.subarray(0, headEnd));
          chunk = pending.subarray(headEnd + 4);
          pending = null;
        }
        body.push(chunk);
        bodySize += chunk.length;
        if (head.length !== null && bodySize >= head.length) settle(resolve, answer());
        else if (bodySize > PROBE_BODY_LIMIT) throw new Error(`health answer exceeds ${PROBE_BODY_LIMIT} bytes`);
      } catch (err) {
        settle(reject, err);
      }
    };
    socket.on('end', () => {
      if (!head) settle(reject, new Error('health answer ended inside its head'));
      else if (head.length !== null) settle(reject, new Error('health answer was cut short'));
      else settle(resolve, answer());
    });
    socket.on('error', (err) => settle(reject, err));
    socket.on('close', () => settle(reject, new Error('health answer ended early')));
  });
}

// The desktop starts the tool's runtime commands without NODE_EXTRA_CA_CERTS, which node would
// parse at every start, and names the file here instead. Trusted as node would trust it: the bundled roots
// and that file's certificates; like node, a file that cannot be read adds nothing.
function extraCaOptions(env = process.env) {
  const file = env.TARNQUIVER_EXTRA_CA_CERTS;
  if (!file) return {};
  let extra;
  try {
    extra = require('../shared/file-reader.js').readBounded(file, { what: 'certificate file', maxBytes: EXTRA_CA_BYTES });
  } catch {
    return {};
  }
  return { ca: [...require('node:tls').rootCertificates, extra.toString('utf8')] };
}

// The same through node:https, for a runtime published behind TLS.
function tlsHealth(url, token, timeoutMs) {
  return new Promise((resolve, reject) => {
    const options = { agent: false, headers: { authorization: `Bearer ${token}` }, timeout: timeoutMs, ...extraCaOptions() };
    const req = require('node:https').get(url, options, (res) => {
      const chunks = [];
      let size = 0;
      res.on('data', (chunk) => {
        size += chunk.length;
        if (size > PROBE_BODY_LIMIT) {
          req.destroy(new Error(`health answer exceeds ${PROBE_BODY_LIMIT} bytes`));
          return;
        }
        chunks.push(chunk);
      });
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    const timer = setTimeout(() => req.destroy(new Error(TIMED_OUT)), timeoutMs);
    req.on('close', () => clearTimeout(timer));
    req.on('timeout', () => req.destroy(new Error(TIMED_OUT)));
    req.on('error', reject);
  });
}

function getHealth(baseUrl, token, timeoutMs, ask) {
  let url;
  try {
    // The runtime's token goes only where the credential rule admits (the runtime listens on
    // loopback; a state file naming anything else is not its own). Loaded only to probe.
    const { credentialAddress } = require('../shared/credential-address.js');
    const base = credentialAddress(String(baseUrl), 'the runtime address', 'the runtime state file by starting the runtime again');
    url = new URL(`${base.replace(/\/+$/, '')}/health?ask=${ask}`);
  } catch (err) {
    return Promise.reject(err);
  }
  if (url.protocol === 'http:') return plainHealth(url, token, timeoutMs);
  if (url.protocol === 'https:') return tlsHealth(url, token, timeoutMs);
  return Promise.reject(new Error(`unsupported protocol ${url.protocol}`));
}

// A check's fresh challenge: 16 bytes from the system's random source, as hex. Read from the
// device where there is one: loading node:crypto costs a fresh process about 7 ms, and the
// desktop runs this check before every chat turn.
function freshChallenge() {
  const bytes = Buffer.alloc(16);
  try {
    const fd = fs.openSync('/dev/urandom', fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      if (!fs.fstatSync(fd).isCharacterDevice() || fs.readSync(fd, bytes, 0, bytes.length, null) !== bytes.length) throw new Error('short');
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return require('node:crypto').randomBytes(16).toString('hex');
  }
  return bytes.toString('hex');
}

const TOKEN_TEXT = /^[0-9a-fA-F]{64}$/;
const NOT_PROVED = 'the runtime does not hold the token in its token file';

// Whether a health record answers this check's challenge: it names the process and runtime the
// state file names and carries the token's keyed digest of the challenge, which binds them and
// the address the runtime serves.
function proves(health, proof, token, ask, state) {
  if (!health || health.pid !== state.pid || health.runtime_id !== state.runtime_id || typeof proof !== 'string') return false;
  return sameText(proof, healthProof(token, ask, state.pid, state.runtime_id, state.base_url));
}

// Over HTTP, with the token and a fresh challenge: a server that answers 200 at the recorded
// address without the token's digest of it is not this folder's runtime.
async function probe(state, token, timeoutMs = PROBE_TIMEOUT_MS) {
  const ask = freshChallenge();
  let answer;
  try {
    answer = await getHealth(state.base_url, token, timeoutMs, ask);
  } catch (err) {
    return { ok: false, reason: `health check failed: ${err.cause && err.cause.message ? err.cause.message : err.message}` };
  }
  if (answer.status < 200 || answer.status > 299) return { ok: false, answered: true, reason: `health check answered ${answer.status}` };
  let health = null;
  try {
    health = JSON.parse(answer.body);
  } catch {
    // Not proved below.
  }
  if (!TOKEN_TEXT.test(token) || !proves(health, health && health.proof, token, ask, state)) {
    return { ok: false, answered: true, reason: `health check failed: ${NOT_PROVED}` };
  }
  return { ok: true, health };
}

// A check by file, for a runtime that says it watches its asks folder: the check leaves a fresh
// random challenge there, and the runtime answers by replacing its health record by a rename with
// the token's keyed digest of every challenge waiting. A fresh process pays several milliseconds
// to load node's socket stack, more than this whole exchange, and the desktop runs this check
// before every chat turn. Only a record proving this check's challenge answers it. Null when the
// check cannot be asked this way (no token to prove, no asks folder).
//
// The check reads the record until it holds the answer rather than watching the folder: setting
// up a watch costs a fresh process more (over a millisecond) than the runtime takes to answer,
// which it mostly has by the time the check has read its other files. A record is read again at
// once for the first milliseconds, then at intervals growing to a few milliseconds.
const ASK_EAGER_MS = 2;
const ASK_POLL_MAX_MS = 4;
// Milliseconds on a clock that no change of the system's time moves.
const monotonicMs = () => Number(process.hrtime.bigint() / 1_000_000n);

function askedByFile(paths, state, token, timeoutMs = PROBE_TIMEOUT_MS) {
  if (!TOKEN_TEXT.test(token)) return null;
  const ask = freshChallenge();
  const askFile = path.join(paths.asks, ask);
  try {
    const { O_WRONLY, O_CREAT, O_EXCL, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
    if (!fs.lstatSync(paths.asks).isDirectory()) throw new Error('no asks folder');
    fs.closeSync(fs.openSync(askFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0o600));
  } catch {
    return null;
  }
  const asked = monotonicMs();
  return new Promise((resolve) => {
    const settle = (answer) => {
      // The challenge is a file this check made; unlinked rather than removed through rmSync,
      // whose loading costs a fresh process most of a millisecond. One gone already, or
      // replaced by a folder, is the runtime's to clear.
      try {
        fs.unlinkSync(askFile);
      } catch {
        // Nothing of this check's is left to remove.
      }
      resolve(answer);
    };
    let interval = 1;
    const look = () => {
      const health = readJson(paths.health);
      // A record of another runtime, or one from before this ask, is not the answer.
      const proof = health && health.pid === state.pid && health.runtime_id === state.runtime_id
        && health.proofs && typeof health.proofs === 'object' ? health.proofs[ask] : undefined;
      if (typeof proof === 'string') {
        settle(proves(health, proof, token, ask, state) ? { ok: true, health }
          : { ok: false, answered: true, reason: `health check failed: ${NOT_PROVED}` });
        return;
      }
      const waited = monotonicMs() - asked;
      if (waited >= timeoutMs) {
        settle({ ok: false, reason: `health check failed: ${TIMED_OUT}` });
      } else if (waited < ASK_EAGER_MS) {
        setImmediate(look);
      } else {
        setTimeout(look, Math.min(interval, timeoutMs - waited));
        interval = Math.min(interval * 2, ASK_POLL_MAX_MS);
      }
    };
    setImmediate(look);
  });
}

// By file where the runtime says it watches its asks, else over HTTP. An ask unanswered within a
// second leaves the rest of the time to HTTP, so a runtime whose record cannot reach this check
// (one it cannot write, a folder whose changes are not seen) is not taken for a hung one; one
// whose answer does not prove the token is asked over HTTP with it, and refuses.
async function askHealth(paths, state, token) {
  if (state.health_asks === ASKS_WATCHED && typeof state.runtime_id === 'string') {
    const asked = askedByFile(paths, state, token, FILE_ASK_WAIT_MS);
    if (asked) {
      const answer = await asked;
      if (answer.ok) return answer;
      return probe(state, token, PROBE_TIMEOUT_MS - FILE_ASK_WAIT_MS);
    }
  }
  return probe(state, token);
}

function existing(file) {
  return fs.existsSync(file) ? file : null;
}

async function runtimeStatus(env = process.env) {
  const paths = statePaths(runtimeDir(env));
  const installed = fs.existsSync(SERVICE_SCRIPT);
  const state = readJson(paths.state);
  const token = readText(paths.token);
  const alive = installed && recordedAlive(state);
  let running = false;
  let healthy = false;
  let version = RUNTIME_VERSION;
  let schema = EVENT_SCHEMA;
  let detail;
  // Sent first, so that the files below are read while the runtime answers.
  const asked = alive ? askHealth(paths, state, token) : null;
  // The runtime outlives the desktop: a desktop back on another address, or another desktop on
  // this home, finds no credential of its own adopted, and `start` adopts it.
  const tokenPath = existing(paths.token);
  const toolTokenPath = existing(desktopPaths(paths, env.TARNQUIVER_RUNTIME_TOOL_BASE_URL).toolToken);
  const adopted = toolTokenPath !== null || !env.TARNQUIVER_RUNTIME_TOOL_BASE_URL;
  if (!installed) {
    detail = `the conversation runtime is not installed at ${SERVICE_SCRIPT}`;
  } else if (!alive) {
    detail = 'the conversation runtime is not running; run `tarnquiver runtime start`';
  } else {
    const answer = await asked;
    // Running: this folder's runtime answered, proving its token.
    running = answer.ok;
    if (answer.ok) {
      version = String(answer.health.runtime_version ?? '');
      schema = String(answer.health.event_schema ?? '');
      healthy = answer.health.ok === true;
      detail = healthy
        ? `conversation runtime ${version} is running at ${state.base_url} (pid ${state.pid})`
        : `conversation runtime at ${state.base_url} reports itself unhealthy`;
    } else if (answer.answered) {
      detail = `conversation runtime (pid ${state.pid}) did not prove it holds this folder's token: ${answer.reason}`;
    } else {
      detail = `conversation runtime (pid ${state.pid}) is not answering: ${answer.reason}`;
    }
  }
  if (!adopted && healthy) {
    detail = `conversation runtime ${version} is running but has not adopted this desktop's tool credential; run \`tarnquiver runtime start\``;
  }
  return {
    installed,
    running,
    healthy,
    runtime_version: version,
    event_schema: schema,
    detail,
    base_url: running ? state.base_url : null,
    token_path: tokenPath,
    tool_token_path: toolTokenPath,
  };
}

// One start or repair at a time per state directory: a lock directory holding its owner's pid,
// taken over when that owner is gone.
async function withLock(paths, fn) {
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      fs.mkdirSync(paths.lock, { mode: 0o700 });
      fs.writeFileSync(path.join(paths.lock, 'owner'), `${process.pid} ${processStart(process.pid) ?? ''}\n`, { mode: 0o600 });
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      const [pidText, started = ''] = readText(path.join(paths.lock, 'owner')).split(' ');
      const owner = Number(pidText);
      let age = 0;
      try {
        age = Date.now() - fs.statSync(paths.lock).mtimeMs;
      } catch {
        continue;
      }
      // An owner is gone when its pid is, or has been given to a process started since.
      const gone = owner && (!pidAlive(owner) || (started !== '' && processStart(owner) !== null && processStart(owner) !== started));
      if (gone || (!owner && age > 10_000)) {
        fs.rmSync(paths.lock, { recursive: true, force: true });
        continue;
      }
      if (Date.now() > deadline) throw new Error('another runtime start is still in progress');
      await sleep(100);
    }
  }
  try {
    return await fn();
  } finally {
    fs.rmSync(paths.lock, { recursive: true, force: true });
  }
}

function ensureToken(paths) {
  const token = readText(paths.token);
  if (/^[0-9a-fA-F]{64}$/.test(token)) return token;
  const fresh = require('node:crypto').randomBytes(32).toString('hex');
  writePrivate(paths.token, `${fresh}\n`);
  return fresh;
}

// Credentials of desktops not seen for long are let go past this many.
const MAX_DESKTOPS = 32;

// The desktop's credentials arrive in the environment and are kept in private files that the
// service reads for every run, so a running runtime adopts them without a restart. The tool
// credential goes to the desktop's own folder: another desktop's adoption never replaces it.
function adopt(paths, env) {
  const base = (env.TARNQUIVER_RUNTIME_TOOL_BASE_URL || '').trim();
  if (env.TARNQUIVER_RUNTIME_TOOL_TOKEN) {
    const desktop = desktopPaths(paths, base);
    require('../shared/file-writer.js').ensurePrivateDir(desktop.dir, { what: 'desktop credential folder', root: paths.dir });
    writePrivate(desktop.toolToken, `${env.TARNQUIVER_RUNTIME_TOOL_TOKEN.trim()}\n`);
    if (base) writePrivate(desktop.toolBaseUrl, `${base}\n`);
    else fs.rmSync(desktop.toolBaseUrl, { force: true });
    forgetDesktops(paths, desktop.dir);
  }
  // Where the one desktop's credential was kept before each had its own.
  fs.rmSync(paths.legacyToolToken, { force: true });
  fs.rmSync(paths.legacyToolBaseUrl, { force: true });
  if (env.TARNQUIVER_RUNTIME_API_KEY) writePrivate(paths.apiKey, `${env.TARNQUIVER_RUNTIME_API_KEY.trim()}\n`);
  else fs.rmSync(paths.apiKey, { force: true });
  writePrivate(paths.settings, `${JSON.stringify({ allow_remote: env.TARNQUIVER_RUNTIME_ALLOW_REMOTE === '1' })}\n`);
}

// The oldest credentials past the limit, by when they were last adopted; never `keep`.
function forgetDesktops(paths, keep) {
  let names;
  try {
    names = fs.readdirSync(paths.desktops).filter((name) => /^[0-9a-f]{32}$|^any$/.test(name));
  } catch {
    return;
  }
  if (names.length <= MAX_DESKTOPS) return;
  const dated = [];
  for (const name of names) {
    const dir = path.join(paths.desktops, name);
    try {
      if (dir !== keep && fs.lstatSync(dir).isDirectory()) dated.push([fs.statSync(path.join(dir, 'tool-token')).mtimeMs, dir]);
    } catch {
      dated.push([0, dir]);
    }
  }
  dated.sort((a, b) => a[0] - b[0]);
  for (const [, dir] of dated.slice(0, names.length - MAX_DESKTOPS)) fs.rmSync(dir, { recursive: true, force: true });
}

// Retires the runtime the state file names: the file goes, and this folder's runtime, which
// watches it, ends by itself at once (`wait`: give it a moment to). Nothing is signalled (see
// recordedAlive). A process that still runs under the retired record is left alone, with a line
// in the runtime log.
async function stopRuntime(paths, { wait = true } = {}) {
  const state = readJson(paths.state);
  fs.rmSync(paths.state, { force: true });
  if (!recordedAlive(state)) return;
  for (let i = 0; wait && i < RETIRE_WAIT_MS / 100 && recordedAlive(state); i++) await sleep(100);
  if (!recordedAlive(state)) return;
  try {
    require('../shared/file-writer.js').appendBounded(paths.log, `${new Date().toISOString()} runtime: pid ${state.pid}, named by the `
      + 'retired state file, still runs; it was left alone (nothing is signalled)\n', { what: 'runtime log', maxBytes: LOG_BYTES });
  } catch {
    // A log that cannot be written loses the line only.
  }
}

// The service's run path executes a few dozen times in a session, too few for V8's default
// tiering to take it out of the interpreter: baseline code from the start saves each turn most
// of a millisecond, for a couple of megabytes. A node that does not know a flag refuses to start
// at all (exit 9), and the service then starts without it.
const SERVICE_FLAGS = ['--always-sparkplug'];
const BAD_OPTION_EXIT = 9;

async function launch(paths, flags = SERVICE_FLAGS) {
  const log = require('../shared/file-writer.js').openAppend(paths.log, { what: 'runtime log' });
  const env = { ...process.env };
  // Secrets reach the service through its private files only.
  for (const key of ['TARNQUIVER_RUNTIME_TOOL_TOKEN', 'TARNQUIVER_RUNTIME_API_KEY']) delete env[key];
  // The certificate file the desktop names goes to the service, which calls providers over TLS,
  // as node's own variable: node loads it once there, not at every start and status check.
  if (env.TARNQUIVER_EXTRA_CA_CERTS) env.NODE_EXTRA_CA_CERTS = env.TARNQUIVER_EXTRA_CA_CERTS;
  delete env.TARNQUIVER_EXTRA_CA_CERTS;
  // Loaded here: a status check never starts anything.
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, [...flags, SERVICE_SCRIPT, '--state-dir', paths.dir], {
    detached: true,
    stdio: ['ignore', log, log],
    env,
  });
  fs.closeSync(log);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.unref();
  const deadline = Date.now() + START_WAIT_MS;
  while (Date.now() < deadline) {
    const result = await Promise.race([exited, sleep(100).then(() => null)]);
    if (result) {
      if (result.code === BAD_OPTION_EXIT && flags.length) return launch(paths, []);
      throw new Error(`the conversation runtime exited during start-up (${result.signal || `exit ${result.code}`}); see ${paths.log}`);
    }
    const state = readJson(paths.state);
    if (state && state.pid === child.pid) {
      const answer = await probe(state, readText(paths.token));
      if (answer.ok) return;
    }
  }
  throw new Error(`the conversation runtime did not come up within ${START_WAIT_MS / 1000} s; see ${paths.log}`);
}

async function prepare(paths) {
  // A home that has gone (a finished test's, say) is not made again for a runtime to live in.
  const home = path.dirname(path.dirname(path.dirname(paths.dir)));
  if (!fs.existsSync(home)) throw new Error(`home directory ${home} does not exist`);
  require('../shared/file-writer.js').ensurePrivateDir(paths.dir, { what: 'runtime folder', root: home });
}

// Starts the runtime unless a healthy one is running; adopts the credentials either way.
async function runtimeStart(env = process.env) {
  const paths = statePaths(runtimeDir(env));
  await prepare(paths);
  let failure = null;
  await withLock(paths, async () => {
    ensureToken(paths);
    adopt(paths, env);
    const current = await runtimeStatus(env);
    if (current.running && current.healthy && current.runtime_version === RUNTIME_VERSION) return;
    try {
      // Only a runtime that answered is waited for: a process that does not answer as one is no
      // runtime of this folder and will not end for a retired state file.
      await stopRuntime(paths, { wait: current.running });
      await launch(paths);
    } catch (err) {
      failure = err.message;
    }
  });
  return { status: await runtimeStatus(env), failure };
}

// Stops whatever runtime is there, renews a malformed token and starts afresh.
async function runtimeRepair(env = process.env) {
  const paths = statePaths(runtimeDir(env));
  await prepare(paths);
  let failure = null;
  await withLock(paths, async () => {
    await stopRuntime(paths);
    ensureToken(paths);
    adopt(paths, env);
    try {
      await launch(paths);
    } catch (err) {
      failure = err.message;
    }
  });
  return { status: await runtimeStatus(env), failure };
}

module.exports = { runtimeDir, probe, askedByFile, askHealth, runtimeStatus, runtimeStart, runtimeRepair, stopRuntime, withLock,
  SERVICE_SCRIPT, SERVICE_FLAGS };
