// The live matrix as the view draws it, folded from the run's progress events, and the grid of
// stored rows that the heat map colours by a measure. Plain functions, so the view, its tests
// and the benchmark share them.
import type { BenchmarkEvent, BenchmarkRow, MatrixRun } from '../../benchmarksCommands';
import { heatTone, type HeatCell } from '../../ui/charts';

export interface LiveCell {
  status: string;
  score: number | null;
  elapsed_ms: number | null;
  output: string;
  reason: string;
  /** The row's route and model as it started: why it did not run, when it did not. */
  route?: string;
  model?: string;
}

export interface LiveMatrix {
  runId: string | null;
  suite: string | null;
  candidates: string[];
  tasks: string[];
  planned: number;
  finished: number;
  /** Finished rows that ran and were not answered: an error, a cancel, an empty answer. */
  failed: number;
  cells: Record<string, LiveCell>;
  current: { candidate: string; task_id: string; prompt: string } | null;
  done: { rows: number; recorded_skips: number; avg_score: number | null } | null;
  error: string | null;
}

export const emptyMatrix: LiveMatrix = {
  runId: null,
  suite: null,
  candidates: [],
  tasks: [],
  planned: 0,
  finished: 0,
  failed: 0,
  cells: {},
  current: null,
  done: null,
  error: null,
};

export const cellKey = (candidate: string, task: string) => `${candidate}\u0000${task}`;

const withTask = (tasks: string[], task: string) => (tasks.includes(task) ? tasks : [...tasks, task]);

export function applyEvent(state: LiveMatrix, event: BenchmarkEvent): LiveMatrix {
  switch (event.type) {
    case 'RunStarted':
      return { ...emptyMatrix, runId: event.run_id, suite: event.suite, candidates: event.candidates, planned: event.rows };
    case 'CandidateStarted':
      return state.candidates.includes(event.candidate)
        ? state
        : { ...state, candidates: [...state.candidates, event.candidate] };
    case 'RowStarted': {
      const before = passOver(state);
      return {
        ...before,
        tasks: withTask(before.tasks, event.task_id),
        current: { candidate: event.candidate, task_id: event.task_id, prompt: event.prompt },
        cells: {
          ...before.cells,
          [cellKey(event.candidate, event.task_id)]: {
            status: 'running',
            score: null,
            elapsed_ms: null,
            output: '',
            reason: '',
            route: event.route,
            model: event.model,
          },
        },
      };
    }
    case 'RowFinished':
      return {
        ...state,
        tasks: withTask(state.tasks, event.task_id),
        finished: state.finished + 1,
        failed: state.failed + (rowFailed(event.status) ? 1 : 0),
        current: null,
        cells: {
          ...state.cells,
          [cellKey(event.candidate, event.task_id)]: {
            status: event.status,
            score: event.score,
            elapsed_ms: event.elapsed_ms,
            output: event.output,
            reason: event.reason,
          },
        },
      };
    case 'CandidateFinished':
      return passOver(state);
    case 'RunFinished':
      return settle(
        { ...passOver(state), current: null, done: { rows: event.rows, recorded_skips: event.recorded_skips, avg_score: event.avg_score } },
        null,
      );
    case 'Error':
      return settle({ ...state, current: null, error: event.message }, null);
    default:
      return state;
  }
}

/** Whether a finished row's status says it ran and was not answered. */
export function rowFailed(status: string): boolean {
  return status !== 'ok' && status !== 'planned' && status !== 'skipped';
}

/** The status of a cell whose row never ran. */
export const NOT_RUN = 'not run';
const ENDED_EARLY = 'the run ended before this row finished';

/**
 * Why a row of a live run that started and was never finished did not run. A ready row always
 * finishes, so such a row was not ready, and a route has only one reason for that: a local row
 * has no warm slot, a gateway row no key.
 */
function notReadyReason(cell: LiveCell): string | null {
  if (cell.route === 'local') return 'no_warm_main_model; policy_reason=fixed_route';
  if (cell.route === 'gateway') return 'gateway_not_signed_in; policy_reason=fixed_route';
  return null;
}

/** The row under way, once the next row, candidate or the end is announced without its finish. */
function passOver(state: LiveMatrix): LiveMatrix {
  if (!state.current) return state;
  const key = cellKey(state.current.candidate, state.current.task_id);
  const cell = state.cells[key];
  const reason = cell?.status === 'running' ? notReadyReason(cell) : null;
  if (!cell || reason === null) return state;
  return { ...state, current: null, cells: { ...state.cells, [key]: { ...cell, status: NOT_RUN, reason } } };
}

/**
 * The matrix once its run has ended: no cell is left running. A row that started but never
 * finished takes its plan's readiness reason when the run's answer `run` is known. Without it
 * (a run that failed), a local row planned with no slot ("unassigned") had no warm slot; any other
 * says that the run ended first.
 */
export function settle(state: LiveMatrix, run: MatrixRun | null): LiveMatrix {
  const reasons = new Map<string, string>();
  for (const candidate of run?.candidates ?? []) {
    for (const row of candidate.run.rows) {
      if (!row.ready) reasons.set(cellKey(candidate.candidate, row.task_id), row.reason);
    }
  }
  let changed = false;
  const cells: Record<string, LiveCell> = {};
  for (const [key, cell] of Object.entries(state.cells)) {
    const unsettled = cell.status === 'running' || (cell.status === NOT_RUN && cell.reason === ENDED_EARLY);
    const unassigned = cell.route === 'local' && cell.model === 'unassigned' ? notReadyReason(cell) : null;
    const reason = reasons.get(key) ?? unassigned ?? undefined;
    if (unsettled && (cell.status === 'running' || reason !== undefined)) {
      cells[key] = { ...cell, status: NOT_RUN, reason: reason ?? ENDED_EARLY };
      changed = true;
    } else {
      cells[key] = cell;
    }
  }
  return changed || state.current ? { ...state, current: null, cells } : state;
}

/**
 * Why a row did not run, as a sentence, for the readiness reasons the planner gives (their
 * "; policy_reason=…" tail is the route policy's, not a reason of the row's own). Other reasons
 * are said as they came.
 */
export function readinessSentence(reason: string): string {
  const code = reason.split(';')[0].trim();
  switch (code) {
    case 'no_warm_main_model':
      return 'no local model slot is warm, so the local candidate has nothing to run on';
    case 'gateway_not_signed_in':
      return 'the gateway candidate needs an API key, and none is set';
    case 'dry_run_ready':
      return 'a dry run only plans its rows';
    default:
      return reason;
  }
}

/** What would make a row ready, for the readiness reasons the planner gives: only actions this build has. */
export function readinessAdvice(reason: string): string | null {
  const code = reason.split(';')[0].trim();
  if (code === 'no_warm_main_model') return 'Warm a local model under Slots, then run the matrix again.';
  if (code === 'gateway_not_signed_in') {
    return 'Start the desktop with TARNQUIVER_API_KEY set (or a key in ~/.tarnquiver/credentials.json; see Account), or untick the gateway candidate.';
  }
  if (code === 'dry_run_ready') return 'Untick Dry run to run them.';
  return null;
}

export function liveCell(cell: LiveCell | undefined): HeatCell | null {
  if (!cell) return null;
  if (cell.status === 'running') return { text: 'running', tone: 'other' };
  if (cell.status === NOT_RUN) return { text: `not run: ${readinessSentence(cell.reason)}`, tone: 'skipped' };
  const parts = [cell.status];
  if (cell.score !== null) parts.push(`score ${cell.score}`);
  if (cell.elapsed_ms !== null) parts.push(`${cell.elapsed_ms} ms`);
  return { text: parts.join(' · '), tone: statusTone(cell.status) };
}

export type Measure = 'latency' | 'tokens' | 'status' | 'score';

export const MEASURES: { value: Measure; text: string }[] = [
  { value: 'latency', text: 'Latency' },
  { value: 'tokens', text: 'Tokens' },
  { value: 'status', text: 'Status' },
  { value: 'score', text: 'Score' },
];

function statusTone(status: string): HeatCell['tone'] {
  return status === 'ok' || status === 'error' || status === 'skipped' ? status : 'other';
}

function measureOf(row: BenchmarkRow, measure: Measure): number | null {
  switch (measure) {
    case 'latency':
      return row.elapsed_ms;
    case 'tokens':
      return row.prompt_tokens !== null && row.completion_tokens !== null ? row.prompt_tokens + row.completion_tokens : null;
    case 'score':
      return row.score;
    default:
      return null;
  }
}

export interface StoredGrid {
  rows: string[];
  columns: string[];
  cells: Map<string, HeatCell>;
}

/**
 * Stored rows as tasks × runs. With a matrix run id, only that run's candidate runs are kept
 * and each column is named by its candidate. The newest row of a cell wins (rows come newest
 * first).
 */
export function storedGrid(rows: BenchmarkRow[], measure: Measure, matrixRunId: string | null): StoredGrid {
  const prefix = matrixRunId === null ? null : `${matrixRunId}-`;
  const kept: { row: BenchmarkRow; column: string }[] = [];
  for (const row of rows) {
    if (prefix === null) kept.push({ row, column: row.run_id });
    else if (row.run_id.startsWith(prefix)) kept.push({ row, column: row.run_id.slice(prefix.length) });
  }
  const tasks: string[] = [];
  const columns: string[] = [];
  const newest = new Map<string, BenchmarkRow>();
  // Oldest first, so tasks and columns appear in run order.
  for (let i = kept.length - 1; i >= 0; i--) {
    const { row, column } = kept[i];
    if (!tasks.includes(row.task_id)) tasks.push(row.task_id);
    if (!columns.includes(column)) columns.push(column);
    newest.set(cellKey(column, row.task_id), row);
  }
  const values = [...newest.values()].map((row) => measureOf(row, measure)).filter((v): v is number => v !== null);
  const min = Math.min(...values);
  const max = Math.max(...values);
  const cells = new Map<string, HeatCell>();
  for (const [key, row] of newest) {
    if (measure === 'status') {
      cells.set(key, { text: row.status, tone: statusTone(row.status) });
      continue;
    }
    const value = measureOf(row, measure);
    const unit = measure === 'latency' ? ' ms' : measure === 'tokens' ? ' tokens' : '';
    cells.set(key, {
      text: value === null ? `${row.status}, no ${measure}` : `${value}${unit}`,
      tone: heatTone(value, min, max, measure === 'score'),
    });
  }
  return { rows: tasks, columns, cells };
}

/** Where a row ran, for its route word as stored ("local", "gateway", "cloud", "anthropic…"). */
function routeWords(route: string): string {
  if (route === 'local') return 'a local slot';
  if (route === 'gateway' || route === 'cloud') return 'the Tarnquiver gateway';
  if (route.startsWith('anthropic')) return 'Anthropic';
  return `route ${route}`;
}

// How a custom evaluation's rule scores an answer.
const RULE_WORDS: Record<string, string> = {
  exact: 'passes on an exact match',
  contains: 'passes when the answer contains the expected text',
  regex: 'passes when the answer matches the pattern',
};

const count = (value: string, one: string, many: string) => (value === '1' ? `1 ${one}` : `${value} ${many}`);

/**
 * A stored row's notes ("error:gateway; status=error; policy_reason=fixed_route; error=…") said
 * in words: short facts for the chips, and the row's error, which runs to the end of the notes
 * (it may hold ";" of its own), as it came. The status is the table's own column and the fixed
 * route is every benchmark row's, so neither is said again, nor a count of no reasoning tokens;
 * a note this view does not know keeps its own label and value.
 */
export function noteWords(notes: string | null | undefined): { facts: string[]; error: string | null } {
  if (!notes) return { facts: [], error: null };
  let text = notes;
  let error: string | null = null;
  const at = text.startsWith('error=') ? 0 : text.indexOf('; error=');
  if (at >= 0) {
    error = text.slice(at === 0 ? 'error='.length : at + '; error='.length).trim();
    text = text.slice(0, at);
  }
  const facts: string[] = [];
  for (const part of text.split(';').map((p) => p.trim()).filter(Boolean)) {
    const sep = part.search(/[=:]/);
    const label = sep < 0 ? part : part.slice(0, sep).trim();
    const value = sep < 0 ? '' : part.slice(sep + 1).trim();
    switch (label) {
      case 'executed':
        facts.push(`ran on ${routeWords(value)}`);
        break;
      case 'error':
        facts.push(`failed on ${routeWords(value)}`);
        break;
      case 'cancelled':
        facts.push(`cancelled on ${routeWords(value)}`);
        break;
      case 'skipped':
        facts.push(`not run: ${readinessSentence(value)}`);
        break;
      case 'status':
      case 'route':
        break;
      case 'policy_reason':
        // Every benchmark row has its route fixed by the run; only another policy is news.
        if (value !== 'fixed_route') facts.push(`route policy: ${value.replace(/_/g, ' ')}`);
        break;
      case 'main_tool_calls':
        facts.push(count(value, 'tool call', 'tool calls'));
        break;
      case 'output_chars':
        facts.push(count(value, 'character of output', 'characters of output'));
        break;
      case 'reasoning_tokens':
        if (value !== '0') facts.push(count(value, 'reasoning token', 'reasoning tokens'));
        break;
      case 'custom-eval':
        facts.push(`evaluation ${value}`);
        break;
      case 'rule':
        facts.push(RULE_WORDS[value] ?? `scored by rule ${value}`);
        break;
      case 'score':
        facts.push(value === '1' ? 'passed (score 1 of 1)' : value === '0' ? 'did not pass (score 0 of 1)' : `scored ${value} of 1`);
        break;
      default:
        facts.push(value ? `${label} ${value}` : label);
    }
  }
  return { facts, error: error === '' ? null : error };
}
