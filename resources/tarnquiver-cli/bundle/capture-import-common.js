'use strict';
// What the capture-import verbs share: option parsing, private files and one-line failures.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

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

function ensurePrivateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.chmodSync(dir, 0o700);
}

// Writes through a temporary file and a rename, so a reader never sees half a record.
function writePrivateFile(file, text) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.renameSync(tmp, file);
}

function writePrivateJson(file, value, pretty = true) {
  writePrivateFile(file, `${JSON.stringify(value, null, pretty ? 2 : undefined)}\n`);
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function fail(message, code = 1) {
  process.stderr.write(`tarnquiver: ${message}\n`);
  return code;
}

module.exports = { parseOptions, single, ensurePrivateDir, writePrivateFile, writePrivateJson, sha256Hex, fail };
