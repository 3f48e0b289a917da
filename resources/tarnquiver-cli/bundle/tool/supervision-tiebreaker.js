'use strict';
// `desktop supervision tiebreaker`: a second opinion from the gateway's review model on one
// supervision case, and the user's judgment of it, kept in a private cache keyed by the SHA-256
// of the evidence so each case is asked about once.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { AddressRefused, gatewayUrl } = require('../shared/credential-address.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');
const { mask } = require('../shared/redact.js');
const writer = require('../shared/file-writer.js');
const { readStdin } = require('./capture-import-common.js');

const MODEL = 'glm-5.2';
const DEFAULT_GATEWAY = 'https://gateway.tarnquiver.dev';
// Below the desktop's own five-minute deadline, so the tool reports the timeout itself.
const REQUEST_TIMEOUT_MS = 240000;
const SYSTEM_PROMPT = 'You review one intervention of a supervisor model that watched a small model answer a user. '
  + 'Given the evidence, say whether the supervisor was right to act, what the correct action was '
  + '(continue, nudge or take over), and why, in a few sentences.';

class Fault extends Error {}

function home() {
  return process.env.HOME || os.homedir();
}

function cacheDir() {
  return path.join(home(), '.tarnquiver', 'supervision');
}

// Options are read by position: each is `--name value` or one of the bare flags, so a value
// that happens to equal an action word or a flag's name stays a value.
const FLAGS = new Set(['--confirm-remote', '--force', '--json']);

function readOptions(list) {
  const options = new Map();
  for (let i = 0; i < list.length; i += 1) {
    const name = list[i];
    if (!name.startsWith('--')) throw new Fault(`unexpected argument: ${name}`);
    if (FLAGS.has(name)) {
      options.set(name, true);
      continue;
    }
    // The argument after an option's name is its value whatever it holds: the desktop passes
    // texts it does not check, and one such text must never be read as another option.
    const value = list[i + 1];
    if (value === undefined) throw new Fault(`${name} needs a value`);
    options.set(name, value);
    i += 1;
  }
  return options;
}

function nonBlank(value) {
  return typeof value === 'string' && value.trim() !== '' ? value : undefined;
}

// The same sources, in the same order, as the desktop's own credential lookup.
function credentials() {
  let file;
  try {
    const dir = path.join(home(), '.tarnquiver');
    file = readJsonBounded(path.join(dir, 'credentials.json'), { what: 'credentials file', maxBytes: LIMITS.credentials, root: dir });
  } catch {
    file = undefined;
  }
  const isObject = (v) => v && typeof v === 'object' && !Array.isArray(v);
  let gateway = nonBlank(process.env.TARNQUIVER_GATEWAY_URL) || (isObject(file) && nonBlank(file.gateway_url)) || DEFAULT_GATEWAY;
  let org;
  if (isObject(file) && isObject(file.orgs) && Object.keys(file.orgs).length === 1) org = Object.values(file.orgs)[0];
  let key = nonBlank(process.env.TARNQUIVER_API_KEY);
  if (!key && isObject(file)) key = nonBlank(file.api_key);
  if (!key && isObject(org) && nonBlank(org.api_key)) {
    key = org.api_key;
    if (!nonBlank(process.env.TARNQUIVER_GATEWAY_URL) && nonBlank(org.gateway_url)) gateway = org.gateway_url;
  }
  return key ? { key, gateway } : undefined;
}

function redact(text, key) {
  return key ? mask(text, [key]) : String(text);
}

function entryPath(sha) {
  return path.join(cacheDir(), `${sha}.json`);
}

function readEntry(sha) {
  try {
    return readJsonBounded(entryPath(sha), { what: 'cached review', maxBytes: LIMITS.record, root: cacheDir() });
  } catch (err) {
    if (err && err.code === 'ENOENT') return undefined;
    throw new Fault(`cannot read the cached review ${sha}: ${err.message}`);
  }
}

// Written through a private sibling and a rename, so a reader never sees half an entry.
function writeEntry(sha, entry) {
  try {
    writer.ensurePrivateDir(cacheDir(), { what: 'review cache' });
    writer.writeBounded(entryPath(sha), `${JSON.stringify(entry)}\n`, { what: 'cached review', maxBytes: LIMITS.record });
  } catch (err) {
    if (err instanceof writer.WriteRefused) throw new Fault(err.message);
    throw err;
  }
}

function answerOf(entry, cached) {
  return {
    evidence_sha256: entry.evidence_sha256,
    model: entry.model,
    served_model: entry.served_model,
    advice: entry.advice,
    cached,
    usage: entry.usage,
  };
}

// Where the key is sent: the gateway address as the credential rule admits it.
function gatewayChatUrl(creds) {
  try {
    return gatewayUrl(creds.gateway, '/v1/chat/completions');
  } catch (err) {
    if (err instanceof AddressRefused) throw new Fault(err.message);
    throw err;
  }
}

async function askGateway(creds, route, packet) {
  const url = gatewayChatUrl(creds);
  const body = {
    model: MODEL,
    messages: [
      { role: 'system', content: SYSTEM_PROMPT },
      { role: 'user', content: JSON.stringify(packet) },
    ],
    stream: true,
    stream_options: { include_usage: true },
    metadata: { provider: route.provider, project: route.project, workload: route.workload },
  };
  let response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: {
        'content-type': 'application/json',
        authorization: `Bearer ${creds.key}`,
        'x-tarnquiver-provider': route.provider,
        'x-tarnquiver-project': route.project,
        'x-tarnquiver-workload': route.workload,
      },
      body: JSON.stringify(body),
      // A redirect would take the key to an address the rule never saw.
      redirect: 'error',
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
    });
  } catch (err) {
    throw new Fault(redact(`remote review request failed: ${err && err.message ? err.message : err}`, creds.key));
  }
  const text = await response.text();
  if (!response.ok) {
    throw new Fault(redact(`remote review failed with HTTP ${response.status}: ${text}`, creds.key).slice(0, 340));
  }
  const streamed = (response.headers.get('content-type') || '').includes('text/event-stream');
  const outcome = streamed ? fromEvents(text) : fromDocument(text);
  if (typeof outcome.advice !== 'string' || outcome.advice === '') throw new Fault('remote review answered without advice');
  return outcome;
}

// A streamed answer: the content pieces joined, the model and usage wherever a chunk names them.
function fromEvents(text) {
  const outcome = { served_model: MODEL, advice: '', usage: null };
  for (const line of text.split(/\r?\n/)) {
    if (!line.startsWith('data:')) continue;
    const data = line.slice(5).trim();
    if (data === '[DONE]') break;
    let chunk;
    try {
      chunk = JSON.parse(data);
    } catch {
      throw new Fault('remote review streamed something that is not JSON');
    }
    if (chunk.error) throw new Fault(`remote review failed: ${chunk.error.message || 'stream error'}`);
    if (typeof chunk.model === 'string') outcome.served_model = chunk.model;
    if (chunk.usage) outcome.usage = chunk.usage;
    const piece = chunk.choices && chunk.choices[0] && chunk.choices[0].delta && chunk.choices[0].delta.content;
    if (typeof piece === 'string') outcome.advice += piece;
  }
  return outcome;
}

function fromDocument(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Fault('remote review answered something that is not JSON');
  }
  const message = reply && reply.choices && reply.choices[0] && reply.choices[0].message;
  return {
    served_model: typeof reply.model === 'string' ? reply.model : MODEL,
    advice: message ? message.content : undefined,
    usage: reply.usage || null,
  };
}

async function analyze(options) {
  if (options.get('--input') !== '-') throw new Fault('analyze reads its evidence from standard input: pass --input -');
  const route = {
    provider: options.get('--provider'),
    project: options.get('--project'),
    workload: options.get('--workload'),
  };
  for (const [name, value] of Object.entries(route)) {
    if (!value) throw new Fault(`--${name} is required`);
  }
  if (!options.has('--confirm-remote')) throw new Fault('analysis sends evidence to a remote model: pass --confirm-remote');
  const raw = await readStdin();
  let packet;
  try {
    packet = JSON.parse(raw.toString('utf8'));
  } catch (err) {
    throw new Fault(`the evidence packet is not valid JSON: ${err.message}`);
  }
  if (!packet || typeof packet !== 'object' || Array.isArray(packet)) throw new Fault('the evidence packet must be a JSON object');
  const sha = crypto.createHash('sha256').update(raw).digest('hex');
  const cached = readEntry(sha);
  if (cached && !options.has('--force')) return answerOf(cached, true);
  const creds = credentials();
  if (!creds) throw new Fault('not signed in');
  const outcome = await askGateway(creds, route, packet);
  const entry = {
    evidence_sha256: sha,
    model: MODEL,
    ...outcome,
    route,
    evidence: packet,
    analyzed_at: new Date().toISOString(),
    feedback: cached ? cached.feedback || null : null,
  };
  writeEntry(sha, entry);
  return answerOf(entry, false);
}

function feedback(options) {
  const sha = options.get('--evidence-sha256');
  const model = options.get('--model');
  const helpful = options.get('--helpful');
  if (!sha || !/^[0-9a-fA-F]{64}$/.test(sha)) throw new Fault('--evidence-sha256 must be 64 hexadecimal digits');
  if (!model) throw new Fault('--model is required');
  if (helpful !== 'yes' && helpful !== 'no') throw new Fault('--helpful must be yes or no');
  const key = sha.toLowerCase();
  const entry = readEntry(key);
  if (!entry) throw new Fault(`no remote review is cached for evidence ${key}`);
  entry.feedback = { model, helpful: helpful === 'yes', recorded_at: new Date().toISOString() };
  writeEntry(key, entry);
  return { evidence_sha256: key, model, helpful: helpful === 'yes', recorded: true };
}

async function run(words, args) {
  // The action is the first argument, never a word found further on.
  const action = args.length > 0 && !args[0].startsWith('-') ? args[0] : undefined;
  try {
    let answer;
    if (action === 'analyze') answer = await analyze(readOptions(args.slice(1)));
    else if (action === 'feedback') answer = feedback(readOptions(args.slice(1)));
    else throw new Fault(`unknown command: ${words.join(' ')} ${action || ''}; use analyze or feedback`.trim());
    process.stdout.write(`${JSON.stringify(answer)}\n`);
    return 0;
  } catch (err) {
    if (!(err instanceof Fault)) throw err;
    process.stderr.write(`tarnquiver: ${err.message}\n`);
    return 1;
  }
}

module.exports = { run, MODEL, credentials, gatewayChatUrl, redact };
