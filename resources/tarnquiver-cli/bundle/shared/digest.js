'use strict';
// SHA-256, HMAC-SHA-256 and a comparison whose time does not depend on where two texts differ, all
// node:crypto's own. The module is loaded on first use, so that a command that never hashes (most
// of the tool's) does not pay for it at start.

let loaded = null;
const crypto = () => (loaded ??= require('node:crypto'));

// Strings are taken as UTF-8.
function sha256Hex(text) {
  return crypto().createHash('sha256').update(text).digest('hex');
}

function hmacSha256Hex(key, text) {
  return crypto().createHmac('sha256', key).update(text).digest('hex');
}

function sameText(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string') return false;
  const x = Buffer.from(a, 'utf8');
  const y = Buffer.from(b, 'utf8');
  return x.length === y.length && crypto().timingSafeEqual(x, y);
}

module.exports = { sha256Hex, hmacSha256Hex, sameText };
