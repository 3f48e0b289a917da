'use strict';
// The one way the tool reads a file it did not just write: opened without blocking (a FIFO or a
// device answers at once instead of holding the tool), taken only when the open descriptor is a
// regular file, and read to at most a given number of bytes (a file that grows while it is read
// is refused too). Under a confining root, the file must lie below the root and no link may
// stand at any step below it: the descriptor's own path must be the one asked for.
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { O_RDONLY, O_RDWR, O_CREAT, O_EXCL, O_NONBLOCK, O_NOFOLLOW, O_NOCTTY, O_DIRECTORY } = fs.constants;
// Linux's flag for a file opened in a folder without a name there (not in fs.constants).
const O_TMPFILE = 0o20000000 | O_DIRECTORY;
const MiB = 1024 * 1024;
// Caps by kind, for the callers' use.
const LIMITS = {
  record: 16 * MiB, // run records, manifests, the registry, inspections, proofs
  credentials: 1 * MiB,
  table: 32 * MiB,
  split: 256 * MiB,
  model: 256 * MiB,
};

class ReadRefused extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

function inside(child, root) {
  const rel = path.relative(root, child);
  return rel !== '' && !rel.startsWith('..') && !path.isAbsolute(rel);
}

// The path the descriptor stands for, as the kernel sees it; null where that cannot be asked.
function descriptorPath(fd) {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`);
  } catch {
    return null;
  }
}

// Without /proc: every step below the root must be no link, and the descriptor the file there.
function walkedWithoutLinks(fd, realRoot, rel) {
  let at = realRoot;
  for (const part of rel.split(path.sep)) {
    at = path.join(at, part);
    if (fs.lstatSync(at).isSymbolicLink()) return false;
  }
  const a = fs.fstatSync(fd);
  const b = fs.lstatSync(at);
  return a.dev === b.dev && a.ino === b.ino;
}

// Opens `file` as every read here does and gives `use(fd, stat)` the descriptor of a regular file
// no larger than `maxBytes` as it stands; the descriptor is closed after. `what` names the file in
// messages; `root`, when given, confines it. Fails with ReadRefused (code ENOENT when there is no
// file at all).
function withOpened(file, { what = 'file', maxBytes, root = null } = {}, use) {
  if (!Number.isInteger(maxBytes) || maxBytes < 0) throw new Error('readBounded needs maxBytes');
  let target = path.resolve(file);
  let flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  let realRoot = null;
  let rel = null;
  if (root !== null) {
    const lexicalRoot = path.resolve(root);
    if (!inside(target, lexicalRoot)) throw new ReadRefused(`the ${what} ${file} is outside ${root}`, 'EOUTSIDE');
    try {
      realRoot = fs.realpathSync(lexicalRoot);
    } catch (err) {
      throw new ReadRefused(`the ${what} ${file} is unavailable (${err.code || err.message})`, err.code);
    }
    rel = path.relative(lexicalRoot, target);
    target = path.join(realRoot, rel);
    flags |= O_NOFOLLOW;
  }
  let fd;
  try {
    fd = fs.openSync(target, flags);
  } catch (err) {
    if (err.code === 'ELOOP') throw new ReadRefused(`the ${what} ${file} is a link, which is not followed here`, 'ELINK');
    throw new ReadRefused(`the ${what} ${file} is unavailable (${err.code || err.message})`, err.code);
  }
  try {
    if (realRoot !== null) {
      const actual = descriptorPath(fd);
      const same = actual === null ? walkedWithoutLinks(fd, realRoot, rel) : actual === target;
      if (!same) throw new ReadRefused(`the ${what} ${file} is reached through a link, which is not followed here`, 'ELINK');
    }
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new ReadRefused(`the ${what} ${file} is not a regular file`, 'ENOTREG');
    if (stat.size > maxBytes) throw tooBig(file, what, maxBytes);
    return use(fd, stat);
  } finally {
    fs.closeSync(fd);
  }
}

function tooBig(file, what, maxBytes) {
  return new ReadRefused(`the ${what} ${file} is larger than ${maxBytes} bytes`, 'ETOOBIG');
}

// `file`'s bytes. `what` names the file in messages; `maxBytes` bounds it; `root`, when given,
// confines it. Fails with ReadRefused (code ENOENT when there is no file at all).
function readBounded(file, options = {}) {
  const { what = 'file', maxBytes } = options;
  return withOpened(file, options, (fd, stat) => {
    // One byte more than allowed is asked for, so a file that grew since fstat is caught.
    const buffer = Buffer.allocUnsafe(Math.min(stat.size, maxBytes) + 1);
    let length = 0;
    for (;;) {
      if (length === buffer.length) break;
      const n = fs.readSync(fd, buffer, length, buffer.length - length, null);
      if (n === 0) break;
      length += n;
    }
    if (length > maxBytes) throw tooBig(file, what, maxBytes);
    if (length === buffer.length) {
      // The file grew past its fstat size but not past the cap: read the rest, still bounded.
      const more = [buffer];
      let total = length;
      const chunk = Buffer.allocUnsafe(64 * 1024);
      for (;;) {
        const n = fs.readSync(fd, chunk, 0, chunk.length, null);
        if (n === 0) break;
        total += n;
        if (total > maxBytes) throw tooBig(file, what, maxBytes);
        more.push(Buffer.from(chunk.subarray(0, n)));
      }
      return Buffer.concat(more, total);
    }
    return buffer.subarray(0, length);
  });
}

// A file of this process's own with no name anywhere, open for reading and writing: nothing else
// can open it, and it goes when its last descriptor closes.
function unnamedFile() {
  const dir = os.tmpdir();
  try {
    return fs.openSync(dir, O_TMPFILE | O_RDWR | O_EXCL, 0o600);
  } catch {
    // A file system without unnamed files: a name in a folder of our own, taken away at once.
    const folder = fs.mkdtempSync(path.join(dir, 'tarnquiver-'));
    try {
      const name = path.join(folder, 'snapshot');
      const fd = fs.openSync(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0o600);
      fs.unlinkSync(name);
      return fd;
    } finally {
      fs.rmdirSync(folder);
    }
  }
}

// `file` copied, as readBounded reads it, into an unnamed file of our own that nothing else can
// change: { fd, size, sha256 (hex) }, where `fd` reads the copy from its start (read-only where the
// system lets it be opened again so). Every read of the copy sees the bytes that were hashed,
// however the file changes after. Fails with ReadRefused as readBounded does; null when no copy
// can be made here (no room for it), and the caller reads the bytes instead.
function snapshotBounded(file, options = {}) {
  const { what = 'file', maxBytes } = options;
  return withOpened(file, options, (fd) => {
    let copy;
    try {
      copy = unnamedFile();
    } catch {
      return null;
    }
    try {
      const hash = crypto.createHash('sha256');
      const chunk = Buffer.allocUnsafe(1 << 20);
      let size = 0;
      for (;;) {
        const n = fs.readSync(fd, chunk, 0, chunk.length, null);
        if (n === 0) break;
        size += n;
        if (size > maxBytes) throw tooBig(file, what, maxBytes);
        hash.update(chunk.subarray(0, n));
        for (let at = 0; at < n;) {
          try {
            at += fs.writeSync(copy, chunk, at, n - at);
          } catch {
            fs.closeSync(copy);
            copy = null;
            return null;
          }
        }
      }
      let reading = copy;
      try {
        reading = fs.openSync(`/proc/self/fd/${copy}`, O_RDONLY);
      } catch {
        // Without /proc the copy is handed as it was made; its reader writes nothing.
      }
      if (reading !== copy) fs.closeSync(copy);
      copy = null;
      return { fd: reading, size, sha256: hash.digest('hex') };
    } finally {
      if (copy !== null) fs.closeSync(copy);
    }
  });
}

function readTextBounded(file, options) {
  return readBounded(file, options).toString('utf8');
}

// Parsed JSON; a file that is not JSON fails with a plain Error.
function readJsonBounded(file, options) {
  const text = readTextBounded(file, options);
  try {
    return JSON.parse(text);
  } catch {
    throw new ReadRefused(`the ${(options && options.what) || 'file'} ${file} is not JSON`, 'EJSON');
  }
}

module.exports = { readBounded, snapshotBounded, readTextBounded, readJsonBounded, ReadRefused, LIMITS, inside };
