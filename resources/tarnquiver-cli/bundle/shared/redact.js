'use strict';
// Masking secrets in text a peer sent back, before the text goes into a message or an event. A
// peer may echo a secret as written or encoded: JSON escapes (\u0074, \/), percent-encoding in
// any number of layers (%25252B), HTML numeric entities (&#116; &#x74;, &amp;), quoted-printable
// (=2B, and a soft line break "=" at a line's end), any mix of those with plain characters, `+`
// for a space, base64 of the secret, of `user:secret` (masked whole) or of the secret
// percent-encoded, the secret's bytes as hexadecimal digits (in either case, with spaces or
// colons between the bytes as a dump writes them), and a secret of hexadecimal digits in either
// case. Line breaks, raw or escaped (\n in JSON), are looked through, so a secret wrapped over
// lines is found whole, and any run of 12 or more of a secret's characters (24 of its digits)
// counts as the secret: an echo cut short, or the end of a key left alone after a break.
// Overlapping or touching occurrences become one mark. The text is decoded to its fixed point in
// one pass (each decoded character is looked at again with what stands before it), keeping for
// each decoded byte the raw span it came from; the secrets' forms are searched in the raw and in
// the decoded bytes.
//
// Mask first, then cut: `maskPrefix` is for the start of a longer text that was cut where it
// was read, and leaves out the end that might begin a secret.

const MAX_ESCAPE = 12;
const MIN_BASE64 = 8;
const BASE64_REACH = 64;
const MIN_PIECE = 12;
const MIN_HEX = 16;

const isHex = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x61 && c <= 0x66) || (c >= 0x41 && c <= 0x46);
const hexValue = (c) => (c <= 0x39 ? c - 0x30 : (c | 0x20) - 0x61 + 10);
const isUpperHex = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46);
const isEscapeStart = (c) => c === 0x25 || c === 0x5c || c === 0x26 || c === 0x3d;
const isLineBreak = (c) => c === 0x0a || c === 0x0d;
const isDumpSeparator = (c) => c === 0x20 || c === 0x3a;
const lower = (c) => (c >= 0x41 && c <= 0x5a ? c + 32 : c);
const upper = (c) => (c >= 0x61 && c <= 0x7a ? c - 32 : c);
const isBase64Char = (c) => (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a)
  || c === 0x2b || c === 0x2f || c === 0x2d || c === 0x5f;

function codePoint(count, cp) {
  if (cp === 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return null;
  return { count, bytes: [...Buffer.from(String.fromCodePoint(cp), 'utf8')] };
}

const SHORT = { 0x22: 0x22, 0x5c: 0x5c, 0x2f: 0x2f, 0x62: 0x08, 0x66: 0x0c, 0x6e: 0x0a, 0x72: 0x0d, 0x74: 0x09 };
const NAMED = { amp: 0x26, quot: 0x22, apos: 0x27, lt: 0x3c, gt: 0x3e };

// The escape that the last characters complete: `at(k)` is the k-th byte from the end (1: the
// last), `n` how many there are.
function completedEscape(at, n) {
  if (n < 2) return null;
  const last = at(1);
  const hex4 = (from) => {
    let v = 0;
    for (let k = from; k > from - 4; k -= 1) {
      if (!isHex(at(k))) return -1;
      v = v * 16 + hexValue(at(k));
    }
    return v;
  };
  if (isHex(last)) {
    if (n >= 3 && at(3) === 0x25 && isHex(at(2))) return { count: 3, bytes: [hexValue(at(2)) * 16 + hexValue(last)] };
    if (n >= 3 && at(3) === 0x3d && isUpperHex(at(2)) && isUpperHex(last)) {
      return { count: 3, bytes: [hexValue(at(2)) * 16 + hexValue(last)] };
    }
    if (n >= 6 && at(6) === 0x5c && at(5) === 0x75) {
      const cp = hex4(4);
      if (cp < 0 || (cp >= 0xd800 && cp <= 0xdbff)) return null;
      if (cp >= 0xdc00 && cp <= 0xdfff) {
        if (n < 12 || at(12) !== 0x5c || at(11) !== 0x75) return null;
        const high = hex4(10);
        if (high < 0xd800 || high > 0xdbff) return null;
        return codePoint(12, 0x10000 + ((high - 0xd800) << 10) + (cp - 0xdc00));
      }
      return codePoint(6, cp);
    }
    return null;
  }
  if (at(2) === 0x5c && SHORT[last] !== undefined) return { count: 2, bytes: [SHORT[last]] };
  if (last !== 0x3b) return null;
  let amp = 0;
  for (let k = 2; k <= Math.min(n, MAX_ESCAPE); k += 1) {
    if (at(k) === 0x26) {
      amp = k;
      break;
    }
  }
  if (amp < 3) return null;
  let name = '';
  for (let k = amp - 1; k >= 2; k -= 1) name += String.fromCharCode(at(k));
  if (NAMED[name] !== undefined) return { count: amp, bytes: [NAMED[name]] };
  if (name[0] !== '#') return null;
  const hex = name[1] === 'x' || name[1] === 'X';
  const digits = name.slice(hex ? 2 : 1);
  if (!digits || !(hex ? /^[0-9a-fA-F]+$/ : /^[0-9]+$/).test(digits)) return null;
  const cp = parseInt(digits, hex ? 16 : 10);
  return codePoint(amp, cp);
}

// The text decoded to its fixed point: bytes, with the raw span each came from. Line breaks,
// raw or decoded, are left out, and a quoted-printable "=" before one goes with it.
function decode(buf) {
  const bytes = [];
  const begins = [];
  const ends = [];
  for (let i = 0; i < buf.length; i += 1) {
    if (isLineBreak(buf[i])) {
      const top = bytes.length - 1;
      if (top >= 0 && bytes[top] === 0x3d && ends[top] - begins[top] === 1) {
        bytes.length -= 1;
        begins.length -= 1;
        ends.length -= 1;
      }
      continue;
    }
    bytes.push(buf[i]);
    begins.push(i);
    ends.push(i + 1);
    for (;;) {
      const n = Math.min(bytes.length, MAX_ESCAPE);
      const d = completedEscape((k) => bytes[bytes.length - k], n);
      if (!d) break;
      const begin = begins[bytes.length - d.count];
      bytes.length -= d.count;
      begins.length -= d.count;
      ends.length -= d.count;
      for (const b of d.bytes) {
        if (isLineBreak(b)) continue;
        bytes.push(b);
        begins.push(begin);
        ends.push(i + 1);
      }
    }
  }
  return { bytes: Buffer.from(bytes), begins, ends };
}

// The bytes with the separators of a dump (one or two spaces or colons between two hexadecimal
// digits) left out, and folded to lower case.
function dumpView(decoded) {
  const src = decoded.bytes;
  const bytes = [];
  const begins = [];
  const ends = [];
  for (let i = 0; i < src.length; i += 1) {
    if (isDumpSeparator(src[i]) && bytes.length && isHex(bytes[bytes.length - 1])) {
      let j = i;
      while (j < src.length && j - i < 2 && isDumpSeparator(src[j])) j += 1;
      if (j < src.length && isHex(src[j])) {
        i = j - 1;
        continue;
      }
    }
    bytes.push(lower(src[i]));
    begins.push(decoded.begins[i]);
    ends.push(decoded.ends[i]);
  }
  return { bytes: Buffer.from(bytes), begins, ends };
}

// Every run of `piece` characters of `text`, at steps of `step` (the text itself when short).
function pieces(text, piece, step) {
  if (text.length <= piece) return [text];
  const out = [];
  for (let at = 0; at + piece <= text.length; at += step) out.push(text.subarray(at, at + piece));
  if ((text.length - piece) % step) out.push(text.subarray(text.length - piece));
  return out;
}

function base64Forms(secret) {
  const out = [];
  for (let phase = 0; phase < 3; phase += 1) {
    for (const url of [false, true]) {
      let full = Buffer.concat([Buffer.alloc(phase), secret]).toString('base64');
      if (url) full = full.replace(/\+/g, '-').replace(/\//g, '_');
      const first = Math.ceil((8 * phase) / 6);
      const last = Math.floor((8 * (phase + secret.length)) / 6);
      if (last - first < MIN_BASE64) continue;
      out.push(full.slice(first, last));
      if (full.length > last) {
        // Where the secret ends the encoding: with its padding, and without.
        out.push(full.slice(first));
        const bare = full.indexOf('=');
        if (bare > last) out.push(full.slice(first, bare));
      }
    }
  }
  return out;
}

// The public prefixes of the keys this system knows, longest first. Every key of its kind starts
// so, and honest text names them ("keys start with tqk_live_"), so no run of one counts as a piece
// of the secret. Only these fixed texts are: a prefix read off the key's shape would take
// characters of its secret part along whenever they hold "-" or "_".
const PUBLIC_PREFIXES = ['sk-ant-admin01-', 'sk-ant-api03-', 'tqk_live_', 'tqk_test_', 'sk-proj-', 'sk-ant-', 'sk-'];

// The length of the public prefix `raw` starts with, when a piece's worth of the key follows it.
function publicPrefix(raw) {
  const text = raw.toString('latin1');
  const prefix = PUBLIC_PREFIXES.find((p) => text.startsWith(p));
  return prefix && raw.length - prefix.length >= MIN_PIECE ? prefix.length : 0;
}

// The secret percent-encoded: the reserved bytes or every byte, with upper- or lower-case digits.
function percentForms(raw) {
  const out = [];
  for (const every of [false, true]) {
    for (const lowerDigits of [false, true]) {
      let text = '';
      for (const b of raw) {
        const unreserved = (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a) || b === 0x2d || b === 0x2e
          || b === 0x5f || b === 0x7e;
        if (unreserved && !every) {
          text += String.fromCharCode(b);
        } else {
          const hex = b.toString(16).padStart(2, '0');
          text += `%${lowerDigits ? hex : hex.toUpperCase()}`;
        }
      }
      const bytes = Buffer.from(text);
      if (!bytes.equals(raw)) out.push(bytes);
    }
  }
  return out;
}

// The forms searched for each secret: { bytes, base64, dump }. Every form is found in any mix of
// letter cases.
function formsOf(secrets) {
  const forms = [];
  const add = (bytes, base64 = false, dump = false) => forms.push({ bytes: folded(bytes), base64, dump });
  for (const secret of secrets) {
    if (typeof secret !== 'string' || secret === '') continue;
    const raw = Buffer.from(secret, 'utf8');
    const prefix = publicPrefix(raw);
    // Whole, the key is masked with its prefix; in pieces, only past it.
    if (prefix) add(raw);
    for (const bytes of pieces(raw.subarray(prefix), MIN_PIECE, 1)) add(bytes);
    if (2 * raw.length >= MIN_HEX) {
      for (const bytes of pieces(Buffer.from(raw.toString('hex')), 2 * MIN_PIECE, 2)) add(bytes, false, true);
    }
    const own = decode(raw).bytes;
    if (own.length && !own.equals(raw)) add(own);
    if (secret.includes(' ')) add(Buffer.from(secret.replace(/ /g, '+')));
    // Base64 keeps the case of what it encodes: the key and its percent-encodings as written, and
    // as a peer that changes the case of what it echoes writes them, upper- or lower-cased.
    const encodings = new Map();
    for (const encoded of [raw, ...percentForms(raw)]) {
      for (const form of [encoded, Buffer.from(encoded.map(upper)), folded(encoded)]) encodings.set(form.toString('hex'), form);
    }
    for (const encoded of encodings.values()) {
      for (const form of base64Forms(encoded)) add(Buffer.from(form), true);
    }
  }
  return forms;
}

function folded(buf) {
  return Buffer.from(buf.map(lower));
}

// Whether an escape begun `k` bytes before the end of `bytes[0..n)` may still be completed by
// what follows: "%" and "=" only when alone or followed by one digit.
function stillOpen(bytes, n, k) {
  const c = bytes[n - k];
  if (c === 0x25) return k === 1 || (k === 2 && isHex(bytes[n - 1]));
  if (c === 0x3d) return k === 1 || (k === 2 && isUpperHex(bytes[n - 1]));
  return isEscapeStart(c);
}

function maskBuffer(buf, forms, mark, prefix) {
  const decoded = decode(buf);
  const positions = Array.from(buf.keys());
  const dumps = [dumpView({ bytes: buf, begins: positions, ends: positions.map((i) => i + 1) }), dumpView(decoded)];
  const views = [
    { bytes: buf, begin: (i) => i, end: (i) => i + 1 },
    { bytes: decoded.bytes, begin: (i) => decoded.begins[i], end: (i) => decoded.ends[i] },
    ...dumps.map((d) => ({ bytes: d.bytes, begin: (i) => d.begins[i], end: (i) => d.ends[i], dump: true })),
  ];
  const spans = [];
  for (const view of views) {
    let lowered = null;
    for (const form of forms) {
      if (form.dump !== Boolean(view.dump)) continue;
      const hay = view.dump ? view.bytes : (lowered ||= folded(view.bytes));
      for (let at = hay.indexOf(form.bytes); at >= 0; at = hay.indexOf(form.bytes, at + 1)) {
        let b = view.begin(at);
        if (form.base64) {
          const lowest = Math.max(0, b - BASE64_REACH);
          while (b > lowest && isBase64Char(buf[b - 1])) b -= 1;
        }
        spans.push([b, view.end(at + form.bytes.length - 1)]);
      }
    }
  }
  let cut = buf.length;
  if (prefix) {
    // The start of a form at the very end, or an escape still open there, might be a secret
    // that the cut left incomplete.
    for (const view of views) {
      let n = view.bytes.length;
      for (let k = Math.min(n, MAX_ESCAPE - 1); k >= 1; k -= 1) {
        if (stillOpen(view.bytes, n, k)) {
          cut = Math.min(cut, view.begin(n - k));
          n -= k;
          break;
        }
      }
      let lowered = null;
      for (const form of forms) {
        if (form.dump !== Boolean(view.dump)) continue;
        const hay = view.dump ? view.bytes : (lowered ||= folded(view.bytes));
        for (let k = Math.min(form.bytes.length - 1, n); k >= 1; k -= 1) {
          if (hay.subarray(n - k, n).equals(form.bytes.subarray(0, k))) {
            cut = Math.min(cut, view.begin(n - k));
            break;
          }
        }
      }
    }
  }
  spans.sort((x, y) => x[0] - y[0]);
  const parts = [];
  let copied = 0;
  for (let i = 0; i < spans.length;) {
    let [b, e] = spans[i];
    for (i += 1; i < spans.length && spans[i][0] <= e; i += 1) e = Math.max(e, spans[i][1]);
    if (b >= cut) break;
    parts.push(buf.subarray(copied, b), mark);
    copied = e;
  }
  if (copied < cut) parts.push(buf.subarray(copied, cut));
  return Buffer.concat(parts).toString('utf8');
}

// `text` with every form of every secret replaced by the mark. Empty secrets are ignored.
function mask(text, secrets, mark = '[redacted]') {
  const forms = formsOf(secrets);
  const str = String(text);
  if (!forms.length || !str) return str;
  return maskBuffer(Buffer.from(str, 'utf8'), forms, Buffer.from(mark), false);
}

// For the start of a longer text: masked, without the end that might begin a secret.
function maskPrefix(text, secrets, mark = '[redacted]') {
  const forms = formsOf(secrets);
  const str = String(text);
  if (!forms.length || !str) return str;
  return maskBuffer(Buffer.from(str, 'utf8'), forms, Buffer.from(mark), true);
}

// A function that masks every secret the caller knows; the forms are worked out once, when first
// needed. The runtime makes one for every run, for the messages of its failures, and working them
// out costs a run that fails in nothing some tenths of a millisecond.
function redactor(secrets) {
  const known = secrets.filter((s) => typeof s === 'string');
  let forms = null;
  const mark = Buffer.from('[redacted]');
  const masked = (text, prefix) => {
    const str = String(text);
    if (!str) return str;
    forms ??= formsOf(known);
    return forms.length ? maskBuffer(Buffer.from(str, 'utf8'), forms, mark, prefix) : str;
  };
  const masker = (text) => masked(text, false);
  masker.prefix = (text) => masked(text, true);
  return masker;
}

module.exports = { mask, maskPrefix, redactor };
