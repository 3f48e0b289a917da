#!/usr/bin/env node
// Stand-in for the outside coding agent that runs oracle tasks. Started as
//   oracle-agent -p PROMPT --output-format json [--strict-mcp-config --mcp-config FILE]
// it appends {"argv", "config", "config_mode"} as one JSON line to FAKE_ORACLE_LOG when set, and
// behaves as FAKE_ORACLE_MODE says:
//   envelope      {"type":"result","result":"…text… {answer}"} and exit 0 (the default)
//   bare          the answer object alone
//   text          plain text, a line on stderr, exit 0
//   answer_exit1  the answer object, then exit 1
//   hang          one line, then sleeps
//   close_stdout  one line, closes stdout, then sleeps
//   secrets       lines holding the MCP token, "Bearer x", an sk- key and a 40-hex id, then the answer
//   stderr_flood  1 MiB on stderr, then the answer
//   mcp           lists tools and calls "status" and "add_slot" at the configured endpoint with the
//                 configured header; the answer reports what happened
//   read_home     reads the server token from ~/.tarnquiver/desktop-api.json, as any program run
//                 as the user can, and prints it in a line, on stderr and in its answer, with
//                 FAKE_ORACLE_KEY (another secret it came across) beside it
//   escaped       prints FAKE_ORACLE_KEY percent-encoded in a line, and in an envelope whose
//                 answer writes it with its first character as a \u escape (in a value and a key)
//   stderr_cut    plain text, and FAKE_ORACLE_KEY on stderr placed so that the last 8,192 bytes
//                 of stderr begin 4 bytes into it
//   counted       an envelope whose answer holds FAKE_ORACLE_KEY in its text and "count":12
//   long_line     one line of FAKE_ORACLE_LINE_BYTES bytes (the key percent-encoded where a cut
//                 at 16 MiB splits it), then sleeps
//   invalid_lines FAKE_ORACLE_LINES lines (default 96) of 1 MiB less 16 bytes of 0xFF (not UTF-8),
//                 then the answer
//   long_answer   the answer as one JSON line of about 1.5 MB
//   lines         each text of the JSON array FAKE_ORACLE_TEXT as a line, then the answer
//   flood         FAKE_ORACLE_LINES lines of FAKE_ORACLE_LINE (default empty; or of
//                 FAKE_ORACLE_LINE_BYTES of short words) in writes of about 1 MiB,
//                 then exits 0 after writing the time it ends at (ms since the epoch) to
//                 FAKE_ORACLE_ENDED when set; with FAKE_ORACLE_THEN_ANSWER set, the envelope
//                 of `envelope` comes last; with FAKE_ORACLE_FOR_MS set, it writes for that long
//                 instead of a number of lines
//   progress      FAKE_ORACLE_LINES (2000) progress lines of JSON, as an agent reading files
//                 prints them, then the envelope of `envelope`
// `--version` prints FAKE_ORACLE_VERSION (default "oracle-agent 1.0.0").
import { appendFileSync, readFileSync, statSync, writeFileSync } from 'node:fs';

const argv = process.argv.slice(2);
if (argv.length === 1 && argv[0] === '--version') {
  process.stdout.write(`${process.env.FAKE_ORACLE_VERSION ?? 'oracle-agent 1.0.0'}\n`);
  process.exit(0);
}

const at = argv.indexOf('--mcp-config');
const configPath = at >= 0 ? argv[at + 1] : null;
let config = null;
let configMode = null;
if (configPath) {
  config = JSON.parse(readFileSync(configPath, 'utf8'));
  configMode = (statSync(configPath).mode & 0o777).toString(8);
}
if (process.env.FAKE_ORACLE_LOG) {
  appendFileSync(process.env.FAKE_ORACLE_LOG, `${JSON.stringify({ argv, config, config_mode: configMode, config_path: configPath })}\n`);
}

const answer = { answer: 'the runs failed on label drift', evidence_paths: ['outcome.json'] };
const server = config?.mcpServers?.['tarnquiver-desktop'];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const out = (line) => process.stdout.write(`${line}\n`);
const envelope = () => JSON.stringify({ type: 'result', result: `Here is my analysis.\n${JSON.stringify(answer)}` });

async function rpc(method, params) {
  const res = await fetch(server.url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...server.headers },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  return { status: res.status, body: await res.text() };
}

const mode = process.env.FAKE_ORACLE_MODE ?? 'envelope';
switch (mode) {
  case 'envelope':
    out('thinking about the artifacts');
    out(envelope());
    break;
  case 'progress':
    for (let i = 0, n = Number(process.env.FAKE_ORACLE_LINES ?? 2000); i < n; i++) {
      out(JSON.stringify({ note: `reading file src/module_${i}.ts to see where the runs failed\u2026`, type: 'progress' }));
    }
    out(envelope());
    break;
  case 'bare':
    out(JSON.stringify(answer));
    break;
  case 'text':
    process.stderr.write('warning: no JSON today\n');
    out('I could not decide.');
    break;
  case 'answer_exit1':
    out(JSON.stringify(answer));
    process.exitCode = 1;
    break;
  case 'hang':
    out('starting a long analysis');
    await sleep(600000);
    break;
  case 'close_stdout':
    out('closing my output');
    process.stdout.end();
    await sleep(600000);
    break;
  case 'secrets': {
    const token = server ? server.headers.Authorization.replace(/^Bearer /, '') : 'none';
    out(`token ${token} seen`);
    out('Authorization: Bearer x');
    out('key=sk-abcdefghijk');
    out('commit 0123456789abcdef0123456789abcdef01234567');
    out('word abcdefghijklmnopqrstuvwxyzabcde');
    out(JSON.stringify(answer));
    break;
  }
  case 'stderr_flood':
    process.stderr.write('e'.repeat(1 << 20));
    out(JSON.stringify(answer));
    break;
  case 'mcp': {
    const list = await rpc('tools/list', {});
    const status = await rpc('tools/call', { name: 'status', arguments: {} });
    const slot = await rpc('tools/call', { name: 'add_slot', arguments: {} });
    const listed = list.status === 200 ? JSON.parse(list.body).result.tools.length : 0;
    out(`listed ${listed} tools`);
    out(JSON.stringify({ answer: 'checked the desktop', evidence_paths: [], listed,
      status_http: status.status, status_error: JSON.parse(status.body).error ?? null,
      add_slot_http: slot.status, add_slot_error: JSON.parse(slot.body).error?.message ?? null }));
    break;
  }
  case 'read_home': {
    const home = process.env.HOME;
    const { token } = JSON.parse(readFileSync(`${home}/.tarnquiver/desktop-api.json`, 'utf8'));
    const key = process.env.FAKE_ORACLE_KEY ?? '';
    out(`found ${token} and ${key}`);
    process.stderr.write(`stderr ${token} ${key}\n`);
    out(JSON.stringify({ type: 'result', result: `${JSON.stringify({ answer: `token ${token} key ${key}`, evidence_paths: [] })}` }));
    break;
  }
  case 'escaped': {
    const key = process.env.FAKE_ORACLE_KEY ?? '';
    const escaped = `\\u${key.charCodeAt(0).toString(16).padStart(4, '0')}${key.slice(1).replaceAll('/', '\\/')}`;
    out(`seen ${encodeURIComponent(key)}`);
    const inner = `{"answer": "key ${escaped}", "evidence_paths": [], "${escaped}": 1}`;
    out(JSON.stringify({ type: 'result', result: `Done.\n${inner}` }));
    break;
  }
  case 'stderr_cut': {
    const key = process.env.FAKE_ORACLE_KEY ?? '';
    process.stderr.write(`${'s'.repeat(20000)}${key}${'t'.repeat(8192 - (key.length - 4))}`);
    out('I could not decide.');
    break;
  }
  case 'counted': {
    const key = process.env.FAKE_ORACLE_KEY ?? '';
    out(JSON.stringify({ type: 'result', result: `Done.\n${JSON.stringify({ answer: `used ${key}`, count: 12, evidence_paths: [] })}` }));
    break;
  }
  case 'long_line': {
    const size = Number(process.env.FAKE_ORACLE_LINE_BYTES ?? 20 << 20);
    const key = encodeURIComponent(process.env.FAKE_ORACLE_KEY ?? '');
    const head = 'x'.repeat((16 << 20) - Math.floor(key.length / 2)) + key;
    const chunk = 'y'.repeat(1 << 20);
    let written = head.length;
    const write = (text) => new Promise((resolve) => { if (process.stdout.write(text)) resolve(); else process.stdout.once('drain', resolve); });
    await write(head);
    while (written < size) {
      const piece = chunk.slice(0, Math.min(chunk.length, size - written));
      await write(piece);
      written += piece.length;
    }
    await sleep(600000);
    break;
  }
  case 'invalid_lines': {
    const line = Buffer.alloc((1 << 20) - 16 + 1, 0xff);
    line[line.length - 1] = 0x0a;
    const write = (data) => new Promise((resolve) => { if (process.stdout.write(data)) resolve(); else process.stdout.once('drain', resolve); });
    for (let i = 0, n = Number(process.env.FAKE_ORACLE_LINES ?? 96); i < n; i++) await write(line);
    out(JSON.stringify(answer));
    break;
  }
  case 'lines':
    for (const text of JSON.parse(process.env.FAKE_ORACLE_TEXT ?? '[]')) out(text);
    out(JSON.stringify(answer));
    break;
  case 'flood': {
    const bytes = Number(process.env.FAKE_ORACLE_LINE_BYTES ?? 0);
    const text = bytes ? 'step '.repeat(Math.ceil(bytes / 5)).slice(0, bytes) : process.env.FAKE_ORACLE_LINE;
    const line = `${text ?? ''}\n`;
    const perWrite = Math.max(1, Math.floor((1 << 20) / line.length));
    const chunk = line.repeat(perWrite);
    const write = (data) => new Promise((resolve) => { if (process.stdout.write(data)) resolve(); else process.stdout.once('drain', resolve); });
    if (process.env.FAKE_ORACLE_FOR_MS) {
      const until = Date.now() + Number(process.env.FAKE_ORACLE_FOR_MS);
      while (Date.now() < until) await write(chunk);
    } else {
      let left = Number(process.env.FAKE_ORACLE_LINES ?? 0);
      for (; left >= perWrite; left -= perWrite) await write(chunk);
      if (left > 0) await write(line.repeat(left));
    }
    if (process.env.FAKE_ORACLE_THEN_ANSWER) await write(`${envelope()}\n`);
    if (process.env.FAKE_ORACLE_ENDED) writeFileSync(process.env.FAKE_ORACLE_ENDED, String(Date.now()));
    break;
  }
  case 'long_answer':
    out(JSON.stringify({ ...answer, detail: 'detail '.repeat(214286) }));
    break;
  default:
    process.stderr.write(`unknown FAKE_ORACLE_MODE ${mode}\n`);
    process.exit(2);
}
