// `tarnquiver runtime status|start|repair`: reports on, starts and repairs the local
// conversation runtime, and hands it the desktop's tool credential and the signed-in API key.
// Node built-ins only.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The service's state files only: a status check loads nothing of the service itself.
const { RUNTIME_VERSION, EVENT_SCHEMA, statePaths, readText, readJson, writePrivate } =
  require('./runtime-state.js');

const SERVICE_SCRIPT = path.join(__dirname, 'conversation-runtime.js');
const START_WAIT_MS = 30_000;
const LOCK_WAIT_MS = 150_000;
const PROBE_TIMEOUT_MS = 3_000;
const PROBE_BODY_LIMIT = 64 * 1024;

function runtimeDir(env = process.env) {
  return path.join(env.HOME || os.userInfo().homedir, '.tarnquiver', 'runtime', 'conversation');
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

// Only a process running our service script is ever signalled.
function isOurRuntime(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes(SERVICE_SCRIPT);
  } catch {
    return pidAlive(pid) && process.platform !== 'linux';
  }
}

// One GET of the runtime's health answer. Through node:http rather than fetch, whose first use
// costs a status check more than the rest of it.
function getHealth(baseUrl, token) {
  return new Promise((resolve, reject) => {
    let url;
    try {
      url = new URL(`${baseUrl.replace(/\/+$/, '')}/health`);
    } catch (err) {
      reject(err);
      return;
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') {
      reject(new Error(`unsupported protocol ${url.protocol}`));
      return;
    }
    const client = require(url.protocol === 'https:' ? 'node:https' : 'node:http');
    const req = client.get(url, { agent: false, headers: { authorization: `Bearer ${token}` }, timeout: PROBE_TIMEOUT_MS }, (res) => {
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
    // The limit covers the whole exchange, as the old signal did, not only a silence.
    const timer = setTimeout(() => req.destroy(new Error('The operation was aborted due to timeout')), PROBE_TIMEOUT_MS);
    req.on('close', () => clearTimeout(timer));
    req.on('timeout', () => req.destroy(new Error('The operation was aborted due to timeout')));
    req.on('error', reject);
  });
}

async function probe(baseUrl, token) {
  try {
    const answer = await getHealth(baseUrl, token);
    if (answer.status < 200 || answer.status > 299) return { ok: false, reason: `health check answered ${answer.status}` };
    return { ok: true, health: JSON.parse(answer.body) };
  } catch (err) {
    return { ok: false, reason: `health check failed: ${err.cause && err.cause.message ? err.cause.message : err.message}` };
  }
}

function existing(file) {
  return fs.existsSync(file) ? file : null;
}

function toolBaseUrlMoved(paths, env) {
  const wanted = (env.TARNQUIVER_RUNTIME_TOOL_BASE_URL || '').trim().replace(/\/+$/, '');
  if (!wanted) return false;
  return readText(paths.toolBaseUrl).replace(/\/+$/, '') !== wanted;
}

async function runtimeStatus(env = process.env) {
  const paths = statePaths(runtimeDir(env));
  const installed = fs.existsSync(SERVICE_SCRIPT);
  const state = readJson(paths.state);
  const token = readText(paths.token);
  const running = Boolean(state && pidAlive(state.pid) && isOurRuntime(state.pid));
  let healthy = false;
  let version = RUNTIME_VERSION;
  let schema = EVENT_SCHEMA;
  let detail;
  if (!installed) {
    detail = `the conversation runtime is not installed at ${SERVICE_SCRIPT}`;
  } else if (!running) {
    detail = 'the conversation runtime is not running; run `tarnquiver runtime start`';
  } else {
    const answer = await probe(state.base_url, token);
    if (answer.ok) {
      version = String(answer.health.runtime_version ?? '');
      schema = String(answer.health.event_schema ?? '');
      healthy = answer.health.ok === true;
      detail = healthy
        ? `conversation runtime ${version} is running at ${state.base_url} (pid ${state.pid})`
        : `conversation runtime at ${state.base_url} reports itself unhealthy`;
    } else {
      detail = `conversation runtime (pid ${state.pid}) is not answering: ${answer.reason}`;
    }
  }
  // The runtime outlives the desktop: a desktop back on another address finds the tool
  // credential adopted for the old one, and `start` adopts it again.
  const adopted = !toolBaseUrlMoved(paths, env);
  if (!adopted && healthy) {
    detail = `conversation runtime ${version} is running but calls its tools at another desktop address; run \`tarnquiver runtime start\``;
  }
  return {
    installed,
    running,
    healthy,
    runtime_version: version,
    event_schema: schema,
    detail,
    base_url: running ? state.base_url : null,
    token_path: existing(paths.token),
    tool_token_path: adopted ? existing(paths.toolToken) : null,
  };
}

// One start or repair at a time per state directory: a lock directory holding its owner's pid,
// taken over when that owner is gone.
async function withLock(paths, fn) {
  const deadline = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      fs.mkdirSync(paths.lock, { mode: 0o700 });
      fs.writeFileSync(path.join(paths.lock, 'owner'), `${process.pid}\n`, { mode: 0o600 });
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      const owner = Number(readText(path.join(paths.lock, 'owner')));
      let age = 0;
      try {
        age = Date.now() - fs.statSync(paths.lock).mtimeMs;
      } catch {
        continue;
      }
      if ((owner && !pidAlive(owner)) || (!owner && age > 10_000)) {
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

// The desktop's credentials arrive in the environment and are kept in private files that the
// service reads for every run, so a running runtime adopts them without a restart.
function adopt(paths, env) {
  if (env.TARNQUIVER_RUNTIME_TOOL_TOKEN) writePrivate(paths.toolToken, `${env.TARNQUIVER_RUNTIME_TOOL_TOKEN.trim()}\n`);
  if (env.TARNQUIVER_RUNTIME_TOOL_BASE_URL) writePrivate(paths.toolBaseUrl, `${env.TARNQUIVER_RUNTIME_TOOL_BASE_URL.trim()}\n`);
  if (env.TARNQUIVER_RUNTIME_API_KEY) writePrivate(paths.apiKey, `${env.TARNQUIVER_RUNTIME_API_KEY.trim()}\n`);
  else fs.rmSync(paths.apiKey, { force: true });
  writePrivate(paths.settings, `${JSON.stringify({ allow_remote: env.TARNQUIVER_RUNTIME_ALLOW_REMOTE === '1' })}\n`);
}

async function stopRuntime(paths) {
  const state = readJson(paths.state);
  fs.rmSync(paths.state, { force: true });
  if (!state || !pidAlive(state.pid) || !isOurRuntime(state.pid)) return;
  const signal = (name) => {
    try {
      process.kill(state.pid, name);
    } catch {
      // Gone already.
    }
  };
  signal('SIGTERM');
  for (let i = 0; i < 50 && pidAlive(state.pid); i++) await sleep(100);
  if (pidAlive(state.pid)) signal('SIGKILL');
}

async function launch(paths) {
  const log = fs.openSync(paths.log, 'a', 0o600);
  const env = { ...process.env };
  // Secrets reach the service through its private files only.
  for (const key of ['TARNQUIVER_RUNTIME_TOOL_TOKEN', 'TARNQUIVER_RUNTIME_API_KEY']) delete env[key];
  // Loaded here: a status check never starts anything.
  const { spawn } = require('node:child_process');
  const child = spawn(process.execPath, [SERVICE_SCRIPT, '--state-dir', paths.dir], {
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
      throw new Error(`the conversation runtime exited during start-up (${result.signal || `exit ${result.code}`}); see ${paths.log}`);
    }
    const state = readJson(paths.state);
    if (state && state.pid === child.pid) {
      const answer = await probe(state.base_url, readText(paths.token));
      if (answer.ok) return;
    }
  }
  throw new Error(`the conversation runtime did not come up within ${START_WAIT_MS / 1000} s; see ${paths.log}`);
}

async function prepare(paths) {
  // A home that has gone (a finished test's, say) is not made again for a runtime to live in.
  const home = path.dirname(path.dirname(path.dirname(paths.dir)));
  if (!fs.existsSync(home)) throw new Error(`home directory ${home} does not exist`);
  fs.mkdirSync(paths.dir, { recursive: true, mode: 0o700 });
  fs.chmodSync(paths.dir, 0o700);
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
      await stopRuntime(paths);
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

module.exports = { runtimeDir, runtimeStatus, runtimeStart, runtimeRepair, stopRuntime, withLock, SERVICE_SCRIPT };
