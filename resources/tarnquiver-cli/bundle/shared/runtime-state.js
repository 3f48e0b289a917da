// The conversation runtime's state directory as the runtime and the command-line tool share it:
// its files, the versions the runtime reports, and private writes. Node built-ins only.
'use strict';

const path = require('node:path');

const { readBounded } = require('./file-reader.js');

const RUNTIME_VERSION = '0.3.44';
const EVENT_SCHEMA = 'tarnquiver-conversation-runtime-event-v1';
// The signal a runtime that says so in its state file answers by writing its health record.
const HEALTH_SIGNAL = 'SIGUSR2';
// The largest run request the runtime takes.
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;

// The files of a state directory, shared with the command-line tool.
function statePaths(dir) {
  return {
    dir,
    state: path.join(dir, 'runtime.json'),
    health: path.join(dir, 'health.json'),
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

// The state files are a few hundred bytes. One that is no regular file (a FIFO would hold the
// reader, the runtime's whole loop among them) or is far larger reads as absent.
const STATE_BYTES = 1024 * 1024;

function readState(file) {
  return readBounded(file, { what: 'state file', maxBytes: STATE_BYTES }).toString('utf8');
}

function readText(file) {
  try {
    return readState(file).trim();
  } catch {
    return '';
  }
}

function readJson(file) {
  try {
    return JSON.parse(readState(file));
  } catch {
    return null;
  }
}

// Writes a private file through a sibling and a rename, so readers never see half of it.
function writePrivate(file, text) {
  // Loaded here: a status check writes nothing.
  require('./file-writer.js').writeBounded(file, text, { what: 'state file', maxBytes: STATE_BYTES });
}

module.exports = { RUNTIME_VERSION, EVENT_SCHEMA, HEALTH_SIGNAL, MAX_REQUEST_BYTES, statePaths, readText, readJson, writePrivate };
