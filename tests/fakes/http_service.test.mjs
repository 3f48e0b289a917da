// Checks the scripted HTTP fake itself, so a failing C++ test points at the client, not the fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { once } from 'node:events';
import readline from 'node:readline';

async function startFake(script) {
  const child = spawn(process.execPath, [
    new URL('./http_service.mjs', import.meta.url).pathname,
    '--routes-json',
    JSON.stringify(script),
  ]);
  const [line] = await once(readline.createInterface({ input: child.stdout }), 'line');
  const { port } = JSON.parse(line);
  return { port, stop: () => child.stdin.end() };
}

function request(port, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, method, headers }, (res) => {
      const pieces = [];
      res.on('data', (p) => pieces.push(p));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(pieces).toString() }),
      );
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('serves byte ranges of a file in each range mode', async () => {
  const fake = await startFake([
    { path: '/honour', file_text: '0123456789' },
    { path: '/ignore', file_text: '0123456789', range: 'ignore' },
    { path: '/bare', file_text: '0123456789', range: 'no_content_range' },
    { path: '/zero', file_text: '0123456789', range: 'start_at_zero' },
  ]);
  try {
    const cases = [
      ['/honour', 206, 'bytes 4-9/10', '456789'],
      ['/ignore', 200, undefined, '0123456789'],
      ['/bare', 206, undefined, '456789'],
      ['/zero', 206, 'bytes 0-9/10', '0123456789'],
    ];
    for (const [path, status, contentRange, body] of cases) {
      const res = await request(fake.port, path, { headers: { range: 'bytes=4-' } });
      assert.equal(res.status, status, path);
      assert.equal(res.headers['content-range'], contentRange, path);
      assert.equal(res.body, body, path);
    }
  } finally {
    fake.stop();
  }
});

test('steps through scripted responses, then repeats the last; records requests', async () => {
  const fake = await startFake([
    { path: '/seq', responses: [{ status: 503, body: 'busy' }, { json: { ok: true } }] },
    { path: '/echo', echo: true },
  ]);
  try {
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await request(fake.port, '/seq')).status);
    assert.deepEqual(statuses, [503, 200, 200]);

    const echo = JSON.parse(
      (await request(fake.port, '/echo?a=1&a=2', { method: 'POST', headers: { 'x-k': 'v' }, body: 'hi' })).body,
    );
    assert.equal(echo.method, 'POST');
    assert.deepEqual(echo.query, { a: ['1', '2'] });
    assert.equal(echo.headers['x-k'], 'v');
    assert.equal(echo.body, 'hi');

    const log = JSON.parse((await request(fake.port, '/__requests')).body);
    assert.deepEqual(
      log.map((r) => r.path),
      ['/seq', '/seq', '/seq', '/echo'],
    );
  } finally {
    fake.stop();
  }
});
