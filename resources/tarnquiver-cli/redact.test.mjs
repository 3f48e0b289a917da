// The bundle's masking: each common form of a secret a peer may echo, and a cut text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { mask, maskPrefix } = require('./bundle/shared/redact.js');

const key = 'tqk+live/Ab9 x';
const token = 'a'.repeat(64);

test('every common form of a secret is masked, and nothing else', () => {
  const cases = [
    ['as written', `k=${key};`, 'k=[x];'],
    ['four layers of percent-encoding', 'k=tqk%2525252Blive%2525252FAb9%252520x;', 'k=[x];'],
    ['JSON escapes', '\\u0074qk+live\\/Ab9 x', '[x]'],
    ['HTML entities, decimal and hexadecimal', '&#116;&#x71;k+live/Ab9&#32;x', '[x]'],
    ['base64 of the key', `v=${Buffer.from(key).toString('base64')} end`, 'v=[x] end'],
    ['base64 of user:key', `Basic ${Buffer.from(`user:${key}`).toString('base64')}`, 'Basic [x]'],
    ['+ for a space', 'key=tqk%2Blive%2FAb9+x&n=1', 'key=[x]&n=1'],
    ['a hexadecimal token in upper case', `T=${'A'.repeat(64)}.`, 'T=[x].'],
    ['one secret inside another', `x ${key}${key} y`, 'x [x] y'],
    ['base64 of something else', 'Basic dXNlcjpvdGhlcg==', 'Basic dXNlcjpvdGhlcg=='],
    ['escapes that decode to nothing secret', '100%zz \\n &amp;', '100%zz \\n &amp;'],
  ];
  for (const [label, text, want] of cases) assert.equal(mask(text, [key, token], '[x]'), want, label);
  // A one-character key masks where the text is only shown.
  assert.equal(mask('"count":12', ['1'], '[x]'), '"count":[x]2');
});

test('a key wrapped, quoted-printable, dumped or in pieces is masked', () => {
  const long = 'tqk+live/0123.4567/abcdefghij';
  const hex = Buffer.from(long).toString('hex');
  const wrap = (text, columns, br) => text.match(new RegExp(`.{1,${columns}}`, 'g')).join(br);
  const cases = [
    ['base64 of user:key wrapped at 20 columns by \\n in JSON',
      JSON.stringify({ auth: wrap(Buffer.from(`user:${long}`).toString('base64'), 20, '\n') }), '{"auth":"[x]"}'],
    ['a key cut after 15 characters by \\n', `key ${long.slice(0, 15)}\\n${long.slice(15)} end`, 'key [x] end'],
    ['quoted-printable', 'k=tqk=2Blive=2F0123.4567=2Fabcdefghij;', 'k=[x];'],
    ['quoted-printable with a soft line break', 'k=tqk=2Blive/0123.=\r\n4567/abcdefghij;', 'k=[x];'],
    ['a spaced hexadecimal dump', `bytes ${wrap(hex, 2, ' ')} end`, 'bytes [x] end'],
    ['a dump in upper case with colons', wrap(hex.toUpperCase(), 2, ':'), '[x]'],
    ['a dump in groups of two bytes', `0000: ${wrap(hex, 4, ' ')}`, '0000: [x]'],
    ['base64 of the percent-encoded key', `v=${Buffer.from(encodeURIComponent(long)).toString('base64')};`, 'v=[x];'],
    ['the key\'s last 15 characters alone', `rest: ${long.slice(-15)}.`, 'rest: [x].'],
    ['11 of its characters are not enough', 'mid 0123.4567/a mid', 'mid 0123.4567/a mid'],
    ['ordinary assignments, breaks and numbers stay', 'count=42 a=b\\nnext id=deadbeef 12 34 ==', 'count=42 a=b\\nnext id=deadbeef 12 34 =='],
  ];
  for (const [label, text, want] of cases) assert.equal(mask(text, [long], '[x]'), want, label);
});

test('a cut text leaves out the end that might begin a secret', () => {
  assert.equal(maskPrefix(`seen ${key} then tqk+li`, [key], '[x]'), 'seen [x] then ');
  assert.equal(maskPrefix('then tqk%2', [key], '[x]'), 'then ');
  assert.equal(maskPrefix('nothing of it.', [key], '[x]'), 'nothing of it.');
});

test('masking follows the key in every case, and the public prefix alone is honest text', () => {
  const key = 'tqk_live_Ab9+x/Zq7.Kd3mW8pR2sT5';
  const enc = (every, lowerDigits) => [...Buffer.from(key)].map((b) => {
    const unreserved = /[A-Za-z0-9._~-]/.test(String.fromCharCode(b));
    if (unreserved && !every) return String.fromCharCode(b);
    const hex = b.toString(16).padStart(2, '0');
    return `%${lowerDigits ? hex : hex.toUpperCase()}`;
  }).join('');
  const b64 = (text) => Buffer.from(text).toString('base64');
  const cases = [
    [`bad key ${key.toUpperCase()} here`, 'bad key [x] here'],
    [`bad key ${key.toLowerCase()} here`, 'bad key [x] here'],
    ['k=tQK_LIVE_aB9%2bX%2FzQ7.kD3Mw8Pr2St5;', 'k=[x];'],
    [`v=${b64(enc(false, true))};`, 'v=[x];'],
    [`v=${b64(enc(true, false))};`, 'v=[x];'],
    [`v=${b64(enc(true, true)).toLowerCase()};`, 'v=[x];'],
    [`key=${key.toLowerCase().slice(0, 24)}\u2026`, 'key=tqk_live_[x]\u2026'],
    ['Keys start with tqk_live_\u2026 such as tqk_live_EXAMPLE.', 'Keys start with tqk_live_\u2026 such as tqk_live_EXAMPLE.'],
    ['tqk_live_Ab9+x/Zq7.K', 'tqk_live_Ab9+x/Zq7.K'],
    [`v=${b64(key.toUpperCase())};`, 'v=[x];'],
    [`v=${b64(enc(false, false).toLowerCase())};`, 'v=[x];'],
    [`v=${b64(enc(true, false).toLowerCase())};`, 'v=[x];'],
  ];
  for (const [text, want] of cases) assert.equal(mask(text, [key], '[x]'), want, text);

  // Only the fixed public prefix is honest text: a secret part holding "-" or "_" is the secret's
  // from its first character on.
  const dashed = 'tqk_live_ab12-8f3Kx9Qm7Wp2Lz5R';
  for (const [text, want] of [
    ['echo ab12-8f3Kx9Qm7Wp here', 'echo [x] here'],
    ['echo tqk_live_ab12-8f3Kx9Qm7Wp\u2026', 'echo tqk_live_[x]\u2026'],
    ['echo tqk_live_ab12_8f3 here', 'echo tqk_live_ab12_8f3 here'],
  ]) assert.equal(mask(text, [dashed], '[x]'), want, text);
});
