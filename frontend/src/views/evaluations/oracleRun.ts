// The oracle run in progress and the outcome of the last one. They live outside the panel, so a run
// goes on being shown, and its report stays, while the user looks at another view meanwhile.
import { useSyncExternalStore } from 'react';
import { Channel, errorText } from '../../bridge';
import { runOracleTask, type OracleEvent, type OracleReport } from '../../oracleCommands';

/**
 * What the page keeps of the agent's output, in UTF-16 code units (1 to 2 MiB as the page holds
 * text), each line counted LINE_COST more: the newest lines within it. The back end cuts any one
 * line it shows to 64 KiB.
 */
export const OUTPUT_LIMIT = 1 << 20;
/**
 * What a line costs the page beyond its characters (it is laid out as a line of its own), so a
 * flood of empty lines is kept to some thirty thousand of them rather than a million.
 */
export const LINE_COST = 32;

/**
 * The newest text within a bound, kept as the pieces it arrived in so that a view can add each
 * new piece to what it shows and drop the oldest, instead of building the whole text again.
 * Pieces are numbered in arrival order; each line ends with a line feed and costs its length and
 * `lineCost`; the first kept piece may have lost its head.
 */
export class TextTail {
  #pieces: string[] = [];
  #costs: number[] = [];
  #head = 0; // index in #pieces of the first kept piece
  #firstId = 0; // the number of that piece
  #units = 0;
  #cuts = 0; // how many times the first kept piece lost its head
  #dropped = false;

  constructor(
    readonly limit: number,
    readonly lineCost = 0,
  ) {}

  /** Adds lines after the kept text, as one piece. */
  add(lines: readonly string[]): void {
    if (lines.length === 0) return;
    const piece = `${lines.join('\n')}\n`;
    const cost = piece.length + this.lineCost * lines.length;
    this.#pieces.push(piece);
    this.#costs.push(cost);
    this.#units += cost;
    while (this.#units > this.limit && this.size > 1) {
      this.#units -= this.#costs[this.#head];
      this.#pieces[this.#head] = '';
      this.#costs[this.#head] = 0;
      this.#head++;
      this.#firstId++;
      this.#dropped = true;
    }
    if (this.#units > this.limit) this.#cutFirst();
    // The arrays are compacted once the dropped pieces outnumber the kept ones, so each piece is
    // moved a bounded number of times.
    if (this.#head > 1024 && this.#head * 2 > this.#pieces.length) {
      this.#pieces = this.#pieces.slice(this.#head);
      this.#costs = this.#costs.slice(this.#head);
      this.#head = 0;
    }
  }

  // The one piece left loses what passes the limit: whole lines while it holds more than one,
  // then the head of its last line if that alone is too long.
  #cutFirst(): void {
    const first = this.#pieces[this.#head];
    let over = this.#units - this.limit;
    let from = 0;
    while (over > 0) {
      const nl = first.indexOf('\n', from);
      if (nl < 0 || nl + 1 >= first.length) break;
      over -= nl + 1 - from + this.lineCost;
      from = nl + 1;
    }
    if (over > 0) from += Math.min(over, first.length - 1 - from);
    const kept = first.length - from + this.lineCost * lineCount(first, from);
    this.#units -= this.#costs[this.#head] - kept;
    this.#pieces[this.#head] = first.slice(from);
    this.#costs[this.#head] = kept;
    this.#cuts++;
    this.#dropped = true;
  }

  /** How many pieces are kept. */
  get size(): number {
    return this.#pieces.length - this.#head;
  }
  /** The number of the first kept piece; the next piece added gets firstId + size. */
  get firstId(): number {
    return this.#firstId;
  }
  /** Counts the times the first kept piece lost its head: a view shows that piece again then. */
  get cuts(): number {
    return this.#cuts;
  }
  /** Whether older output was left out. */
  get dropped(): boolean {
    return this.#dropped;
  }
  get units(): number {
    return this.#units;
  }
  /** The kept piece with this number. */
  piece(id: number): string {
    return this.#pieces[this.#head + id - this.#firstId];
  }
  text(): string {
    return this.#pieces.slice(this.#head).join('');
  }
}

// The line feeds in `text` from `from` on.
function lineCount(text: string, from: number): number {
  let n = 0;
  for (let at = text.indexOf('\n', from); at >= 0; at = text.indexOf('\n', at + 1)) n++;
  return n;
}

export interface OracleRunState {
  taskPath: string;
  running: boolean;
  status: string | null;
  report: OracleReport | null;
  error: string | null;
  /** Bumped for each run, so a view showing the output starts again. */
  run: number;
  /** Whether any output arrived for this run. */
  output: boolean;
  /** Whether older output was left out to keep within OUTPUT_LIMIT. */
  dropped: boolean;
}

const initial = (): OracleRunState => ({ taskPath: '', running: false, status: null, report: null, error: null, run: 0, output: false, dropped: false });

let state: OracleRunState = initial();
let output = new TextTail(OUTPUT_LIMIT, LINE_COST);
let channel: Channel<OracleEvent> | null = null;
const listeners = new Set<() => void>();
const outputListeners = new Set<() => void>();

function set(patch: Partial<OracleRunState>): void {
  state = { ...state, ...patch };
  for (const listener of [...listeners]) listener();
}

export function getOracleRun(): OracleRunState {
  return state;
}

export function subscribeOracleRun(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useOracleRun(): OracleRunState {
  return useSyncExternalStore(subscribeOracleRun, getOracleRun);
}

/** The kept output of the current run. */
export function oracleOutput(): TextTail {
  return output;
}

/** Called after each piece of output is added; the listener reads oracleOutput(). */
export function subscribeOracleOutput(listener: () => void): () => void {
  outputListeners.add(listener);
  return () => outputListeners.delete(listener);
}

export function setOracleTaskPath(taskPath: string): void {
  set({ taskPath });
}

/** Runs the task named by the task path; the lines, status and report land here. */
export async function runOracle(): Promise<void> {
  if (state.running) return;
  channel?.close();
  output = new TextTail(OUTPUT_LIMIT, LINE_COST);
  const run = state.run + 1;
  set({ running: true, status: null, report: null, error: null, run, output: false, dropped: false });
  const mine = new Channel<OracleEvent>((event) => {
    if (event.type === 'line') {
      output.add(event.earlier ? [...event.earlier, event.line] : [event.line]);
      if (!state.output || state.dropped !== output.dropped) set({ output: true, dropped: output.dropped });
      for (const listener of [...outputListeners]) listener();
    } else if (event.type === 'status') {
      set({ status: event.status });
    }
  });
  channel = mine;
  try {
    const report = await runOracleTask(state.taskPath, mine);
    set({ running: false, report, status: report.status });
  } catch (error) {
    set({ running: false, error: errorText(error) });
  } finally {
    // Every record of the run came before its answer.
    mine.close();
    if (channel === mine) channel = null;
  }
}

/** Forgets everything; for tests, which share this module. */
export function resetOracleRun(): void {
  channel?.close();
  channel = null;
  output = new TextTail(OUTPUT_LIMIT, LINE_COST);
  state = initial();
}
