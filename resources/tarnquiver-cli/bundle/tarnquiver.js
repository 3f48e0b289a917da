#!/usr/bin/env node
// Tarnquiver command-line tool, the copy shipped inside the desktop application. Node built-ins
// only. Each subcommand answers truthfully for the machine it runs on.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The version travels with the script, whatever TARNQUIVER_PACKAGE_ROOT says.
const VERSION = require(path.join(__dirname, '..', 'package.json')).version;
const RUNTIME_VERSION_FILE = 'version.txt';

function tarnquiverHome() {
  return path.join(process.env.HOME || os.homedir(), '.tarnquiver');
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
    cli_version: VERSION,
    healthy: true,
    caches,
  };
}

function usage() {
  return [
    `tarnquiver ${VERSION}`,
    'usage:',
    '  tarnquiver --version',
    '  tarnquiver models runtime status --json',
    '  tarnquiver models runtime repair --json',
    '  tarnquiver runtime cache-health --json',
  ].join('\n');
}

function main(argv) {
  const args = argv.join(' ');
  if (args === '--version' || args === 'version') {
    process.stdout.write(`${VERSION}\n`);
    return 0;
  }
  if (args === 'models runtime status --json') {
    process.stdout.write(`${JSON.stringify(mlxRuntimeStatus())}\n`);
    return 0;
  }
  if (args === 'models runtime repair --json') {
    const result = mlxRuntimeRepair();
    process.stdout.write(`${JSON.stringify(result)}\n`);
    if (!result.ok) {
      process.stderr.write(`tarnquiver: ${result.message}\n`);
      return 1;
    }
    return 0;
  }
  if (args === 'runtime cache-health --json') {
    process.stdout.write(`${JSON.stringify(cacheHealth())}\n`);
    return 0;
  }
  if (args === '--help' || args === 'help' || args === '') {
    process.stdout.write(`${usage()}\n`);
    return 0;
  }
  process.stderr.write(`tarnquiver: unknown command: ${args}\n${usage()}\n`);
  return 2;
}

if (require.main === module) {
  process.exitCode = main(process.argv.slice(2));
}

module.exports = { VERSION, mlxSupported, mlxRuntimeStatus, mlxRuntimeRepair, cacheHealth, main };
