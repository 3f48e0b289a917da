'use strict';
// The one way the tool writes, the twin of file-reader.js: a file is written only where a regular
// file (or nothing) stands, a link below the confining root is never followed (nor replaced, nor
// chmod'ed through), an open never waits (a FIFO answers at once), and nothing is written that
// the reader would refuse for its size. The confining root defaults to the file's own folder:
// the caller's path up to there is the caller's business, as it is for the reader.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { inside } = require('./file-reader.js');

const { O_WRONLY, O_RDONLY, O_APPEND, O_CREAT, O_EXCL, O_NOFOLLOW, O_NONBLOCK, O_NOCTTY, O_DIRECTORY } = fs.constants;

class WriteRefused extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

function refuse(what, file, code) {
  const reason = {
    ELINK: 'is a link, which is not followed here',
    EHARDLINK: 'has another name (a hard link), which is not written through here',
    ENOTREG: 'is not a regular file',
    ENOTDIR: 'is not a folder',
    EOUTSIDE: 'is outside its folder',
  }[code];
  return new WriteRefused(`the ${what} ${file} ${reason}`, code);
}

function unavailable(what, file, err) {
  return new WriteRefused(`the ${what} ${file} cannot be written (${err.code || err.message})`, err.code);
}

// The path the descriptor stands for, as the kernel sees it; null where that cannot be asked.
function descriptorPath(fd) {
  try {
    return fs.readlinkSync(`/proc/self/fd/${fd}`);
  } catch {
    return null;
  }
}

function sameFile(fd, at) {
  const actual = descriptorPath(fd);
  if (actual !== null) return actual === at;
  const a = fs.fstatSync(fd);
  const b = fs.lstatSync(at);
  return a.dev === b.dev && a.ino === b.ino;
}

// The real root, created (0700) when missing: the caller's own path, links in it followed.
function realRoot(root, what, file) {
  try {
    fs.mkdirSync(root, { recursive: true, mode: 0o700 });
    return fs.realpathSync(root);
  } catch (err) {
    throw unavailable(what, file, err);
  }
}

// Each step from `real` down `rel` must be a folder that is no link; missing ones are made 0700.
function walkFolders(real, rel, what, shown) {
  let at = real;
  for (const part of rel === '' ? [] : rel.split(path.sep)) {
    at = path.join(at, part);
    let stat;
    try {
      stat = fs.lstatSync(at);
    } catch (err) {
      if (err.code !== 'ENOENT') throw unavailable(what, shown, err);
      try {
        fs.mkdirSync(at, { mode: 0o700 });
      } catch (made) {
        if (made.code !== 'EEXIST') throw unavailable(what, shown, made);
      }
      stat = fs.lstatSync(at);
    }
    if (stat.isSymbolicLink()) throw refuse(what, shown, 'ELINK');
    if (!stat.isDirectory()) throw refuse(what, shown, 'ENOTDIR');
  }
  return at;
}

// Where `target` lands once `root` is made real, refusing a path that leaves the root.
function placed(target, root, what, shown, allowRoot = false) {
  const lexicalRoot = path.resolve(root);
  const resolved = path.resolve(target);
  if (!(allowRoot && resolved === lexicalRoot) && !inside(resolved, lexicalRoot)) throw refuse(what, shown, 'EOUTSIDE');
  const real = realRoot(lexicalRoot, what, shown);
  return { real, rel: path.relative(lexicalRoot, resolved) };
}

// Makes `dir` (and the folders between it and `root`) private folders. A link anywhere below the
// root is refused before anything is changed through it; the folder's mode is set on the folder
// itself, by its descriptor.
function ensurePrivateDir(dir, { what = 'folder', root = path.dirname(path.resolve(dir)) } = {}) {
  const { real, rel } = placed(dir, root, what, dir, true);
  const at = walkFolders(real, rel, what, dir);
  let fd;
  try {
    fd = fs.openSync(at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  } catch (err) {
    if (err.code === 'ELOOP') throw refuse(what, dir, 'ELINK');
    if (err.code === 'ENOTDIR') throw refuse(what, dir, 'ENOTDIR');
    throw unavailable(what, dir, err);
  }
  try {
    if (!sameFile(fd, at)) throw refuse(what, dir, 'ELINK');
    fs.fchmodSync(fd, 0o700);
  } finally {
    fs.closeSync(fd);
  }
  return at;
}

function checkSize(what, file, bytes, maxBytes) {
  if (!Number.isInteger(maxBytes) || maxBytes < 0) throw new Error('the writer needs maxBytes');
  if (bytes > maxBytes) {
    throw new WriteRefused(`the ${what} ${file} would be larger than ${maxBytes} bytes, more than the tool reads back`, 'ETOOBIG');
  }
}

// The folder `file` goes in, confined and free of links, and the file's own real path.
function folderOf(file, root, what) {
  const { real, rel } = placed(file, root, what, file);
  const folder = walkFolders(real, path.dirname(rel) === '.' ? '' : path.dirname(rel), what, file);
  return { folder, at: path.join(folder, path.basename(rel)) };
}

// Replaces `file` with `content` in one step (a temporary file beside it, then a rename), so a
// reader never sees half of it. What stands there must be a regular file, or nothing. `sync`
// makes the content durable before the rename.
function writeBounded(file, content, { what = 'file', maxBytes, root = path.dirname(path.resolve(file)), sync = false } = {}) {
  const bytes = typeof content === 'string' ? Buffer.from(content) : content;
  checkSize(what, file, bytes.length, maxBytes);
  const { folder, at } = folderOf(file, root, what);
  try {
    if (!fs.lstatSync(at).isFile()) throw refuse(what, file, fs.lstatSync(at).isSymbolicLink() ? 'ELINK' : 'ENOTREG');
  } catch (err) {
    if (err instanceof WriteRefused) throw err;
    if (err.code !== 'ENOENT') throw unavailable(what, file, err);
  }
  const tmp = path.join(folder, `.${path.basename(at)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  let fd;
  try {
    fd = fs.openSync(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0o600);
  } catch (err) {
    throw unavailable(what, file, err);
  }
  try {
    try {
      for (let written = 0; written < bytes.length;) written += fs.writeSync(fd, bytes, written);
      if (sync) fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, at);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    if (err.code === 'EISDIR' || err.code === 'ENOTEMPTY' || err.code === 'EEXIST') throw refuse(what, file, 'ENOTREG');
    throw unavailable(what, file, err);
  }
  return at;
}

// A descriptor for appending to `file` (created 0600 when missing): a regular file reached
// without a link below the root, and known by no other name (a hard link to a file elsewhere
// would take the appended lines there). The caller closes it.
function openAppend(file, { what = 'file', root = path.dirname(path.resolve(file)) } = {}) {
  const { at } = folderOf(file, root, what);
  let fd;
  try {
    fd = fs.openSync(at, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0o600);
  } catch (err) {
    if (err.code === 'ELOOP') throw refuse(what, file, 'ELINK');
    // A folder, or a FIFO that nobody reads.
    if (err.code === 'EISDIR' || err.code === 'ENXIO') throw refuse(what, file, 'ENOTREG');
    throw unavailable(what, file, err);
  }
  try {
    if (!sameFile(fd, at)) throw refuse(what, file, 'ELINK');
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw refuse(what, file, 'ENOTREG');
    if (stat.nlink > 1) throw refuse(what, file, 'EHARDLINK');
  } catch (err) {
    fs.closeSync(fd);
    throw err;
  }
  return fd;
}

// Adds `text` at the end of `file`, refusing before it writes when the file would grow past what
// the reader takes.
function appendBounded(file, text, { what = 'file', maxBytes, root = path.dirname(path.resolve(file)) } = {}) {
  const bytes = Buffer.from(text);
  checkSize(what, file, bytes.length, maxBytes);
  const fd = openAppend(file, { what, root });
  try {
    checkSize(what, file, fs.fstatSync(fd).size + bytes.length, maxBytes);
    for (let written = 0; written < bytes.length;) written += fs.writeSync(fd, bytes, written);
  } finally {
    fs.closeSync(fd);
  }
}

module.exports = { ensurePrivateDir, writeBounded, appendBounded, openAppend, WriteRefused };
