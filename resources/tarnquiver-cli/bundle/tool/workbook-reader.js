'use strict';
// Workbooks (xls, xlsx, xlsm, xlsb, ods) and delimited text are read by the desktop application's
// own reader program, tarnquiver-workbook-read, and by nothing here: its cells, limits, delimiter
// and header rules, refusals and their words are the application's. The program is found as the application finds its helpers: the one named by
// TARNQUIVER_WORKBOOK_READER, else the one in the application's folder (TARNQUIVER_APP_DIR, which
// the application sets when it starts this tool), else the first on PATH.
//
// Each walk of the rows runs the reader once and takes its rows as they come (JSON lines, the
// pipe's own backpressure pausing the reader), so no walk holds the sheet.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const READER = 'tarnquiver-workbook-read';
// The reader bounds its own work (time, memory, what a sheet expands into); this deadline is for
// a reader that hangs, as the application's.
const DEADLINE_MS = 300000;
// A row's line: the reader lets a sheet's texts expand into 512 MiB, which JSON escapes may grow;
// past what one string may hold here the row cannot be read.
const MAX_LINE_BYTES = (1 << 29) - 64;
// What of the answer waits to be read before the pipe is paused.
const INBOX_BYTES = 1 << 20;
// The reader's words of refusal are one line; more is not its message.
const MAX_ERROR_BYTES = 64 * 1024;

class WorkbookRefusal extends Error {}

// What the user dropped, as refusals name it: a reader's `format` is 'delimited' for delimited text.
function dropped(format) {
  return format === 'delimited' ? 'delimited dataset' : 'workbook';
}

function refuse(message) {
  throw new WorkbookRefusal(message);
}

function runnable(file) {
  try {
    const st = fs.statSync(file);
    return st.isFile() && (st.mode & 0o111) !== 0;
  } catch {
    return false;
  }
}

// The reader's path, or a refusal that says where it was looked for and what to do.
function readerProgram(env = process.env, what = 'workbook') {
  const named = env.TARNQUIVER_WORKBOOK_READER;
  if (named) {
    if (!path.isAbsolute(named) || !runnable(named)) {
      refuse(`The dropped ${what} could not be opened: the workbook reader named by TARNQUIVER_WORKBOOK_READER (${named}) is not a program that can be run; name the ${READER} of Tarnquiver Desktop there by its full path`);
    }
    return named;
  }
  const appDir = env.TARNQUIVER_APP_DIR;
  if (appDir) {
    const beside = path.join(appDir, READER);
    if (!runnable(beside)) {
      refuse(`The dropped ${what} could not be opened: ${READER} is missing beside the application (${appDir}); reinstall Tarnquiver Desktop`);
    }
    return beside;
  }
  // Only absolute entries: an empty or relative one would run whatever the working folder holds.
  for (const dir of (env.PATH || '').split(':')) {
    if (path.isAbsolute(dir) && runnable(path.join(dir, READER))) return path.join(dir, READER);
  }
  return refuse(`The dropped ${what} could not be opened: the workbook reader ${READER} was not found (not named by TARNQUIVER_WORKBOOK_READER, no TARNQUIVER_APP_DIR, not on PATH); install Tarnquiver Desktop, or name its ${READER} in TARNQUIVER_WORKBOOK_READER`);
}

function damaged(format) {
  return `The dropped ${dropped(format)} could not be opened: its reader answered with a damaged table`;
}

// One run of the reader over `bytes`: `lines()` gives the head, then each row, as parsed JSON.
// `format` is the reader's name for the format ('xls', 'xlsx', 'xlsb', 'ods'), 'any' or 'delimited'.
function startReader(program, bytes, extension, format) {
  const what = dropped(format);
  const DAMAGED = damaged(format);
  const parsed = (line) => {
    try {
      return JSON.parse(line.toString('utf8'));
    } catch {
      return refuse(DAMAGED);
    }
  };
  const child = spawn(program, [extension, format, String(process.pid), 'rows'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let spawnError = null;
  let timedOut = false;
  const errors = [];
  let errorBytes = 0;
  const exited = new Promise((resolve) => {
    child.on('error', (err) => {
      spawnError = err;
      resolve({ code: null, signal: null });
    });
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  const timer = setTimeout(() => {
    timedOut = true;
    child.kill('SIGKILL');
  }, DEADLINE_MS);
  timer.unref();
  child.stderr.on('data', (chunk) => {
    if (errorBytes < MAX_ERROR_BYTES) errors.push(chunk.subarray(0, MAX_ERROR_BYTES - errorBytes));
    errorBytes += chunk.length;
  });
  // A reader that refuses stops reading its input: what is left is not wanted.
  child.stdin.on('error', () => {});
  child.stdin.end(bytes);

  // Why the run failed, in the application's words.
  const failure = async () => {
    const { code, signal } = await exited;
    clearTimeout(timer);
    if (spawnError) return `The dropped ${what} could not be opened: its reader could not start: ${spawnError.message}`;
    if (timedOut || signal === 'SIGXCPU') {
      return `The dropped ${what} could not be opened: reading it took longer than ${DEADLINE_MS / 1000} seconds`;
    }
    const said = Buffer.concat(errors).toString('utf8').trim();
    if (code === 1 && said !== '') return said.split('\n')[0];
    if (code === 0) return null;
    return `The dropped ${what} could not be opened: its reader ended with ${signal ? `signal ${signal}` : `exit code ${code}`}; the file may be damaged`;
  };

  // The answer's lines, each parsed. A line {"stored": i, "bytes": n, "uses": k} is followed by the
  // n bytes of a long text and a newline, given as {stored: i, uses: k, text}: it is never a JSON
  // string to escape and parse.
  //
  // Each chunk of the pipe is copied into one buffer of our own as it arrives and let go at once:
  // chunks kept while the walk awaits its consumers outlive the young generation and stay until
  // a full collection, which memory outside the heap brings on only every 64 MiB or so. The pipe
  // is paused while INBOX_BYTES wait here.
  async function* lines() {
    const stream = child.stdout;
    let inbox = Buffer.allocUnsafe(2 * INBOX_BYTES);
    let start = 0;
    let end = 0;
    let scanned = 0; // bytes past `start` known to hold no newline
    let ended = false;
    let wake = null;
    const woken = () => {
      if (wake) {
        const w = wake;
        wake = null;
        w();
      }
    };
    stream.on('data', (chunk) => {
      if (end + chunk.length > inbox.length) {
        const held = end - start;
        const target = held + chunk.length > inbox.length || inbox.length > 2 * INBOX_BYTES
          ? Buffer.allocUnsafe(Math.max(2 * INBOX_BYTES, 2 * (held + chunk.length))) : inbox;
        inbox.copy(target, 0, start, end);
        inbox = target;
        start = 0;
        end = held;
      }
      chunk.copy(inbox, end);
      end += chunk.length;
      if (end - start >= INBOX_BYTES) stream.pause();
      woken();
    });
    stream.on('end', () => {
      ended = true;
      woken();
    });
    // A pipe that fails ends the answer; the reader's exit says why.
    stream.on('error', () => {
      ended = true;
      woken();
    });
    let raw = null;
    try {
      for (;;) {
        if (raw !== null) {
          if (end - start > raw.bytes) {
            if (inbox[start + raw.bytes] !== 10) refuse(DAMAGED);
            const text = { stored: raw.stored, uses: raw.uses, text: inbox.toString('utf8', start, start + raw.bytes) };
            start += raw.bytes + 1;
            scanned = 0;
            raw = null;
            yield text;
            continue;
          }
        } else {
          const at = inbox.subarray(start + scanned, end).indexOf(10);
          if (at >= 0) {
            const value = parsed(inbox.subarray(start, start + scanned + at));
            start += scanned + at + 1;
            scanned = 0;
            if (value !== null && typeof value === 'object' && !Array.isArray(value) && 'bytes' in value) {
              if (!Number.isInteger(value.bytes) || value.bytes < 0 || value.bytes > MAX_LINE_BYTES) refuse(DAMAGED);
              raw = { stored: value.stored, bytes: value.bytes, uses: value.uses };
              // Room for the whole text at once, so that it is not copied again as it grows.
              if (inbox.length - start <= raw.bytes) {
                const room = Buffer.allocUnsafe(Math.max(2 * INBOX_BYTES, raw.bytes + 1 + INBOX_BYTES));
                inbox.copy(room, 0, start, end);
                inbox = room;
                end -= start;
                start = 0;
              }
              continue;
            }
            yield value;
            continue;
          }
          scanned = end - start;
          if (scanned > MAX_LINE_BYTES) {
            refuse(`The dropped ${what} could not be opened: one of its rows is larger than the tool can read at once${format === 'delimited' ? '' : '; export the sheet as CSV and drop that instead'}`);
          }
        }
        if (ended) break;
        stream.resume();
        await new Promise((resolve) => { wake = resolve; });
      }
      const why = await failure();
      if (why !== null) refuse(why);
      if (end > start || raw !== null) refuse(DAMAGED);
    } finally {
      clearTimeout(timer);
      stream.removeAllListeners('data');
      stream.destroy();
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  }

  // While no walk waits on it, the run keeps this process from ending no more than a timer would.
  const hold = (held) => {
    for (const h of [child, child.stdout, child.stderr]) {
      if (held) h.ref(); else h.unref();
    }
  };
  // A run nobody walks to its end keeps no process alive.
  const stop = () => {
    clearTimeout(timer);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  };
  return { lines: lines(), failure, stop, hold };
}

// Opens a workbook (or, with `format` 'delimited', a delimited text) from its bytes: its field
// names, row count and format ('csv' or 'tsv' for delimited text), and `rows()`, an asynchronous
// walk over its rows (each an array of JSON cell values in field order), which may be repeated.
async function openWorkbook(bytes, extension, format) {
  const DAMAGED = damaged(format);
  const program = readerProgram(process.env, dropped(format));
  let first = startReader(program, bytes, extension, format);
  const head = await first.lines.next();
  if (head.done) {
    const why = await first.failure();
    refuse(why || DAMAGED);
  }
  const { field_names: fieldNames, row_count: rowCount, source_format: sourceFormat } = head.value;
  if (!Array.isArray(fieldNames) || !Number.isInteger(rowCount)
      || (format === 'delimited' && sourceFormat !== 'csv' && sourceFormat !== 'tsv')) {
    first.stop();
    refuse(DAMAGED);
  }
  first.hold(false);
  return {
    ...(format === 'delimited' ? { format: sourceFormat } : {}),
    fieldNames,
    rowCount,
    async* rows() {
      let run = first;
      first = null;
      if (run !== null) run.hold(true);
      else {
        run = startReader(program, bytes, extension, format);
        const again = await run.lines.next();
        if (again.done) refuse((await run.failure()) || DAMAGED);
      }
      // Long texts the sheet repeats come once, before the first row that holds them; their cells
      // name them by number and take the one string, so a text in many rows is held once, and
      // only until its last cell.
      const stored = new Map();
      let n = 0;
      for await (const row of run.lines) {
        if (!Array.isArray(row)) {
          if (row === null || typeof row !== 'object' || !Number.isInteger(row.stored) || typeof row.text !== 'string'
              || !Number.isInteger(row.uses) || row.uses < 1 || stored.has(row.stored)) refuse(DAMAGED);
          stored.set(row.stored, { text: row.text, left: row.uses });
          continue;
        }
        for (let i = 0; i < row.length; i += 1) {
          const cell = row[i];
          if (cell === null || typeof cell !== 'object') continue;
          const text = stored.get(cell.stored);
          if (text === undefined) refuse(DAMAGED);
          row[i] = text.text;
          text.left -= 1;
          if (text.left === 0) stored.delete(cell.stored);
        }
        n += 1;
        yield row;
      }
      if (n !== rowCount || stored.size !== 0) refuse(DAMAGED);
    },
    // Ends a run opened for the head that no walk took.
    close() {
      if (first) first.stop();
      first = null;
    },
  };
}

module.exports = { openWorkbook, readerProgram, WorkbookRefusal, READER };
