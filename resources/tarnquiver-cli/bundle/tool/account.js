'use strict';
// `tarnquiver login`, `logout`, `keys list --json` and `captures list --json`: the account
// commands of the desktop's Account pane. This copy has no hosted sign-in, so login and the
// capture listing say so; `logout` forgets the stored credentials and `keys list` asks the
// gateway for the organisation's API keys with the key the credentials hold.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { AddressRefused, gatewayUrl } = require('../shared/credential-address.js');
const { mask } = require('../shared/redact.js');
const { readJsonBounded, LIMITS } = require('../shared/file-reader.js');

const DEFAULT_GATEWAY = 'https://gateway.tarnquiver.dev';
const NO_HOSTED_SIGN_IN = 'this build of the Tarnquiver CLI has no hosted sign-in; set TARNQUIVER_API_KEY or sign in from Tarnquiver Desktop';
const REQUEST_LIMIT_MS = 30000;

function credentialsFile() {
  return path.join(process.env.HOME || os.userInfo().homedir, '.tarnquiver', 'credentials.json');
}

const nonBlank = (v) => (typeof v === 'string' && v.trim() !== '' ? v : null);

// The same reading as the desktop's: the environment's key first, then the file's key or its
// single organisation's key; the organisation id only when the file names exactly one.
function resolveCredentials() {
  let file = null;
  try {
    const at = credentialsFile();
    file = readJsonBounded(at, { what: 'credentials file', maxBytes: LIMITS.credentials, root: path.dirname(at) });
  } catch {
    file = null;
  }
  const envKey = nonBlank(process.env.TARNQUIVER_API_KEY);
  let gateway = nonBlank(process.env.TARNQUIVER_GATEWAY_URL) || (file && nonBlank(file.gateway_url)) || DEFAULT_GATEWAY;
  let orgId = null;
  let org = null;
  if (file && file.orgs && typeof file.orgs === 'object' && !Array.isArray(file.orgs)) {
    const ids = Object.keys(file.orgs);
    if (ids.length === 1) {
      [orgId] = ids;
      org = file.orgs[orgId];
    }
  }
  if (envKey) return { gateway, apiKey: envKey, orgId };
  if (!file) return null;
  if (nonBlank(file.api_key)) return { gateway, apiKey: file.api_key, orgId };
  if (org && nonBlank(org.api_key)) {
    if (!process.env.TARNQUIVER_GATEWAY_URL && nonBlank(org.gateway_url)) gateway = org.gateway_url;
    return { gateway, apiKey: org.api_key, orgId };
  }
  return null;
}

function getJson(url, apiKey) {
  return new Promise((resolve) => {
    const client = url.startsWith('https:') ? https : http;
    const req = client.get(url, { headers: { authorization: `Bearer ${apiKey}` }, timeout: REQUEST_LIMIT_MS }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${REQUEST_LIMIT_MS / 1000} s`)));
    req.on('error', (err) => resolve({ error: err.message }));
  });
}

function fail(message) {
  process.stderr.write(`tarnquiver: ${message}\n`);
  return 1;
}

async function keysList() {
  const creds = resolveCredentials();
  if (!creds) return fail('not signed in: no API key in TARNQUIVER_API_KEY or ~/.tarnquiver/credentials.json');
  if (!creds.orgId) return fail('no single organization in ~/.tarnquiver/credentials.json');
  let url;
  try {
    url = gatewayUrl(creds.gateway, `/admin/v1/orgs/${encodeURIComponent(creds.orgId)}/api_keys`);
  } catch (err) {
    if (err instanceof AddressRefused) return fail(err.message);
    throw err;
  }
  const answer = await getJson(url, creds.apiKey);
  // A gateway may quote the request back; the key never reaches the terminal.
  const clean = (text) => mask(text, [creds.apiKey]);
  if (answer.error) return fail(clean(`gateway unreachable: ${answer.error}`));
  let value;
  try {
    value = JSON.parse(answer.body);
  } catch {
    value = undefined;
  }
  if (answer.status < 200 || answer.status > 299) {
    const subject = value && typeof value === 'object' && value.error !== undefined ? value.error : value;
    const message = subject && typeof subject.message === 'string' && subject.message ? subject.message : `gateway answered HTTP ${answer.status}`;
    return fail(clean(message));
  }
  if (value === undefined) return fail('the gateway answered something that is not JSON');
  process.stdout.write(`${JSON.stringify(value)}\n`);
  return 0;
}

async function run(words, args) {
  const command = words.join(' ');
  if (command === 'logout' && args.length === 0) {
    fs.rmSync(credentialsFile(), { force: true });
    process.stdout.write('Signed out.\n');
    return 0;
  }
  if (command === 'keys list' && args.length === 1 && args[0] === '--json') return keysList();
  if (command === 'login') {
    const sendCode = args.length === 3 && args[0] === '--email' && args[2] === '--send-code';
    const withCode = args.length === 2 && args[0] === '--code';
    if (sendCode || withCode) return fail(NO_HOSTED_SIGN_IN);
  }
  if (command === 'captures list' && args.length === 1 && args[0] === '--json') return fail(NO_HOSTED_SIGN_IN);
  return fail(`unknown command: ${[...words, ...args].join(' ')}`);
}

module.exports = { run, resolveCredentials };
