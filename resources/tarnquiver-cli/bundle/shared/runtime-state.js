// The conversation runtime's state directory as the runtime and the command-line tool share it:
// its files, the versions the runtime reports, and private writes. Node built-ins only.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { readBounded } = require('./file-reader.js');
const { sha256Hex, hmacSha256Hex } = require('./digest.js');

const RUNTIME_VERSION = '0.3.44';
const EVENT_SCHEMA = 'tarnquiver-conversation-runtime-event-v1';
// What a runtime's state file says when it answers the asks left in its asks folder by writing
// its health record.
const ASKS_WATCHED = 'watched';
// The largest run request the runtime takes.
const MAX_REQUEST_BYTES = 64 * 1024 * 1024;

// The files of a state directory, shared with the command-line tool.
function statePaths(dir) {
  return {
    dir,
    state: path.join(dir, 'runtime.json'),
    health: path.join(dir, 'health.json'),
    token: path.join(dir, 'token'),
    // Where each check leaves the challenge it asks the runtime to answer.
    asks: path.join(dir, 'health-asks'),
    // Where what was cleared from the asks folder is removed, a little at a time.
    asksCleared: path.join(dir, 'health-asks-cleared'),
    // One folder of adopted tool credentials per desktop (see desktopPaths).
    desktops: path.join(dir, 'desktops'),
    // Where a single desktop's credential was kept before each desktop had its own.
    legacyToolToken: path.join(dir, 'tool-token'),
    legacyToolBaseUrl: path.join(dir, 'tool-base-url'),
    apiKey: path.join(dir, 'api-key'),
    settings: path.join(dir, 'settings.json'),
    sessions: path.join(dir, 'sessions'),
    log: path.join(dir, 'runtime.log'),
    lock: path.join(dir, 'start.lock'),
  };
}

// The desktops on one home share the runtime, each with its own server and tool token: each
// keeps its credential in a folder of its own, named after the address the runtime calls its
// tools at, so that adopting one desktop's credential never takes another's away. A credential
// adopted without an address serves a run at any loopback address, as one did before.
const ANY_DESKTOP = 'any';

function desktopOrigin(url) {
  try {
    return new URL(String(url).trim()).origin;
  } catch {
    return String(url).trim();
  }
}

function desktopKey(baseUrl) {
  if (!baseUrl || !String(baseUrl).trim()) return ANY_DESKTOP;
  return sha256Hex(desktopOrigin(baseUrl)).slice(0, 32);
}

function desktopPaths(paths, baseUrl) {
  const dir = path.join(paths.desktops, desktopKey(baseUrl));
  return { dir, toolToken: path.join(dir, 'tool-token'), toolBaseUrl: path.join(dir, 'tool-base-url') };
}

// The credential a run calling its tools at `executorUrl` uses: its desktop's, else one adopted
// without an address; empty when neither is there.
function adoptedCredential(paths, executorUrl) {
  const keys = typeof executorUrl === 'string' && executorUrl ? [desktopKey(executorUrl), ANY_DESKTOP] : [ANY_DESKTOP];
  for (const key of keys) {
    const dir = path.join(paths.desktops, key);
    const token = readText(path.join(dir, 'tool-token'));
    if (token) return { toolToken: token, toolBaseUrl: key === ANY_DESKTOP ? '' : readText(path.join(dir, 'tool-base-url')) };
  }
  return { toolToken: '', toolBaseUrl: '' };
}

// What a runtime's health answer carries for each check that asked: a keyed digest of the
// check's own fresh challenge, so that only a runtime holding the token in the token file answers
// for it, and only for its own process and address.
function healthProof(token, ask, pid, runtimeId, baseUrl) {
  return hmacSha256Hex(token, `tarnquiver-runtime-health\n${ask}\n${pid}\n${runtimeId}\n${baseUrl}`);
}

const ASK_NAME = /^[0-9a-f]{32}$/;

// A process's start time in clock ticks since boot (Linux), as text; null where it cannot be had.
// With the pid it names one process for good: a pid used again belongs to a later start.
function processStart(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    // The command name may hold spaces and parentheses: the fields after it follow the last ')'.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // Field 22 of the record; the fields after the name start at field 3.
    return /^[0-9]+$/.test(fields[19]) ? fields[19] : null;
  } catch {
    return null;
  }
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

module.exports = { RUNTIME_VERSION, EVENT_SCHEMA, ASKS_WATCHED, MAX_REQUEST_BYTES, ASK_NAME, statePaths, readText, readJson, writePrivate,
  desktopPaths, adoptedCredential, healthProof, processStart };
