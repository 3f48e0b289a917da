#!/usr/bin/env node
// A scripted child program. Its arguments are steps run in order:
//   args ...        print the remaining arguments as a JSON array, then exit 0
//   env:NAME        print the variable's value as JSON (null when unset)
//   cwd             print the working directory
//   pid             print "pid <pid> pgid <pgid>"
//   fd:N            print what descriptor N refers to as JSON (null when it is not open)
//   out:TEXT        print TEXT and a line feed on stdout   (err:TEXT the same on stderr)
//   sleep:MS        wait MS milliseconds
//   hang            wait forever
//   ignore-term     ignore SIGTERM from here on, then print "ready"
//   flood:BYTES     write BYTES bytes to stdout and BYTES to stderr, interleaved
//   notes-to-stderr print the notes of ignore-term and grandchild on stderr from here on
//   errflood:BYTES  write a line "head-marker", BYTES bytes of "e" and a line "tail-marker" to stderr only
//   echo            copy stdin lines to stdout, each prefixed with "echo:", until end of input
//   exit:N          exit with code N
//   signal:NAME     kill itself with the signal
//   badjson         print a line that is not JSON
//   huge:BYTES      print one line of BYTES "x" characters
//   bare:BYTES      print BYTES "x" characters and no line feed
//   grandchild:MS   start a grandchild holding stdout and stderr for MS ms; print "grandchild <pid>"
//   close-out       close stdout, /dev/null taking its number, as a child that has answered does
import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readlinkSync, writeSync } from 'node:fs';
import { createInterface } from 'node:readline';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const out = (text) => writeSync(1, text + '\n');
// Notes about the child itself ("ready", "grandchild <pid>"): stdout unless `notes-to-stderr` ran.
let noteFd = 1;
const note = (text) => writeSync(noteFd, text + '\n');

function pgid() {
  const stat = readFileSync('/proc/self/stat', 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
}

async function main(steps) {
  for (let i = 0; i < steps.length; i++) {
    const step = steps[i];
    const colon = step.indexOf(':');
    const name = colon < 0 ? step : step.slice(0, colon);
    const value = colon < 0 ? '' : step.slice(colon + 1);
    switch (name) {
      case 'args':
        out(JSON.stringify(steps.slice(i + 1)));
        process.exit(0);
        break;
      case 'env':
        out(JSON.stringify(process.env[value] ?? null));
        break;
      case 'cwd':
        out(process.cwd());
        break;
      case 'pid':
        out(`pid ${process.pid} pgid ${pgid()}`);
        break;
      case 'fd': {
        let target = null;
        try {
          target = readlinkSync(`/proc/self/fd/${Number(value)}`);
        } catch {}
        out(JSON.stringify(target));
        break;
      }
      case 'out':
        out(value);
        break;
      case 'err':
        writeSync(2, value + '\n');
        break;
      case 'sleep':
        await sleep(Number(value));
        break;
      case 'hang':
        setInterval(() => {}, 1 << 30);
        await new Promise(() => {});
        break;
      case 'ignore-term':
        process.on('SIGTERM', () => {});
        note('ready');
        break;
      case 'flood': {
        const chunk = 64 * 1024;
        const o = Buffer.alloc(chunk, 'o');
        const e = Buffer.alloc(chunk, 'e');
        for (let left = Number(value); left > 0; left -= chunk) {
          const n = Math.min(chunk, left);
          writeSync(1, o, 0, n);
          writeSync(2, e, 0, n);
        }
        break;
      }
      case 'notes-to-stderr':
        noteFd = 2;
        break;
      case 'errflood': {
        const chunk = Buffer.alloc(64 * 1024, 'e');
        writeSync(2, 'head-marker\n');
        for (let left = Number(value); left > 0; left -= chunk.length) writeSync(2, chunk, 0, Math.min(chunk.length, left));
        writeSync(2, '\ntail-marker\n');
        break;
      }
      case 'echo': {
        const rl = createInterface({ input: process.stdin });
        for await (const line of rl) out('echo:' + line);
        break;
      }
      case 'exit':
        process.exit(Number(value));
        break;
      case 'signal':
        process.kill(process.pid, value);
        await sleep(10000);
        break;
      case 'badjson':
        out('{"id": 2, "result": ');
        break;
      case 'close-out':
        closeSync(1);
        openSync('/dev/null', 'w');
        break;
      case 'huge':
        writeSync(1, 'x'.repeat(Number(value)) + '\n');
        break;
      case 'bare':
        writeSync(1, 'x'.repeat(Number(value)));
        break;
      case 'grandchild': {
        const child = spawn(process.execPath, ['-e', `setTimeout(() => {}, ${Number(value)})`], {
          stdio: ['ignore', 'inherit', 'inherit'],
        });
        note(`grandchild ${child.pid}`);
        child.unref();
        break;
      }
      default:
        writeSync(2, `child.mjs: unknown step ${step}\n`);
        process.exit(64);
    }
  }
  process.exit(0);
}

main(process.argv.slice(2));
