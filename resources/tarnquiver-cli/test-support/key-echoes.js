'use strict';
// Forms a peer may echo a key in that masking must follow, each a whole echo: base64 of the key
// upper-cased, base64 of its percent-encoding lower-cased, and the first 16 characters of its
// secret part (past a "tqk_live_" prefix). The application's tests build the same forms (tests/support/key_echoes.h).

const PREFIX = 'tqk_live_';

function percent(key) {
  return [...Buffer.from(key)].map((b) => {
    const unreserved = /[A-Za-z0-9._~-]/.test(String.fromCharCode(b));
    return unreserved ? String.fromCharCode(b) : `%${b.toString(16).padStart(2, '0').toUpperCase()}`;
  }).join('');
}

function keyEchoes(key) {
  const b64 = (text) => Buffer.from(text).toString('base64');
  const secret = key.startsWith(PREFIX) ? key.slice(PREFIX.length) : key;
  return [
    { form: 'base64 of the key upper-cased', text: b64(key.toUpperCase()) },
    { form: 'base64 of its percent-encoding lower-cased', text: b64(percent(key).toLowerCase()) },
    { form: 'its first 16 secret characters', text: secret.slice(0, 16) },
  ];
}

// A key of the product's form whose secret part holds "-" and "_" and characters that
// percent-encoding changes.
const DASHED_KEY = 'tqk_live_ab12-8f3Kx9+Qm7_Wp2/Lz5R';

module.exports = { keyEchoes, DASHED_KEY };
