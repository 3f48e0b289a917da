'use strict';
// What the capture-import verbs share: option parsing, private files and one-line failures.
const crypto = require('node:crypto');
const { LIMITS } = require('../shared/file-reader.js');
const writer = require('../shared/file-writer.js');

// `--name value` pairs; a repeated option keeps every value in order. Flags without a value are
// listed in `flags`.
function parseOptions(args, valued, flags = []) {
  const options = {};
  for (let i = 0; i < args.length; i += 1) {
    const arg = args[i];
    if (flags.includes(arg)) {
      options[arg.slice(2)] = true;
    } else if (valued.includes(arg)) {
      if (i + 1 >= args.length) throw new Error(`${arg} needs a value`);
      const key = arg.slice(2);
      (options[key] = options[key] || []).push(args[i + 1]);
      i += 1;
    } else {
      throw new Error(`unexpected argument ${JSON.stringify(arg)}`);
    }
  }
  return options;
}

function single(options, key) {
  const values = options[key];
  if (!values || values.length !== 1) throw new Error(`give --${key} exactly once`);
  return values[0];
}

function ensurePrivateDir(dir, options) {
  return writer.ensurePrivateDir(dir, options);
}

// Writes through a temporary file and a rename, so a reader never sees half a record; bounded by
// what the reader of that file takes.
function writePrivateFile(file, text, { what = 'file', maxBytes = LIMITS.record, root } = {}) {
  return writer.writeBounded(file, text, { what, maxBytes, ...(root ? { root } : {}) });
}

function writePrivateJson(file, value, { pretty = true, ...options } = {}) {
  return writePrivateFile(file, `${JSON.stringify(value, null, pretty ? 2 : undefined)}\n`, options);
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function fail(message, code = 1) {
  process.stderr.write(`tarnquiver: ${message}\n`);
  return code;
}

function readStdin() {
  return new Promise((resolve, reject) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks)));
    process.stdin.on('error', reject);
  });
}

module.exports = { readStdin, parseOptions, single, ensurePrivateDir, writePrivateFile, writePrivateJson, sha256Hex, fail };
