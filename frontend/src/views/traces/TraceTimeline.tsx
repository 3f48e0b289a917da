// An opened trace as a timeline: its turns and tool calls in order, with their times and how
// long each took. The trace tool's field names are its own, so the reading is by the usual names
// and anything else falls back to the generic view; the raw answer stays one click away.
import { formatDuration, formatTime, Raw } from '../../ui';
import { DataView, isPlainObject, keyLabel } from '../../ui/exploreData';

type Row = Record<string, unknown>;

export interface TimelineStep {
  kind: string;
  name: string | null;
  text: string;
  at: string | null;
  durationMs: number | null;
}

export interface Timeline {
  steps: TimelineStep[];
  facts: [string, string][];
  turns: number;
  toolCalls: number;
  spanMs: number | null;
}

const LIST_KEYS = ['events', 'turns', 'messages', 'spans', 'steps', 'items', 'entries'];
const TIME_KEYS = ['timestamp', 'ts', 'time', 'at', 'created_at', 'started_at', 'start_time'];
const END_KEYS = ['ended_at', 'finished_at', 'end_time'];
const DURATION_KEYS = ['duration_ms', 'elapsed_ms', 'latency_ms'];
const TEXT_KEYS = ['content', 'text', 'message', 'output', 'result', 'input', 'arguments', 'prompt'];

const str = (value: unknown) => (typeof value === 'string' && value.trim() ? value : null);
const first = (row: Row, keys: string[]) => {
  for (const key of keys) if (row[key] !== undefined && row[key] !== null) return row[key];
  return undefined;
};
const isObjectList = (value: unknown): value is Row[] => Array.isArray(value) && value.length > 0 && value.every(isPlainObject);

function textOf(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) {
    // Content given as parts: their texts, in order.
    const texts = value.map((part) => (isPlainObject(part) ? (str(part.text) ?? '') : typeof part === 'string' ? part : ''));
    if (texts.some(Boolean)) return texts.filter(Boolean).join('\n');
  }
  return JSON.stringify(value);
}

function timeOf(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value)) return value > 1e12 ? value : value * 1000;
  if (typeof value === 'string') {
    const ms = Date.parse(value.replace(/(\.\d{3})\d+/, '$1'));
    return Number.isNaN(ms) ? null : ms;
  }
  return null;
}

function stepOf(row: Row): TimelineStep {
  const call = isPlainObject(row.tool_call) ? row.tool_call : isPlainObject(row.function) ? row.function : null;
  const kind = str(row.type) ?? str(row.kind) ?? str(row.role) ?? str(row.event) ?? (call ? 'tool_call' : 'event');
  const name = str(row.name) ?? str(row.tool) ?? str(row.tool_name) ?? (call ? str(call.name) : null);
  const atValue = first(row, TIME_KEYS);
  const start = timeOf(atValue);
  const end = timeOf(first(row, END_KEYS));
  const given = first(row, DURATION_KEYS);
  const durationMs = typeof given === 'number' ? given : start !== null && end !== null && end >= start ? end - start : null;
  return {
    kind,
    name,
    text: textOf(first(row, TEXT_KEYS) ?? (call ? call.arguments : undefined)),
    at: atValue === undefined ? null : typeof atValue === 'number' ? new Date(start ?? 0).toISOString() : String(atValue),
    durationMs,
  };
}

const isToolStep = (step: TimelineStep) => /tool/i.test(step.kind) || (step.name !== null && /call/i.test(step.kind));
const isTurn = (step: TimelineStep) => /^(user|assistant|turn|message)/i.test(step.kind);

/** The timeline inside a trace answer, or null when it holds no list of steps. */
export function traceTimeline(value: unknown): Timeline | null {
  const root = isPlainObject(value) && isPlainObject(value.trace) ? value.trace : value;
  let list: Row[] | null = null;
  if (isObjectList(root)) list = root;
  else if (isPlainObject(root)) {
    for (const key of LIST_KEYS) if (isObjectList(root[key])) list = root[key] as Row[];
    list ??= (Object.values(root).find(isObjectList) as Row[] | undefined) ?? null;
  }
  if (!list) return null;
  const steps = list.map(stepOf);
  const facts: [string, string][] = isPlainObject(root)
    ? Object.entries(root)
        .filter(([, v]) => v !== null && typeof v !== 'object')
        .map(([k, v]) => [keyLabel(k), typeof v === 'string' && /^\d{4}-\d{2}-\d{2}T/.test(v) ? formatTime(v) : String(v)])
    : [];
  const times = steps.map((step) => timeOf(step.at)).filter((t): t is number => t !== null);
  return {
    steps,
    facts,
    turns: steps.filter(isTurn).length,
    toolCalls: steps.filter(isToolStep).length,
    spanMs: times.length > 1 ? Math.max(...times) - Math.min(...times) : null,
  };
}

const CLIP = 280;

export function TraceTimeline({ value }: { value: unknown }) {
  const timeline = traceTimeline(value);
  if (!timeline) return <DataView value={value} label="Trace" empty="The trace is empty." />;
  const summary = [
    `${timeline.steps.length} ${timeline.steps.length === 1 ? 'step' : 'steps'}`,
    `${timeline.turns} ${timeline.turns === 1 ? 'turn' : 'turns'}`,
    `${timeline.toolCalls} ${timeline.toolCalls === 1 ? 'tool call' : 'tool calls'}`,
    timeline.spanMs !== null ? `over ${formatDuration(timeline.spanMs)}` : null,
  ].filter(Boolean);
  return (
    <div className="tq-trace" aria-label="Trace">
      {timeline.facts.length ? (
        <dl className="tq-facts">
          {timeline.facts.map(([term, text]) => (
            <div key={term} className="tq-facts__item">
              <dt>{term}</dt>
              <dd>{text}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      <p className="tq-muted tq-small">{summary.join(' · ')}</p>
      <ol className="tq-timeline" aria-label="Trace timeline">
        {timeline.steps.map((step, i) => (
          <li key={i} className={`tq-timeline__step${isToolStep(step) ? ' tq-timeline__step--tool' : ''}`}>
            <div className="tq-timeline__head">
              <span className="tq-badge">{step.name ? `${step.kind} · ${step.name}` : step.kind}</span>
              {step.at ? <span className="tq-muted tq-small">{formatTime(step.at)}</span> : null}
              {step.durationMs !== null ? <span className="tq-muted tq-small">{formatDuration(step.durationMs)}</span> : null}
            </div>
            {step.text.length > CLIP ? (
              <details className="tq-details">
                <summary>{`${step.text.slice(0, CLIP)}…`}</summary>
                <pre className="tq-output">{step.text}</pre>
              </details>
            ) : step.text ? (
              <p className="tq-small tq-timeline__text">{step.text}</p>
            ) : null}
          </li>
        ))}
      </ol>
      <Raw label="Trace: raw answer" value={value} />
    </div>
  );
}
