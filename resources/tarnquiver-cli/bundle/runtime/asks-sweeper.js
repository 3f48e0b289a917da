// Clears what was left in the runtime's asks folder that is no ask (a folder, however large, deep
// or still being filled) without holding the runtime's loop: each such entry is first moved, in
// one rename, into a private folder beside the asks, and is then removed there a bounded number
// of entries and milliseconds at each turn of the loop. Folders are taken apart by moving each
// folder inside to the top of the private folder, so no path grows with the depth of a tree.
// Node built-ins only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// At each turn of the loop, at most this many entries are removed or moved, and for at most
// this long; the loop serves its requests and asks between turns.
const SWEEP_ENTRIES = 256;
const SWEEP_MS = 4;
// A pass over the folder that removed nothing (what is left cannot be removed now) is tried
// again after this long, not at every turn.
const RETRY_MS = 60_000;

const OPEN_FOLDER_HERE = fs.constants.O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW;

const PINNED = (() => {
  try {
    return fs.statSync('/proc/self/fd').isDirectory();
  } catch {
    return false;
  }
})();

const fresh = () => crypto.randomBytes(12).toString('hex');
const nowMs = () => Number(process.hrtime.bigint() / 1_000_000n);

class AsksSweeper {
  // `dir` is the private folder; `allowed` says whether the state folder may still be written.
  constructor(dir, allowed = () => true) {
    this.dir = dir;
    this.allowed = allowed;
    this.root = null;     // the private folder being read, across turns
    this.current = null;  // { path, dir } of the folder being taken apart
    this.progress = false;
    this.scheduled = false;
    this.retry = null;
  }

  // Moves the entry out of the asks folder at once; false when it could not be moved.
  put(entry) {
    if (!this.allowed()) return false;
    try {
      fs.mkdirSync(this.dir, { mode: 0o700 });
    } catch (err) {
      if (err.code !== 'EEXIST') return false;
    }
    try {
      if (!fs.lstatSync(this.dir).isDirectory()) return false;
      fs.renameSync(entry, path.join(this.dir, fresh()));
    } catch {
      return false;
    }
    this.schedule();
    return true;
  }

  // Sweeps what an earlier runtime left in the private folder.
  resume() {
    try {
      if (fs.lstatSync(this.dir).isDirectory()) this.schedule();
    } catch {
      // Nothing left to sweep.
    }
  }

  schedule() {
    if (this.scheduled) return;
    if (this.retry) {
      clearTimeout(this.retry);
      this.retry = null;
    }
    this.scheduled = true;
    setImmediate(() => {
      this.scheduled = false;
      if (this.step()) this.schedule();
    });
  }

  stop() {
    if (this.retry) clearTimeout(this.retry);
    this.retry = null;
    this.closeCurrent();
    this.closeRoot();
    this.allowed = () => false;
  }

  closeCurrent() {
    if (!this.current) return;
    try {
      this.current.dir.closeSync();
    } catch {
      // Closed already.
    }
    if (this.current.fd !== null) fs.closeSync(this.current.fd);
    this.current = null;
  }

  closeRoot() {
    if (!this.root) return;
    try {
      this.root.closeSync();
    } catch {
      // Closed already.
    }
    this.root = null;
  }

  // One turn's share of the work; true while more is left.
  step() {
    if (!this.allowed()) {
      this.stop();
      return false;
    }
    const deadline = nowMs() + SWEEP_MS;
    for (let done = 0; done < SWEEP_ENTRIES && nowMs() < deadline; done++) {
      const more = this.current ? this.takeApart() : this.nextTop();
      if (more === false) return false;
    }
    return true;
  }

  // The next entry at the top of the private folder; false once a whole pass is done and
  // nothing is left to try now.
  nextTop() {
    try {
      if (!this.root) {
        if (!fs.lstatSync(this.dir).isDirectory()) return false;
        this.root = fs.opendirSync(this.dir);
        this.progress = false;
        this.seen = 0;
      }
      const entry = this.root.readSync();
      if (entry === null) {
        this.closeRoot();
        if (this.seen === 0) {
          // Empty: the folder itself goes too, unless something arrived meanwhile.
          try {
            fs.rmdirSync(this.dir);
          } catch {
            return true;
          }
          return false;
        }
        if (!this.progress) {
          this.retry = setTimeout(() => this.schedule(), RETRY_MS);
          this.retry.unref();
          return false;
        }
        return true;
      }
      this.seen += 1;
      const entryPath = path.join(this.dir, entry.name);
      if (!entry.isDirectory()) {
        fs.unlinkSync(entryPath);
        this.progress = true;
        return true;
      }
      // A folder whose owner left it unwritable is still ours to empty. Its mode is changed
      // through the folder opened without following a link, so a link put in its place since
      // it was read never passes the change on.
      let fd;
      try {
        fd = fs.openSync(entryPath, OPEN_FOLDER_HERE);
      } catch (err) {
        // A link (or a file) stands there now: the entry itself goes, never what it points to.
        if (err.code === 'ELOOP' || err.code === 'ENOTDIR') {
          fs.unlinkSync(entryPath);
          this.progress = true;
        }
        return true;
      }
      try {
        fs.fchmodSync(fd, 0o700);
      } catch {
        // Tried below all the same.
      }
      // Where the system names open folders, the folder is read and emptied through that
      // descriptor, so a swap later in its taking apart changes nothing either.
      const base = PINNED ? `/proc/self/fd/${fd}` : entryPath;
      if (!PINNED) fs.closeSync(fd);
      try {
        this.current = { path: entryPath, base, fd: PINNED ? fd : null, dir: fs.opendirSync(base) };
      } catch (err) {
        if (PINNED) fs.closeSync(fd);
        throw err;
      }
    } catch {
      // Gone meanwhile, or not removable now: the next pass tries again.
    }
    return true;
  }

  // One entry of the folder being taken apart: a folder inside moves to the top (so depth never
  // lengthens a path), anything else is removed; an emptied folder is removed.
  takeApart() {
    const { path: folder, base, dir } = this.current;
    let entry;
    try {
      entry = dir.readSync();
    } catch {
      this.closeCurrent();
      return true;
    }
    if (entry === null) {
      this.closeCurrent();
      try {
        fs.rmdirSync(folder);
        this.progress = true;
      } catch {
        // Filled meanwhile: the next pass takes it up again.
      }
      return true;
    }
    const inner = path.join(base, entry.name);
    try {
      if (entry.isDirectory()) fs.renameSync(inner, path.join(this.dir, fresh()));
      else fs.unlinkSync(inner);
      this.progress = true;
    } catch {
      // Gone meanwhile, or not removable now.
    }
    return true;
  }
}

module.exports = { AsksSweeper, SWEEP_ENTRIES, SWEEP_MS };
