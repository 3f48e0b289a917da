// Number and size texts shared by the views.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in binary units with one decimal above bytes: 1536 gives "1.5 KB". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

/** A figure in GB as the back end gives it, to one decimal. */
export function formatGb(gb: number | null | undefined): string {
  return typeof gb === 'number' && Number.isFinite(gb) ? `${gb.toFixed(1)} GB` : '—';
}

/** An optional number with `digits` decimals, or a dash. */
export function formatNumber(value: number | null | undefined, digits = 1): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : '—';
}

/** A count as the window writes every count, its thousands grouped: 50000 gives "50,000". */
export function formatCount(count: number): string {
  return Number.isFinite(count) ? count.toLocaleString('en-US', { maximumFractionDigits: 0 }) : '—';
}

/**
 * A back-end sentence with its counts written as the window writes every count ("48000 repeated
 * input row(s)" gives "48,000 repeated input row(s)"). Only whole numbers of four digits or more
 * that stand alone change; digits inside a word, a decimal or a grouped number stay as they came.
 */
export function countsInText(text: string): string {
  return text.replace(/(?<![\w.,])\d{4,}(?![\w]|[.,]\d)/g, (digits) => digits.replace(/\B(?=(\d{3})+$)/g, ','));
}

// Node's socket failures ("connect ECONNREFUSED 127.0.0.1:9") as what happened. The address runs
// to the next space or bracket, and a full stop after it stays the sentence's.
const NETWORK_CODES: [RegExp, (at: string) => string][] = [
  [/\bconnect ECONNREFUSED(?: ([^\s,;()]+))?/g, (at) => (at ? `nothing answered at ${at}` : 'nothing answered')],
  [/\bconnect ETIMEDOUT(?: ([^\s,;()]+))?/g, (at) => (at ? `${at} did not answer in time` : 'no answer came in time')],
  [/\bconnect EHOSTUNREACH(?: ([^\s,;()]+))?(?: - Local \([^)]*\))?/g, (at) => `no route leads to ${at || 'that address'}`],
  [/\bconnect ENETUNREACH(?: ([^\s,;()]+))?(?: - Local \([^)]*\))?/g, (at) => `no network reaches ${at || 'that address'}`],
  [/\bgetaddrinfo ENOTFOUND(?: ([^\s,;()]+))?/g, (at) => (at ? `the name ${at} was not found` : 'the name was not found')],
  [/\bgetaddrinfo EAI_AGAIN(?: ([^\s,;()]+))?/g, (at) => (at ? `the name ${at} could not be looked up` : 'the name could not be looked up')],
  [/\bread ECONNRESET\b/g, () => 'the other side dropped the connection'],
  [/\bwrite EPIPE\b/g, () => 'the other side closed the connection while it was sent to'],
];

/**
 * A failure text with the socket codes inside it said in words; the rest of the text, the
 * addresses and the sentence around them, stays as it came.
 */
export function codesInWords(text: string): string {
  let out = text;
  for (const [pattern, words] of NETWORK_CODES) {
    out = out.replace(pattern, (_match, group: unknown) => {
      // A pattern without an address hands over the match's offset instead.
      const address = typeof group === 'string' ? group : '';
      const stop = /[.:]+$/.exec(address)?.[0] ?? '';
      return words(address.slice(0, address.length - stop.length)) + stop;
    });
  }
  return out;
}

/** "command … is not available in this build": the subsystem behind a command has not landed. */
export function isUnavailable(message: string | null | undefined): boolean {
  return typeof message === 'string' && /^command \S+ is not available in this build$/.test(message);
}

/** "1 example", "2 examples": a count with its noun, `many` when the plural is not just "s". */
export function plural(count: number, one: string, many = `${one}s`): string {
  return `${count} ${count === 1 ? one : many}`;
}

const pad = (n: number) => String(n).padStart(2, '0');

/**
 * A stored time stamp (RFC 3339, any number of fraction digits, or seconds since the epoch) as
 * the machine's local date and time to the second: "2026-12-14 17:26:18". Text that is no time
 * comes back unchanged, so nothing the back end said is lost.
 */
export function formatTime(stamp: string | number | null | undefined): string {
  if (stamp === null || stamp === undefined || stamp === '') return '—';
  let date: Date;
  if (typeof stamp === 'number') {
    date = new Date(stamp > 1e12 ? stamp : stamp * 1000);
  } else {
    // Date parses at most milliseconds: cut longer fractions (nanoseconds) first.
    const trimmed = stamp.trim().replace(/(\.\d{3})\d+/, '$1');
    if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(trimmed)) return stamp;
    date = new Date(trimmed);
  }
  if (Number.isNaN(date.getTime())) return String(stamp);
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

/** A duration in milliseconds as "850 ms", "12.3 s", "4 min 05 s" or "2 h 03 min". */
export function formatDuration(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 1000) return `${Math.round(ms)} ms`;
  const seconds = ms / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)} s`;
  const whole = Math.round(seconds);
  if (whole < 3600) return `${Math.floor(whole / 60)} min ${pad(whole % 60)} s`;
  return `${Math.floor(whole / 3600)} h ${pad(Math.floor((whole % 3600) / 60))} min`;
}

/**
 * The sentence inside a tool's JSON answer ({"ok": false, "message": "..."} and the like), for
 * a failure whose text is that answer; null when the text holds no such answer, so the caller
 * shows the text as it came.
 */
export function toolMessage(text: string): string | null {
  for (const line of text.split('\n')) {
    const candidate = line.trim();
    if (!candidate.startsWith('{')) continue;
    try {
      const value = JSON.parse(candidate) as Record<string, unknown>;
      for (const key of ['message', 'error', 'detail', 'reason']) {
        const found = value?.[key];
        if (typeof found === 'string' && found.trim()) return found;
        if (found && typeof found === 'object' && typeof (found as { message?: unknown }).message === 'string') {
          return (found as { message: string }).message;
        }
      }
    } catch {
      // not a JSON line
    }
  }
  return null;
}

/**
 * Notes of the form "executed:local; status=ok; tokens=12" as label and value pairs; a part
 * without "=" or ":" keeps its text as the label with an empty value.
 */
export function noteParts(notes: string | null | undefined): [string, string][] {
  if (!notes) return [];
  return notes
    .split(';')
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const at = part.search(/[=:]/);
      return at < 0 ? [part, ''] : [part.slice(0, at).trim(), part.slice(at + 1).trim()];
    });
}

/**
 * The one name of a dataset split, whichever key a subsystem stores it under (the classifier
 * keeps train/dev/holdout, training plans train/validation/heldout).
 */
export function splitName(key: string): string {
  switch (key.toLowerCase()) {
    case 'train':
      return 'Train';
    case 'dev':
    case 'validation':
      return 'Validation';
    case 'holdout':
    case 'heldout':
      return 'Held out';
    default:
      return key;
  }
}

/**
 * The next step after the runner refused a run because another one holds it ("benchmark run
 * already in progress: {id}", said by the back end as it is); null for any other message.
 */
export function busyRunStep(message: string | null | undefined): string | null {
  const held = typeof message === 'string' ? /^benchmark run already in progress: (.+)$/.exec(message) : null;
  if (!held) return null;
  // The run may be one an outside agent started, which no view draws live; its rows are stored
  // as they finish, so Benchmarks lists them.
  return `Benchmark and evaluation runs take turns, and run ${held[1]} is still going (started from Benchmarks, Evaluations or by an outside agent). Benchmarks → Runs lists the rows it has finished so far, under run ids that begin with ${held[1]}. Start this one again once it has finished.`;
}
