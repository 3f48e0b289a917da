// The plain-JavaScript digests a status check uses in place of node:crypto: the same answers as
// node:crypto for every length around the block edges, for keys shorter and longer than a block,
// and for text beyond ASCII; and the constant-time comparison.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { sha256Hex, hmacSha256Hex, sameText } = require('./bundle/shared/digest.js');

test('SHA-256 and HMAC-SHA-256 answer as node:crypto does', () => {
  // RFC 4231 case 2, and the empty message.
  assert.equal(hmacSha256Hex('Jefe', 'what do ya want for nothing?'), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
  assert.equal(sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  const keys = ['', 'k', 'a'.repeat(64), 'b'.repeat(65), 'ключ', 'c'.repeat(300)];
  // Every length up to three blocks: the padding's edges at 55, 56 and 64 bytes among them.
  for (let n = 0; n <= 200; n++) {
    const text = crypto.randomBytes(n).toString('latin1') + (n % 17 === 0 ? 'é😀\u0000' : '');
    assert.equal(sha256Hex(text), crypto.createHash('sha256').update(text).digest('hex'), `length ${n}`);
    for (const key of keys) {
      assert.equal(hmacSha256Hex(key, text), crypto.createHmac('sha256', key).update(text).digest('hex'), `length ${n}, key of ${key.length}`);
    }
  }
  const long = 'x'.repeat(100_000);
  assert.equal(sha256Hex(long), crypto.createHash('sha256').update(long).digest('hex'));
});

test('texts compare equal only when they are the same', () => {
  const cases = [
    ['abc', 'abc', true],
    ['', '', true],
    ['abc', 'abd', false],
    ['abc', 'ab', false],
    ['é', 'e', false],
    ['abc', undefined, false],
    [null, null, false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameText(a, b), same, `${a} / ${b}`);
});
