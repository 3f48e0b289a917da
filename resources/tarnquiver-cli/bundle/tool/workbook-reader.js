'use strict';
// Workbooks (xls, xlsx, xlsm, xlsb, ods) and delimited text are read by the desktop application's
// own reader program, tarnquiver-workbook-read, and by nothing here: its cells, limits, delimiter
// and header rules, refusals and their words are the application's. The program is found as the
// application finds its helpers: the one named by
// TARNQUIVER_WORKBOOK_READER, else the one in the application's folder (TARNQUIVER_APP_DIR, which
// the application sets when it starts this tool), else the first on PATH.
//
// Each walk of the rows runs the reader once and takes its rows as they come (JSON lines, the
// pipe's own backpressure pausing the reader), so no walk holds the sheet. A long text the sheet
// holds in several cells comes once and is one StoredText for all of them, and a row the sheet
// repeats comes once with how often it stands: a walk's work grows with the sheet's cells and its
// distinct texts, not with how often a text or a row is placed.
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const READER = 'tarnquiver-workbook-read';
// The reader bounds its own work (time, memory, what a sheet expands into); this deadline is for
// a reader that hangs, as the application's.
const DEADLINE_MS = 300000;
// A row's line holds no text of 4,096 bytes or more (those cross on their own), so a line is at
// most 128 cells of shorter texts, escaped; a longer one is not the reader's.
const MAX_LINE_BYTES = 8 << 20;
// A delimited text's row crosses as one line whatever its cells hold: a cell of a one-column text
// may be as long as the file (the most a string may be, short of the line's brackets).
const MAX_DELIMITED_LINE_BYTES = (1 << 29) - 64;
// A text that crosses on its own is at most what one workbook value may hold.
const MAX_TEXT_BYTES = 8 << 20;
// After the reader ends, what is still in the pipe is read until it has been quiet this long: a
// child the reader left behind may hold the pipe open, and is not waited for.
const LINGER_MS = 100;
// ... and at most this much more of it.
const LINGER_BYTES = 1 << 20;
// What of the answer waits to be read before the pipe is paused.
const INBOX_BYTES = 1 << 20;
// The reader's words of refusal are one line; more is not its message.
const MAX_ERROR_BYTES = 64 * 1024;

class WorkbookRefusal extends Error {}

// What the user dropped, as refusals name it: a reader's `format` is 'delimited' for delimited text.
function dropped(format) {
  return format === 'delimited' ? 'delimited dataset' : 'workbook';
}

// A text the sheet holds in several cells (or a long one): one object for all its cells, on
// which a walk may keep what it works out of the text once.
class StoredText {
  constructor(text) {
    this.text = text;
  }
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

// One run of the reader over `input`: the file's bytes, or { fd } of a regular file of our own that
// holds them (the reader reads it from its start, whoever read it before). `lines()` gives the
// head, then each row, as parsed JSON. `format` is the reader's name for the format ('xls',
// 'xlsx', 'xlsb', 'ods'), 'any' or 'delimited'.
function startReader(program, input, extension, format) {
  const what = dropped(format);
  const DAMAGED = damaged(format);
  const parsed = (line) => {
    try {
      return JSON.parse(line.toString('utf8'));
    } catch {
      return refuse(DAMAGED);
    }
  };
  // A group of its own, so that what it leaves behind goes with it.
  const handed = !Buffer.isBuffer(input);
  const child = spawn(program, [extension, format, String(process.pid), 'rows'], {
    stdio: [handed ? input.fd : 'pipe', 'pipe', 'pipe'],
    detached: true,
  });
  let spawnError = null;
  let timedOut = false;
  const errors = [];
  let errorBytes = 0;
  const killGroup = () => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // gone already
    }
  };
  // The reader's end, not its pipes': a child it left behind may keep them open for ever.
  const exited = new Promise((resolve) => {
    child.on('error', (err) => {
      spawnError = err;
      resolve({ code: null, signal: null });
    });
    child.on('exit', (code, signal) => {
      if (child.pid !== undefined) killGroup();
      resolve({ code, signal });
    });
  });
  const timer = setTimeout(() => {
    timedOut = true;
    killGroup();
    child.kill('SIGKILL');
  }, DEADLINE_MS);
  timer.unref();
  // Its words of refusal are what it wrote by the time it ended, and a moment after.
  const stderrDone = new Promise((resolve) => {
    child.stderr.on('end', resolve);
    child.stderr.on('error', resolve);
    exited.then(() => setTimeout(resolve, LINGER_MS).unref());
  });
  child.stderr.on('data', (chunk) => {
    if (errorBytes < MAX_ERROR_BYTES) errors.push(chunk.subarray(0, MAX_ERROR_BYTES - errorBytes));
    errorBytes += chunk.length;
  });
  // A reader that refuses stops reading its input: what is left is not wanted.
  if (!handed) {
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  }

  // Why the run failed, in the application's words.
  const failure = async () => {
    const { code, signal } = await exited;
    await stderrDone;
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
    // Once the reader has ended, what is left in the pipe is taken at once, without pausing, and
    // the answer ends when the pipe has been quiet a moment (or past LINGER_BYTES more).
    let over = false;
    let lingering = null;
    let lingered = 0;
    const linger = () => {
      if (lingering) clearTimeout(lingering);
      lingering = setTimeout(() => {
        ended = true;
        woken();
      }, LINGER_MS);
      lingering.unref();
    };
    exited.then(() => {
      over = true;
      if (ended) return;
      stream.resume();
      linger();
    });
    stream.on('data', (chunk) => {
      if (over) {
        lingered += chunk.length;
        if (lingered > LINGER_BYTES) {
          ended = true;
          woken();
          return;
        }
        linger();
      }
      if (end + chunk.length > inbox.length) {
        // What waits moves to the front; the buffer grows only past the most it ever held (a long
        // text's room is kept for the next one, not made again for each).
        const held = end - start;
        const target = held + chunk.length > inbox.length
          ? Buffer.allocUnsafe(Math.max(2 * INBOX_BYTES, 2 * (held + chunk.length))) : inbox;
        inbox.copy(target, 0, start, end);
        inbox = target;
        start = 0;
        end = held;
      }
      chunk.copy(inbox, end);
      end += chunk.length;
      if (end - start >= INBOX_BYTES && !over) stream.pause();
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
              if (!Number.isInteger(value.bytes) || value.bytes < 0 || value.bytes > MAX_TEXT_BYTES) refuse(DAMAGED);
              raw = { stored: value.stored, bytes: value.bytes, uses: value.uses };
              // Room for the whole text at once, so that it is not copied again as it grows.
              if (inbox.length - start <= raw.bytes) {
                const room = end - start + raw.bytes + 1 > inbox.length
                  ? Buffer.allocUnsafe(Math.max(2 * INBOX_BYTES, raw.bytes + 1 + INBOX_BYTES)) : inbox;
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
          if (scanned > (format === 'delimited' ? MAX_DELIMITED_LINE_BYTES : MAX_LINE_BYTES)) {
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
      if (lingering) clearTimeout(lingering);
      clearTimeout(timer);
      stream.removeAllListeners('data');
      stream.destroy();
      if (child.exitCode === null && child.signalCode === null) {
        killGroup();
        child.kill('SIGKILL');
      }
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
    if (child.exitCode === null && child.signalCode === null) {
      killGroup();
      child.kill('SIGKILL');
    }
  };
  return { lines: lines(), failure, stop, hold };
}

// The reader's head line, or a refusal: an object with its field names (texts) and row count, and
// for delimited text the format it settled on ('csv' or 'tsv').
function headOf(value, format) {
  const DAMAGED = damaged(format);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return refuse(DAMAGED);
  const { field_names: fieldNames, row_count: rowCount, source_format: sourceFormat } = value;
  if (!Array.isArray(fieldNames) || fieldNames.some((name) => typeof name !== 'string') || !Number.isInteger(rowCount)
      || rowCount < 1 || (format === 'delimited' && sourceFormat !== 'csv' && sourceFormat !== 'tsv')) return refuse(DAMAGED);
  return { fieldNames, rowCount, sourceFormat };
}

// Opens a workbook (or, with `format` 'delimited', a delimited text) from its bytes, or from
// { fd } of a regular file of our own that holds them and that stays open while walks may run: its field
// names, row count and format ('csv' or 'tsv' for delimited text), and `runs()`, an asynchronous
// walk over its rows, each as [row, times]: an array of JSON cell values in field order (a text
// that crossed once as its StoredText) that stands `times` times over in the sheet. `rows()` walks
// the same rows one at a time, each an array of plain JSON values. Either may be repeated.
// `expected`, the head an earlier opening of the same input read, is required of this one.
async function openWorkbook(input, extension, format, expected = null) {
  const DAMAGED = damaged(format);
  const program = readerProgram(process.env, dropped(format));
  // Every run of one input must read the same head: a reader that answers otherwise is damaged.
  const same = (a, b) => a.rowCount === b.rowCount && a.fieldNames.length === b.fieldNames.length
    && a.fieldNames.every((name, i) => name === b.fieldNames[i]);
  let first = startReader(program, input, extension, format);
  let head;
  try {
    const line = await first.lines.next();
    if (line.done) refuse((await first.failure()) || DAMAGED);
    head = headOf(line.value, format);
    if (expected !== null && !same(head, expected)) refuse(DAMAGED);
  } catch (err) {
    first.stop();
    throw err;
  }
  const { fieldNames, rowCount, sourceFormat } = head;
  first.hold(false);
  async function* runs() {
    let run = first;
    first = null;
    if (run !== null) run.hold(true);
    else {
      run = startReader(program, input, extension, format);
      const again = await run.lines.next();
      if (again.done) refuse((await run.failure()) || DAMAGED);
      if (!same(headOf(again.value, format), head)) refuse(DAMAGED);
    }
    // Texts that cross once come before the first row that holds them; their cells name them by
    // number and take the one StoredText, so a text in many rows is held once, and only until its
    // last cell. A row is yielded when the line after it has said whether it repeats.
    const stored = new Map();
    let n = 0;
    let pending = null;
    for await (const line of run.lines) {
      if (!Array.isArray(line)) {
        if (line !== null && typeof line === 'object' && 'repeat' in line) {
          if (pending === null || !Number.isInteger(line.repeat) || line.repeat < 1 || pending[1] !== 1) refuse(DAMAGED);
          pending[1] += line.repeat;
          continue;
        }
        if (line === null || typeof line !== 'object' || !Number.isInteger(line.stored) || typeof line.text !== 'string'
            || !Number.isInteger(line.uses) || line.uses < 1 || stored.has(line.stored)) refuse(DAMAGED);
        stored.set(line.stored, { text: new StoredText(line.text), left: line.uses });
        continue;
      }
      if (line.length !== fieldNames.length) refuse(DAMAGED);
      for (let i = 0; i < line.length; i += 1) {
        const cell = line[i];
        if (cell === null || typeof cell !== 'object') continue;
        const text = stored.get(cell.stored);
        if (text === undefined) refuse(DAMAGED);
        line[i] = text.text;
        text.left -= 1;
        if (text.left === 0) stored.delete(cell.stored);
      }
      if (pending !== null) {
        n += pending[1];
        yield pending;
      }
      pending = [line, 1];
    }
    if (pending !== null) {
      n += pending[1];
      yield pending;
    }
    if (n !== rowCount || stored.size !== 0) refuse(DAMAGED);
  }
  return {
    ...(format === 'delimited' ? { format: sourceFormat } : {}),
    fieldNames,
    rowCount,
    runs,
    async* rows() {
      for await (const [row, times] of runs()) {
        const plain = row.map((cell) => (cell instanceof StoredText ? cell.text : cell));
        for (let k = 0; k < times; k += 1) yield plain;
      }
    },
    // Ends a run opened for the head that no walk took.
    close() {
      if (first) first.stop();
      first = null;
    },
  };
}

module.exports = { openWorkbook, readerProgram, WorkbookRefusal, StoredText, READER };
