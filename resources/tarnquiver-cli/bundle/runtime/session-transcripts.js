// The conversation runtime's memory: one transcript per session (user and assistant messages,
// tool calls and their results, in the OpenAI chat form), kept in private files of the runtime's
// state directory so that a conversation survives a runtime restart. Node built-ins only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { readBounded } = require('../shared/file-reader.js');
const writer = require('../shared/file-writer.js');
const { MAX_REQUEST_BYTES } = require('../shared/runtime-state.js');

// Past either bound the oldest turns go first; the newest turn is always kept whole.
const MAX_TURNS = 50;
const MAX_BYTES = 32 * 1024 * 1024;
// A session without a turn for this long is forgotten, when the runtime starts and every hour
// while it runs.
const MAX_AGE_MS = 30 * 24 * 60 * 60 * 1000;
const MESSAGE_ROLES = new Set(['system', 'user', 'assistant', 'tool']);

function writePrivate(file, text) {
  writer.writeBounded(file, text, { what: 'transcript', maxBytes: MAX_BYTES + MAX_REQUEST_BYTES });
}

// Splits a transcript into turns, each starting at a user message, so that dropping a turn never
// separates a tool call from its result.
function turnsOf(messages) {
  const turns = [];
  for (const m of messages) {
    if (m.role === 'user' || turns.length === 0) turns.push([]);
    turns.at(-1).push(m);
  }
  return turns;
}

function bound(messages, maxTurns = MAX_TURNS, maxBytes = MAX_BYTES) {
  const turns = turnsOf(messages);
  const sizes = turns.map((t) => Buffer.byteLength(JSON.stringify(t)));
  let total = sizes.reduce((a, b) => a + b, 0);
  let first = 0;
  while (turns.length - first > 1 && (turns.length - first > maxTurns || total > maxBytes)) {
    total -= sizes[first];
    first += 1;
  }
  return turns.slice(first).flat();
}

// A stored message the agent loop can send again: an object of a known role whose content is
// text, a list of parts or (for an assistant that only called tools) null.
function sound(m) {
  if (!m || typeof m !== 'object' || Array.isArray(m) || !MESSAGE_ROLES.has(m.role)) return false;
  const c = m.content;
  return typeof c === 'string' || Array.isArray(c) || (c === null && m.role === 'assistant');
}

class TranscriptStore {
  constructor(dir, log = (line) => process.stderr.write(`${line}\n`)) {
    this.dir = dir;
    this.log = log;
  }

  // Session ids are the desktop's; a digest keeps any of them one plain file name.
  digest(sessionId) {
    return crypto.createHash('sha256').update(String(sessionId)).digest('hex');
  }

  file(sessionId) {
    return path.join(this.dir, `${this.digest(sessionId)}.json`);
  }

  // The session's messages; none when it has no transcript. A transcript that cannot be read as
  // one is moved aside (it stays until the session is deleted or forgotten) and the session
  // starts afresh, so one damaged file neither fails every turn nor vanishes unnoticed.
  load(sessionId) {
    const file = this.file(sessionId);
    // A turn is at most a request, so a sound transcript is within its bound and one request.
    let text = null;
    try {
      text = readBounded(file, { what: 'transcript', maxBytes: MAX_BYTES + MAX_REQUEST_BYTES }).toString('utf8');
    } catch (err) {
      // What is no regular file or is far too large goes aside as a damaged one would.
      if (err.code !== 'ENOTREG' && err.code !== 'ETOOBIG') {
        if (err.code !== 'ENOENT') this.log(`conversation-runtime: cannot read the transcript ${file}: ${err.message}`);
        return [];
      }
    }
    let saved = null;
    try {
      saved = text === null ? null : JSON.parse(text);
    } catch {
      saved = null;
    }
    if (saved && typeof saved === 'object' && saved.session_id === sessionId && Array.isArray(saved.messages)
        && saved.messages.every(sound)) {
      return saved.messages;
    }
    const aside = path.join(this.dir, `${this.digest(sessionId)}.damaged-${Date.now()}.json`);
    try {
      fs.renameSync(file, aside);
      this.log(`conversation-runtime: the transcript ${file} is damaged; kept it as ${aside} and started the session afresh`);
    } catch (err) {
      this.log(`conversation-runtime: the transcript ${file} is damaged and could not be moved aside (${err.message}); the session starts afresh`);
    }
    return [];
  }

  save(sessionId, messages) {
    this.ensureDir();
    writePrivate(this.file(sessionId), `${JSON.stringify({
      session_id: sessionId,
      updated_at: new Date().toISOString(),
      messages: bound(messages),
    })}\n`);
  }

  // Made only inside a state folder that still stands: a runtime whose folder has gone (its home
  // removed) makes nothing there again.
  ensureDir() {
    if (!fs.existsSync(path.dirname(this.dir))) throw new Error(`the state folder ${path.dirname(this.dir)} has gone`);
    writer.ensurePrivateDir(this.dir, { what: 'sessions folder' });
  }

  // A turn holds a claim on its session from before it reads the transcript until it has kept
  // its answer: an empty private file named after the session, which deleting the session removes
  // with the session's other files. A turn whose claim is gone belongs to a deleted session.
  claim(sessionId) {
    this.ensureDir();
    const file = path.join(this.dir, `${this.digest(sessionId)}.turn-${crypto.randomBytes(8).toString('hex')}`);
    fs.writeFileSync(file, '', { mode: 0o600, flag: 'wx' });
    return file;
  }

  release(claim) {
    fs.rmSync(claim, { force: true });
  }

  // Keeps the turn's transcript unless its session was deleted meanwhile; says whether it did.
  // The claim is looked at again after the rename: a deletion that removed the claim before the
  // rename removes nothing written after it, so the turn takes its own file back; one that came
  // later lists the session's files again and finds the transcript (see the desktop's side).
  saveClaimed(sessionId, messages, claim) {
    if (!fs.existsSync(claim)) return false;
    try {
      this.save(sessionId, messages);
    } catch (err) {
      if (!fs.existsSync(claim)) return false;
      throw err;
    }
    if (fs.existsSync(claim)) return true;
    fs.rmSync(this.file(sessionId), { force: true });
    return false;
  }

  prune(now = Date.now()) {
    let names = [];
    try {
      names = fs.readdirSync(this.dir);
    } catch {
      return;
    }
    for (const name of names) {
      const file = path.join(this.dir, name);
      try {
        if (now - fs.statSync(file).mtimeMs > MAX_AGE_MS) fs.rmSync(file, { force: true });
      } catch {
        // Gone already.
      }
    }
  }
}

module.exports = { TranscriptStore, bound, turnsOf, MAX_TURNS, MAX_BYTES, MAX_AGE_MS };
