// The conversation runtime's state directory as the runtime and the command-line tool share it:
// its files, the versions the runtime reports, and private writes. Node built-ins only.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const RUNTIME_VERSION = '0.3.44';
const EVENT_SCHEMA = 'tarnquiver-conversation-runtime-event-v1';

// The files of a state directory, shared with the command-line tool.
function statePaths(dir) {
  return {
    dir,
    state: path.join(dir, 'runtime.json'),
    token: path.join(dir, 'token'),
    toolToken: path.join(dir, 'tool-token'),
    toolBaseUrl: path.join(dir, 'tool-base-url'),
    apiKey: path.join(dir, 'api-key'),
    settings: path.join(dir, 'settings.json'),
    sessions: path.join(dir, 'sessions'),
    log: path.join(dir, 'runtime.log'),
    lock: path.join(dir, 'start.lock'),
  };
}

function readText(file) {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return '';
  }
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

// Writes a private file through a sibling and a rename, so readers never see half of it.
function writePrivate(file, text) {
  const tmp = `${file}.${process.pid}.${require('node:crypto').randomBytes(4).toString('hex')}.tmp`;
  fs.writeFileSync(tmp, text, { mode: 0o600 });
  fs.chmodSync(tmp, 0o600);
  fs.renameSync(tmp, file);
}

module.exports = { RUNTIME_VERSION, EVENT_SCHEMA, statePaths, readText, readJson, writePrivate };
