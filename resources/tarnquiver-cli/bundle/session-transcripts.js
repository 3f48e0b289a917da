// The conversation runtime's memory: one transcript per session (user and assistant messages,
// tool calls and their results, in the OpenAI chat form), kept in private files of the runtime's
// state directory so that a conversation survives a runtime restart. Node built-ins only.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// Past either bound the oldest turns go first; the newest turn is always kept whole.
const MAX_TURNS = 50;
const MAX_BYTES = 32 * 1024 * 1024;
// A session without a turn for this long is forgotten when the runtime starts.
const MAX_AGE_MS = 30 * 24 * 60 * 60 * 1000;

function writePrivate(file, text) {
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.chmodSync(tmp, 0o600);
  fs.renameSync(tmp, file);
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

class TranscriptStore {
  constructor(dir) {
    this.dir = dir;
  }

  // Session ids are the desktop's; a digest keeps any of them one plain file name.
  file(sessionId) {
    return path.join(this.dir, `${crypto.createHash('sha256').update(String(sessionId)).digest('hex')}.json`);
  }

  load(sessionId) {
    try {
      const saved = JSON.parse(fs.readFileSync(this.file(sessionId), 'utf8'));
      if (saved && saved.session_id === sessionId && Array.isArray(saved.messages)) return saved.messages;
    } catch {
      // No transcript yet, or one that cannot be read: the conversation starts afresh.
    }
    return [];
  }

  save(sessionId, messages) {
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    fs.chmodSync(this.dir, 0o700);
    writePrivate(this.file(sessionId), `${JSON.stringify({
      session_id: sessionId,
      updated_at: new Date().toISOString(),
      messages: bound(messages),
    })}\n`);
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

module.exports = { TranscriptStore, bound, MAX_TURNS, MAX_BYTES, MAX_AGE_MS };
