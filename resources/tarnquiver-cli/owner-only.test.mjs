// Whatever the umask, what the tool creates under the user's home is owner-only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { runtimeDir, withLock } = require('./bundle/tool/runtime-control.js');
const { statePaths } = require('./bundle/runtime/conversation-runtime.js');

test('the runtime start lock and its owner file are owner-only under umask 000', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tq-owner-only-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const paths = statePaths(runtimeDir({ HOME: home }));
  fs.mkdirSync(paths.dir, { recursive: true, mode: 0o700 });
  const previous = process.umask(0);
  t.after(() => process.umask(previous));
  const seen = await withLock(paths, async () => {
    const modes = {};
    for (const p of [paths.lock, path.join(paths.lock, 'owner')]) modes[path.relative(paths.dir, p)] = fs.statSync(p).mode & 0o777;
    return modes;
  });
  assert.deepEqual(seen, { 'start.lock': 0o700, 'start.lock/owner': 0o600 });
});
