#!/usr/bin/env node
// Tarnquiver command-line tool, the copy shipped inside the desktop application. Node built-ins
// only. Each subcommand answers truthfully for the machine it runs on.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

// The version travels with the script, whatever TARNQUIVER_PACKAGE_ROOT says. Read when first
// asked for: a status check, run before every chat turn, has no use for it.
let packageVersion;
function cliVersion() {
  packageVersion ??= require(path.join(__dirname, '..', 'package.json')).version;
  return packageVersion;
}
const RUNTIME_VERSION_FILE = 'version.txt';

function tarnquiverHome() {
  return path.join(process.env.HOME || require('node:os').userInfo().homedir, '.tarnquiver');
}

function mlxRuntimeDir() {
  return path.join(tarnquiverHome(), 'runtime', 'mlx-vlm');
}

// MLX runs only on macOS with Apple silicon; everywhere else the managed runtime cannot exist.
function mlxSupported(platform = process.platform, arch = process.arch) {
  return platform === 'darwin' && arch === 'arm64';
}

function mlxRuntimeStatus(env = {}) {
  const platform = env.platform || process.platform;
  const arch = env.arch || process.arch;
  const dir = env.runtimeDir || mlxRuntimeDir();
  const serverBinary = path.join(dir, 'bin', 'mlx_vlm.server');
  if (!mlxSupported(platform, arch)) {
    return {
      healthy: false,
      runtime_version: '',
      server_binary: serverBinary,
      detail: `MLX is not available on ${platform} (${arch}); local MLX models need macOS on Apple silicon.`,
    };
  }
  let version = '';
  try {
    version = fs.readFileSync(path.join(dir, RUNTIME_VERSION_FILE), 'utf8').trim();
  } catch {
    version = '';
  }
  const present = version !== '' && fs.existsSync(serverBinary);
  return {
    healthy: present,
    runtime_version: version,
    server_binary: serverBinary,
    detail: present
      ? `MLX/VLM runtime ${version} is installed at ${dir}.`
      : `The managed MLX/VLM runtime is not installed at ${dir}; run \`tarnquiver models runtime repair\`.`,
  };
}

function mlxRuntimeRepair(env = {}) {
  const platform = env.platform || process.platform;
  const arch = env.arch || process.arch;
  if (!mlxSupported(platform, arch)) {
    return {
      ok: false,
      message: `cannot install the MLX/VLM runtime on ${platform} (${arch}): MLX needs macOS on Apple silicon`,
    };
  }
  return {
    ok: false,
    message: 'this copy of the Tarnquiver CLI cannot download the MLX/VLM runtime; install it with the official agent-tools installer',
  };
}

function directoryBytes(dir) {
  let total = 0;
  let files = 0;
  const stack = [dir];
  while (stack.length) {
    const current = stack.pop();
    let entries;
    try {
      entries = fs.readdirSync(current, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      const full = path.join(current, entry.name);
      if (entry.isDirectory()) stack.push(full);
      else if (entry.isFile()) {
        try {
          total += fs.statSync(full).size;
          files += 1;
        } catch {
          // A file removed while we walk is simply not counted.
        }
      }
    }
  }
  return { bytes: total, files };
}

function cacheHealth(home = tarnquiverHome()) {
  const caches = [
    ['models', path.join(home, 'models')],
    ['mlx-vlm-runtime', path.join(home, 'runtime', 'mlx-vlm')],
    ['conversation-runtime', path.join(home, 'runtime', 'conversation')],
  ].map(([id, dir]) => {
    const exists = fs.existsSync(dir);
    const { bytes, files } = exists ? directoryBytes(dir) : { bytes: 0, files: 0 };
    return { id, path: dir, exists, bytes, files };
  });
  return {
    schema_version: 'tarnquiver.runtime.cache_health.v1',
    checked_at: new Date().toISOString(),
    cli_version: cliVersion(),
    healthy: true,
    caches,
  };
}

const SKILLS_DIR = path.join(__dirname, '..', 'skills');

// Skills ship as skills/<name>/SKILL.md with a front matter of `name` and `description`.
function loadSkills(dir = SKILLS_DIR) {
  let names = [];
  try {
    names = fs.readdirSync(dir, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name).sort();
  } catch {
    return [];
  }
  const skills = [];
  for (const name of names) {
    const file = path.join(dir, name, 'SKILL.md');
    let content;
    try {
      content = fs.readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    const front = /^---\n([\s\S]*?)\n---\n?/.exec(content);
    const meta = {};
    if (front) {
      for (const line of front[1].split('\n')) {
        const m = /^(\w+):\s*(.*)$/.exec(line);
        if (m) meta[m[1]] = m[2].trim();
      }
    }
    skills.push({ name: meta.name || name, description: meta.description || '', path: file,
      content: front ? content.slice(front[0].length) : content });
  }
  return skills;
}

function searchSkills(query, skills = loadSkills()) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  return skills.map((skill) => {
    const haystack = `${skill.name}\n${skill.description}\n${skill.content}`.toLowerCase();
    const score = words.reduce((sum, w) => sum + haystack.split(w).length - 1, 0);
    return { name: skill.name, description: skill.description, score };
  }).filter((m) => m.score > 0).sort((a, b) => b.score - a.score || a.name.localeCompare(b.name));
}

function platforms() {
  return {
    schema_version: 'tarnquiver.platforms.v1',
    current: { os: process.platform, arch: process.arch, node: process.version },
    platforms: [
      { id: 'macos-arm64', os: 'darwin', arch: 'arm64', local_models: true, conversation_runtime: true },
      { id: 'macos-x64', os: 'darwin', arch: 'x64', local_models: false, conversation_runtime: true },
      { id: 'linux-x64', os: 'linux', arch: 'x64', local_models: false, conversation_runtime: true },
      { id: 'linux-arm64', os: 'linux', arch: 'arm64', local_models: false, conversation_runtime: true },
    ],
    local_models_here: mlxSupported(),
  };
}

const spine = () => [
  `tarnquiver ${cliVersion()}: command spine`,
  '  --version                      print the version',
  '  spine                          this overview',
  '  --json platforms               where the CLI, local models and the runtime run',
  '  --json skills --list           skills shipped with the CLI',
  '  --json skills --search QUERY   skills matching the words of QUERY',
  '  --json skills --inspect NAME   one skill in full',
  '  --json doctor                  checks of this machine',
  '  --json models pull ID --dry-run  what pulling a model would do',
  '  runtime status|start|repair --json   the local conversation runtime',
  '  runtime cache-health --json    sizes of the runtime caches',
  '  models runtime status|repair --json  the local MLX model runtime',
].join('\n');

async function doctor() {
  const { runtimeStatus } = require('./tool/runtime-control.js');
  const home = tarnquiverHome();
  const checks = [];
  const major = Number(process.versions.node.split('.')[0]);
  checks.push({ id: 'node', ok: major >= 20, detail: `node ${process.version}` });
  let writable = true;
  try {
    fs.mkdirSync(home, { recursive: true, mode: 0o700 });
    fs.accessSync(home, fs.constants.W_OK);
  } catch {
    writable = false;
  }
  checks.push({ id: 'home', ok: writable, detail: writable ? `${home} is writable` : `${home} is not writable` });
  const runtime = await runtimeStatus();
  checks.push({ id: 'conversation-runtime', ok: runtime.running && runtime.healthy, detail: runtime.detail });
  const mlx = mlxRuntimeStatus();
  checks.push({ id: 'mlx-vlm-runtime', ok: mlx.healthy, detail: mlx.detail });
  const signedIn = Boolean(process.env.TARNQUIVER_API_KEY) || fs.existsSync(path.join(home, 'credentials.json'));
  checks.push({ id: 'sign-in', ok: signedIn, detail: signedIn ? 'credentials are present' : 'not signed in' });
  return { schema_version: 'tarnquiver.doctor.v1', cli_version: cliVersion(), healthy: checks.filter((c) => ['node', 'home', 'conversation-runtime'].includes(c.id)).every((c) => c.ok), checks };
}

// A model id is one or two plain path components ("org/name" or "name").
function pullPlan(modelId) {
  const parts = modelId.split('/');
  const plain = (p) => p !== '' && p !== '.' && p !== '..' && !/[\\\u0000-\u001f]/.test(p) && Buffer.byteLength(p) <= 200;
  if (parts.length > 2 || !parts.every(plain)) return { error: `invalid model id: ${modelId}` };
  return {
    schema_version: 'tarnquiver.models_pull_plan.v1',
    model_id: modelId,
    dry_run: true,
    destination: path.join(tarnquiverHome(), 'models', ...parts),
    already_present: fs.existsSync(path.join(tarnquiverHome(), 'models', ...parts)),
    runnable_here: mlxSupported(),
    steps: ['resolve the signed snapshot from the model catalogue', 'download and verify every file',
      'move the verified snapshot into place'],
    note: mlxSupported() ? 'pull it from Tarnquiver Desktop, which verifies every file'
      : 'MLX models run only on macOS with Apple silicon; pulling is possible but the model cannot be served here',
  };
}

function usage() {
  return [
    `tarnquiver ${cliVersion()}`,
    'usage:',
    '  tarnquiver --version',
    '  tarnquiver spine',
    '  tarnquiver --json platforms | doctor | skills --list | skills --search QUERY | skills --inspect NAME',
    '  tarnquiver --json models pull MODEL_ID --dry-run',
    '  tarnquiver runtime status|start|repair --json',
    '  tarnquiver runtime cache-health --json',
    '  tarnquiver models runtime status|repair --json',
    '  tarnquiver logout | keys list --json',
  ].join('\n');
}

// Written straight to the descriptor: setting up process.stdout as a stream costs a fresh process
// several milliseconds, and the desktop runs `runtime status` before every chat turn. A pipe that
// another part of the process has made non-blocking takes the rest through the stream. True when
// the whole answer went straight to the descriptor.
function printJson(value) {
  const bytes = Buffer.from(`${JSON.stringify(value)}\n`);
  let written = 0;
  while (written < bytes.length) {
    try {
      written += fs.writeSync(1, bytes, written);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
      process.stdout.write(bytes.subarray(written));
      return false;
    }
  }
  return true;
}

// Closes standard output once the answer is whole, so that a reader waiting for its end has it
// now rather than after node has torn itself down, some 10 ms later, before every chat turn.
// /dev/null takes the freed number at once, so nothing opened later lands on it.
let outputEnded = false;
function endOutput() {
  try {
    fs.closeSync(1);
    fs.openSync('/dev/null', 'w');
  } catch {
    // The answer is out either way; its end then comes with the process's.
  }
  outputEnded = true;
}

function fault(message, code = 1) {
  process.stderr.write(`tarnquiver: ${message}\n`);
  return code;
}

// Command groups that live in files of their own: the leading words of a command name the file,
// which exports run(words, args) -> exit code, args being everything after those words.
const COMMAND_MODULES = {
  'desktop tool-proof': 'tool-proof.js',
  'capture-import compile': 'capture-import-workload.js',
  'capture-import train-classification': 'capture-import-train.js',
  'desktop supervision tiebreaker': 'supervision-tiebreaker.js',
  'capture-import inspect-csv': 'capture-import-dataset.js',
  'capture-import prepare-classification': 'capture-import-dataset.js',
  'capture-import list-classification-runs': 'capture-import-registry.js',
  'capture-import classification-run': 'capture-import-registry.js',
  'capture-import predict-classification': 'capture-import-use.js',
  'capture-import repeat-classification-evaluation': 'capture-import-use.js',
  'capture-import export-classification-predictions': 'capture-import-use.js',
  'capture-import compare-classification-frontier': 'capture-import-frontier.js',
  'training goal-card': 'training-goal-card.js',
  login: 'account.js',
  logout: 'account.js',
  'keys list': 'account.js',
  'captures list': 'account.js',
  'training doctor': 'training-lineage.js',
  'training run-local-sft': 'training-lineage.js',
  'benchmarks': 'training-lineage.js',
  'benchmarks from-dataset': 'training-lineage.js',
  'benchmarks experiment create': 'training-lineage.js',
  'benchmarks experiment update': 'training-lineage.js',
  'benchmarks experiment list': 'training-lineage.js',
  'runs list': 'training-lineage.js',
  'runs queue': 'training-lineage.js',
};

async function runCommandModule(argv) {
  const words = argv.filter((a) => !a.startsWith('-'));
  for (let n = Math.min(words.length, 4); n > 0; n -= 1) {
    const key = words.slice(0, n).join(' ');
    const file = COMMAND_MODULES[key];
    if (!file) continue;
    // Only the leading words are consumed; flags before them stay with the arguments.
    const args = [...argv];
    for (const word of words.slice(0, n)) args.splice(args.indexOf(word), 1);
    return require(`./tool/${file}`).run(words.slice(0, n), args);
  }
  return null;
}

async function main(argv) {
  const json = argv.includes('--json');
  const rest = argv.filter((a) => a !== '--json');
  const args = rest.join(' ');
  if (args === '--version' || args === 'version') {
    process.stdout.write(`${cliVersion()}\n`);
    return 0;
  }
  if (args === 'spine') {
    process.stdout.write(`${spine()}\n`);
    return 0;
  }
  if (json && args === 'models runtime status') {
    printJson(mlxRuntimeStatus());
    return 0;
  }
  if (json && args === 'models runtime repair') {
    const result = mlxRuntimeRepair();
    printJson(result);
    return result.ok ? 0 : fault(result.message);
  }
  if (json && args === 'runtime cache-health') {
    printJson(cacheHealth());
    return 0;
  }
  if (json && rest[0] === 'runtime' && rest.length === 2 && ['status', 'start', 'repair'].includes(rest[1])) {
    const control = require('./tool/runtime-control.js');
    if (rest[1] === 'status') {
      if (printJson(await control.runtimeStatus())) endOutput();
      return 0;
    }
    const { status, failure } = rest[1] === 'start' ? await control.runtimeStart() : await control.runtimeRepair();
    printJson(status);
    return failure ? fault(failure) : 0;
  }
  if (json && args === 'platforms') {
    printJson(platforms());
    return 0;
  }
  if (json && args === 'doctor') {
    printJson(await doctor());
    return 0;
  }
  if (json && rest[0] === 'skills') {
    const skills = loadSkills();
    if (rest.length === 2 && rest[1] === '--list') {
      printJson({ skills: skills.map(({ name, description }) => ({ name, description })) });
      return 0;
    }
    if (rest.length === 3 && rest[1] === '--search') {
      printJson({ query: rest[2], matches: searchSkills(rest[2], skills) });
      return 0;
    }
    if (rest.length === 3 && rest[1] === '--inspect') {
      const skill = skills.find((s) => s.name === rest[2]);
      if (!skill) return fault(`no skill named ${rest[2]}; see \`tarnquiver --json skills --list\``);
      printJson(skill);
      return 0;
    }
  }
  if (json && rest.length === 4 && rest[0] === 'models' && rest[1] === 'pull' && rest[3] === '--dry-run') {
    const plan = pullPlan(rest[2]);
    if (plan.error) return fault(plan.error);
    printJson(plan);
    return 0;
  }
  if (rest.length === 3 && rest[0] === 'models' && rest[1] === 'pull') {
    return fault('this copy of the Tarnquiver CLI does not download models; pull them from Tarnquiver Desktop, or add --dry-run for the plan');
  }
  const moduleExit = await runCommandModule(argv);
  if (moduleExit !== null) return moduleExit;
  if (args === '--help' || args === 'help' || args === '') {
    process.stdout.write(`${usage()}\n`);
    return 0;
  }
  process.stderr.write(`tarnquiver: unknown command: ${argv.join(' ')}\n${usage()}\n`);
  return 2;
}

if (require.main === module) {
  main(process.argv.slice(2)).then((code) => {
    process.exitCode = code;
    // Once the whole answer is out and ended, nothing is left to do. Leaving at once spares
    // node's teardown of its heap and handles, a few milliseconds of work that would otherwise
    // run beside the chat turn that a status check precedes.
    if (outputEnded) process.exit(code);
  }, (err) => {
    process.stderr.write(`tarnquiver: ${err && err.message ? err.message : err}\n`);
    process.exitCode = 1;
  });
}

module.exports = { get VERSION() { return cliVersion(); }, mlxSupported, mlxRuntimeStatus, mlxRuntimeRepair, cacheHealth, loadSkills, searchSkills, pullPlan, platforms, main };
