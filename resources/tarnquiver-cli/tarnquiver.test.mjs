// Tests of the command-line tool shipped with the desktop, run as a child exactly as the desktop
// runs it, plus its pure helpers for platforms this machine is not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, 'bundle', 'tarnquiver.js');
const cli = createRequire(import.meta.url)(script);

function run(args, home) {
  return spawnSync(process.execPath, [script, ...args], {
    env: { ...process.env, HOME: home },
    encoding: 'utf8',
  });
}

function tempHome(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-cli-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('version is the package version and meets the desktop minimum', (t) => {
  const out = run(['--version'], tempHome(t));
  assert.equal(out.status, 0);
  assert.equal(out.stdout, '0.6.41\n');
  const pkg = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8'));
  assert.equal(pkg.version, cli.VERSION);
});

test('runtime status has exactly the four required members with the right types', (t) => {
  const out = run(['models', 'runtime', 'status', '--json'], tempHome(t));
  assert.equal(out.status, 0);
  const status = JSON.parse(out.stdout);
  assert.deepEqual(Object.keys(status).sort(), ['detail', 'healthy', 'runtime_version', 'server_binary']);
  assert.equal(typeof status.healthy, 'boolean');
  for (const key of ['runtime_version', 'server_binary', 'detail']) assert.equal(typeof status[key], 'string');
  if (!cli.mlxSupported()) {
    assert.equal(status.healthy, false);
    assert.match(status.detail, /MLX is not available on/);
  }
});

test('status is healthy only where MLX runs and the runtime is really installed', (t) => {
  const dir = path.join(tempHome(t), 'mlx');
  const linux = cli.mlxRuntimeStatus({ platform: 'linux', arch: 'x64', runtimeDir: dir });
  assert.equal(linux.healthy, false);
  const missing = cli.mlxRuntimeStatus({ platform: 'darwin', arch: 'arm64', runtimeDir: dir });
  assert.equal(missing.healthy, false);
  assert.match(missing.detail, /not installed/);
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bin', 'mlx_vlm.server'), '#!/bin/sh\n');
  fs.writeFileSync(path.join(dir, 'version.txt'), '0.3.5\n');
  const present = cli.mlxRuntimeStatus({ platform: 'darwin', arch: 'arm64', runtimeDir: dir });
  assert.equal(present.healthy, true);
  assert.equal(present.runtime_version, '0.3.5');
  assert.equal(present.server_binary, path.join(dir, 'bin', 'mlx_vlm.server'));
});

test('repair fails with a clear message and a failure status', (t) => {
  const out = run(['models', 'runtime', 'repair', '--json'], tempHome(t));
  assert.equal(out.status, 1);
  assert.equal(JSON.parse(out.stdout).ok, false);
  assert.match(out.stderr, /^tarnquiver: .*MLX/);
  assert.match(cli.mlxRuntimeRepair({ platform: 'linux', arch: 'x64' }).message, /macOS on Apple silicon/);
});

test('cache health reports the sizes of the caches that exist', (t) => {
  const home = tempHome(t);
  const models = path.join(home, '.tarnquiver', 'models', 'm1');
  fs.mkdirSync(models, { recursive: true });
  fs.writeFileSync(path.join(models, 'config.json'), '{}');
  fs.writeFileSync(path.join(models, 'weights.bin'), Buffer.alloc(1000));
  const out = run(['runtime', 'cache-health', '--json'], home);
  assert.equal(out.status, 0);
  const report = JSON.parse(out.stdout);
  const byId = Object.fromEntries(report.caches.map((c) => [c.id, c]));
  assert.deepEqual([byId.models.exists, byId.models.bytes, byId.models.files], [true, 1002, 2]);
  assert.deepEqual([byId['mlx-vlm-runtime'].exists, byId['mlx-vlm-runtime'].bytes], [false, 0]);
});

test('an unknown command fails with usage on standard error', (t) => {
  const out = run(['models', 'frobnicate'], tempHome(t));
  assert.equal(out.status, 2);
  assert.match(out.stderr, /unknown command: models frobnicate/);
  assert.equal(out.stdout, '');
});

test('the bridge commands answer with JSON after a leading --json', (t) => {
  const home = tempHome(t);
  const platforms = JSON.parse(run(['--json', 'platforms'], home).stdout);
  assert.equal(platforms.current.os, process.platform);
  assert.equal(platforms.local_models_here, cli.mlxSupported());
  const list = JSON.parse(run(['--json', 'skills', '--list'], home).stdout);
  assert.deepEqual(list.skills.map((s) => s.name), ['product-knowledge', 'tarnquiver']);
  const found = JSON.parse(run(['--json', 'skills', '--search', ' warm slots '], home).stdout);
  assert.equal(found.query, ' warm slots ');
  assert.equal(found.matches[0].name, 'tarnquiver');
  const skill = JSON.parse(run(['--json', 'skills', '--inspect', 'tarnquiver'], home).stdout);
  assert.match(skill.content, /skills_inspect/);
  const doctor = JSON.parse(run(['--json', 'doctor'], home).stdout);
  assert.deepEqual(doctor.checks.map((c) => c.id), ['node', 'home', 'conversation-runtime', 'mlx-vlm-runtime', 'sign-in']);
  const plan = JSON.parse(run(['--json', 'models', 'pull', 'org/model', '--dry-run'], home).stdout);
  assert.equal(plan.destination, path.join(home, '.tarnquiver', 'models', 'org', 'model'));
  assert.equal(plan.dry_run, true);
  assert.match(run(['spine'], home).stdout, /command spine/);
});

test('the bridge commands fail clearly on what they cannot do', (t) => {
  const home = tempHome(t);
  const cases = [
    [['--json', 'skills', '--inspect', 'nope'], /no skill named nope/],
    [['--json', 'models', 'pull', '../escape', '--dry-run'], /invalid model id/],
    [['models', 'pull', 'org/model'], /does not download models/],
  ];
  for (const [args, message] of cases) {
    const out = run(args, home);
    assert.equal(out.status, 1);
    assert.equal(out.stdout, '');
    assert.match(out.stderr, message);
  }
  assert.equal(fs.existsSync(path.join(home, '.tarnquiver', 'models')), false);
});
