#!/usr/bin/env node
// Full-page pictures of every view of the window in three states: as a newcomer first meets it
// (empty), with things working, and with things failing. The page is the built front end in
// headless Chromium; the back end is played by the answers in snapshot-states.mjs, given to the
// page through the same message handler the window uses.
//
//   node tools/snapshots.mjs [--out DIR] [--dist DIR] [--only STATE[/VIEW]]
//
// Writes DIR/<state>/<view>.png (default DIR: ../build/debug/snapshots) and prints each file.
// Builds the front end into a temporary folder unless --dist names a built one. Every page is
// also checked: a console error or a command the state does not answer is reported, and the
// script exits 1.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { STATES, VIEWS } from './snapshot-states.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const frontend = resolve(here, '..');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const out = resolve(option('--out', join(frontend, '..', 'build', 'debug', 'snapshots')));
const only = option('--only', '');
let dist = option('--dist', '');
let scratch = null;
if (!dist) {
  scratch = mkdtempSync(join(tmpdir(), 'tq-snapshots-'));
  dist = scratch;
  execFileSync('npx', ['vite', 'build', '--logLevel', 'warn', '--outDir', dist, '--emptyOutDir'], { cwd: frontend, stdio: 'inherit' });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  let file = join(dist, path);
  if (!file.startsWith(dist)) file = join(dist, 'index.html');
  try {
    if (statSync(file).isDirectory()) file = join(file, 'index.html');
    const body = readFileSync(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

// The page side: answers each posted call from the state's table after a short delay, as the
// shell does (asynchronously); a channel argument gets the table's records first.
function installBackend(state) {
  const answers = state.answers;
  const unknown = new Set();
  const emit = (name, payload) => window.__tq?.event(name, payload);
  window.__tqUnknown = unknown;
  window.__tqEmit = emit;
  window.webkit = {
    messageHandlers: {
      tq: {
        postMessage(text) {
          const call = JSON.parse(text);
          const answer = answers[call.cmd];
          setTimeout(() => {
            if (!answer) {
              unknown.add(call.cmd);
              window.__tq.reply(call.id, false, `command ${call.cmd} is not available in this build`);
              return;
            }
            const channelArg = answer.channel ? call.args[answer.channel.arg ?? 'onEvent'] : null;
            if (channelArg && typeof channelArg.__tq_channel === 'number') {
              answer.channel.records.forEach((record, index) => window.__tq.channel(channelArg.__tq_channel, index, record));
            }
            if (answer.pending) return;
            if ('error' in answer) window.__tq.reply(call.id, false, answer.error);
            else window.__tq.reply(call.id, true, answer.ok ?? null);
          }, answer?.delay_ms ?? 5);
        },
      },
    },
  };
}

let failed = false;
const [onlyState, onlyView] = only.split('/');
for (const [stateName, build] of Object.entries(STATES)) {
  if (onlyState && onlyState !== stateName) continue;
  mkdirSync(join(out, stateName), { recursive: true });
  for (const view of VIEWS) {
    if (onlyView && onlyView !== view) continue;
    const state = build(view);
    const context = await browser.newContext({ viewport: { width: 1180, height: 900 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const errors = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(msg.text());
    });
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.addInitScript(installBackend, { answers: state.answers });
    await page.goto(`${origin}/#/${view}`);
    await page.waitForSelector('.tq-view');
    await page.waitForTimeout(300);
    for (const [name, payload] of state.events ?? []) {
      await page.evaluate(([n, p]) => window.__tqEmit(n, p), [name, payload]);
    }
    for (const act of state.actions ?? []) {
      await act(page);
      await page.waitForTimeout(300);
    }
    await page.waitForTimeout(200);
    // The side bar keeps its place while the page scrolls; a picture starts at the top.
    await page.evaluate(() => window.scrollTo(0, 0));
    const file = join(out, stateName, `${view}.png`);
    await page.screenshot({ path: file, fullPage: true });
    const unknown = await page.evaluate(() => [...window.__tqUnknown]);
    // Nothing may push the page wider than the window: wide content scrolls inside its card.
    const wide = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      if (document.documentElement.scrollWidth <= width) return [];
      return [...document.querySelectorAll('.tq-main *')]
        .filter((e) => e.getBoundingClientRect().right > width + 1 && !(e.parentElement?.getBoundingClientRect().right > width + 1))
        .slice(0, 5)
        .map((e) => `${e.tagName.toLowerCase()}.${String(e.className?.baseVal ?? e.className).split(' ')[0]}`);
    });
    const notes = [];
    if (wide.length) {
      notes.push(`wider than the window: ${wide.join(', ')}`);
      failed = true;
    }
    if (unknown.length) notes.push(`unanswered: ${unknown.join(', ')}`);
    if (errors.length) {
      notes.push(`console errors: ${errors.join(' | ')}`);
      failed = true;
    }
    console.log(`${file}${notes.length ? `  (${notes.join('; ')})` : ''}`);
    await context.close();
  }
}

await browser.close();
server.close();
if (scratch) rmSync(scratch, { recursive: true, force: true });
process.exit(failed ? 1 : 0);
