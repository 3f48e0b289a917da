// How the bundle's files reach each other: no circle of requires (a circle hands one side a
// half-built module), and a runtime status check, which the desktop runs before every chat turn,
// loads only the files it needs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const bundle = path.join(here, 'bundle');

// Every file of the bundle, as its path below the bundle ('tool/tables.js').
function bundleFiles(dir = '') {
  return fs.readdirSync(path.join(bundle, dir), { withFileTypes: true }).flatMap((e) => {
    const rel = dir ? `${dir}/${e.name}` : e.name;
    if (e.isDirectory()) return bundleFiles(rel);
    return e.name.endsWith('.js') ? [rel] : [];
  });
}

// Every relative require named by a literal, wherever it stands (a require inside a function
// closes a circle as surely as one at the top), as a path below the bundle.
function requiresOf(file) {
  const text = fs.readFileSync(path.join(bundle, file), 'utf8');
  const out = new Set();
  for (const m of text.matchAll(/require\(\s*['"](\.\.?\/[^'"]+)['"]\s*\)/g)) {
    out.add(path.posix.normalize(path.posix.join(path.posix.dirname(file), m[1])));
  }
  return [...out];
}

// The first circle found, as the list of files around it, or null.
function findCycle(graph) {
  const state = new Map();  // file -> 'open' | 'done'
  const trail = [];
  const visit = (file) => {
    if (state.get(file) === 'done') return null;
    if (state.get(file) === 'open') return [...trail.slice(trail.indexOf(file)), file];
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) || []) {
      const found = visit(next);
      if (found) return found;
    }
    trail.pop();
    state.set(file, 'done');
    return null;
  };
  for (const file of graph.keys()) {
    const found = visit(file);
    if (found) return found;
  }
  return null;
}

test('no file of the bundle requires itself back through others', () => {
  const files = bundleFiles();
  const graph = new Map(files.map((f) => [f, requiresOf(f)]));
  for (const [file, deps] of graph) {
    for (const dep of deps) assert.ok(fs.existsSync(path.join(bundle, dep)), `${file} requires a missing ${dep}`);
  }
  assert.equal(findCycle(graph), null);
  // The finder itself sees a circle, through a require inside a function too.
  assert.deepEqual(findCycle(new Map([['a.js', ['b.js']], ['b.js', ['c.js']], ['c.js', ['a.js']]])),
    ['a.js', 'b.js', 'c.js', 'a.js']);
});

test('the runtime and the tool each require only their own folder and the shared one', () => {
  const own = { 'runtime': ['runtime/', 'shared/'], 'tool': ['tool/', 'shared/'], 'shared': ['shared/'] };
  for (const file of bundleFiles()) {
    const folder = file.includes('/') ? file.split('/')[0] : null;
    if (!folder) continue;  // the entry, tarnquiver.js, reaches the tool's verbs
    assert.ok(own[folder], `${file} stands in an unknown folder`);
    for (const dep of requiresOf(file)) {
      assert.ok(own[folder].some((p) => dep.startsWith(p)), `${file} requires ${dep} from outside its place`);
    }
  }
});

test('a runtime status check loads only the tool, the runtime control, the state files, their reader and the digests, not even the package file', (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-cli-imports-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  // A state file naming a live process that is not the runtime: the check reads it and probes nothing.
  const dir = path.join(home, '.tarnquiver', 'runtime', 'conversation');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'runtime.json'), JSON.stringify({ pid: process.pid, base_url: 'http://127.0.0.1:9' }));
  const probe = [
    `const cli = require(${JSON.stringify(path.join(bundle, 'tarnquiver.js'))});`,
    'cli.main(["runtime", "status", "--json"]).then(() => {',
    '  const loaded = Object.keys(require.cache).map((f) => require("node:path").basename(f)).sort();',
    '  process.stderr.write(`LOADED ${JSON.stringify(loaded)}\\n`);',
    '});',
  ].join('\n');
  const out = spawnSync(process.execPath, ['-e', probe], { env: { ...process.env, HOME: home }, encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
  const status = JSON.parse(out.stdout);
  assert.equal(status.running, false);
  const loaded = JSON.parse(/LOADED (.*)/.exec(out.stderr)[1]);
  assert.deepEqual(loaded, ['digest.js', 'file-reader.js', 'runtime-control.js', 'runtime-state.js', 'tarnquiver.js']);
});
