#!/usr/bin/env node
// A scripted stand-in for the command-line tool's capture-import steps. It records its
// arguments as a JSON array in $TQ_FAKE_ARGS_FILE (when set), then runs the steps of the JSON
// array in $TQ_FAKE_STEPS in order (or, when $TQ_FAKE_STEPS_BY_VERB holds an object, the steps
// under its capture-import verb):
//   out:TEXT          TEXT and a line feed on stdout      err:TEXT   the same on stderr
//   raw:TEXT          TEXT on stdout, no line feed
//   errfill:N:TEXT    TEXT repeated until N bytes on stderr
//   sleep:MS          wait MS milliseconds
//   exit:N            exit with code N (the end of the steps exits 0)
//   ignore-term       ignore SIGTERM from here on
//   grandchild:FILE   start a grandchild that sleeps for a minute; write its pid to FILE
//   touch:FILE        create FILE (tells a test that the step was reached)
//   hang              wait forever
//   stdin:FILE        read standard input to its end into FILE
//   hex:HEX           the bytes HEX on stdout (for output that is not UTF-8)
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  if (process.env.TQ_FAKE_ARGS_FILE) {
    fs.writeFileSync(process.env.TQ_FAKE_ARGS_FILE, JSON.stringify(process.argv.slice(2)));
  }
  const byVerb = process.env.TQ_FAKE_STEPS_BY_VERB ? JSON.parse(process.env.TQ_FAKE_STEPS_BY_VERB) : null;
  const steps = byVerb ? byVerb[process.argv[3]] || [] : JSON.parse(process.env.TQ_FAKE_STEPS || '[]');
  for (const step of steps) {
    const colon = step.indexOf(':');
    const name = colon < 0 ? step : step.slice(0, colon);
    const value = colon < 0 ? '' : step.slice(colon + 1);
    switch (name) {
      case 'out': fs.writeSync(1, value + '\n'); break;
      case 'raw': fs.writeSync(1, value); break;
      case 'err': fs.writeSync(2, value + '\n'); break;
      case 'errfill': {
        const sep = value.indexOf(':');
        const n = Number(value.slice(0, sep));
        const unit = Buffer.from(value.slice(sep + 1));
        const buf = Buffer.alloc(n);
        for (let i = 0; i < n; i += unit.length) unit.copy(buf, i, 0, Math.min(unit.length, n - i));
        fs.writeSync(2, buf);
        break;
      }
      case 'sleep': await sleep(Number(value)); break;
      case 'exit': process.exit(Number(value));
      case 'ignore-term': process.on('SIGTERM', () => {}); break;
      case 'grandchild': {
        const child = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'], { stdio: 'ignore' });
        fs.writeFileSync(value, String(child.pid));
        break;
      }
      case 'touch': fs.writeFileSync(value, ''); break;
      case 'hex': fs.writeSync(1, Buffer.from(value, 'hex')); break;
      case 'stdin': fs.writeFileSync(value, fs.readFileSync(0)); break;
      case 'hang': await new Promise(() => setInterval(() => {}, 1 << 30)); break;
      default: throw new Error(`unknown step ${step}`);
    }
  }
  process.exit(0);
}

main();
