// The digests a status check uses: known answers (RFC 4231, the empty message, text beyond ASCII
// taken as UTF-8) and the comparison of texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { sha256Hex, hmacSha256Hex, sameText } = require('./bundle/shared/digest.js');

test('SHA-256 and HMAC-SHA-256 give the known answers', () => {
  assert.equal(hmacSha256Hex('Jefe', 'what do ya want for nothing?'), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
  // RFC 4231 case 6: a key longer than a block.
  assert.equal(
    hmacSha256Hex(Buffer.alloc(131, 0xaa), 'Test Using Larger Than Block-Size Key - Hash Key First'),
    '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54',
  );
  assert.equal(sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
  assert.equal(sha256Hex('é'), sha256Hex(Buffer.from([0xc3, 0xa9])));
});

test('texts compare equal only when they are the same', () => {
  const cases = [
    ['abc', 'abc', true],
    ['', '', true],
    ['abc', 'abd', false],
    ['abc', 'ab', false],
    ['é', 'e', false],
    ['é', 'e\u0301', false],
    ['abc', undefined, false],
    [null, null, false],
  ];
  for (const [a, b, same] of cases) assert.equal(sameText(a, b), same, `${a} / ${b}`);
});
