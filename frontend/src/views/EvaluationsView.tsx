import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel } from '../bridge';
import { getResidency, type SlotView } from '../commands';
import {
  deleteCustomEval,
  gepaDemoRun,
  gepaLoadRun,
  importCustomEval,
  listCustomEvals,
  runCustomEvalLive,
  type CustomEvalImportResult,
  type CustomEvalRow,
  type CustomEvalRun,
  type FusionEvalEvent,
  type GepaRunView,
  type ScoringRule,
} from '../evalCommands';
import {
  Badge,
  Bar,
  Button,
  DataTable,
  EmptyState,
  Facts,
  formatDuration,
  formatTime,
  InlineForm,
  LoadState,
  Notice,
  RunRefusal,
  PageHeader,
  plural,
  Section,
  SelectField,
  TextField,
} from '../ui';
import { hrefFor } from '../navigation';
import { useCommand } from '../useCommand';
import { OraclePanel } from './evaluations/OraclePanel';
import { PromptRunCharts } from './evaluations/PromptRunCharts';
import { SupervisionPanel } from './evaluations/SupervisionPanel';
import { ToolProofPanel } from './evaluations/ToolProofPanel';

const RULES: { value: ScoringRule; text: string }[] = [
  { value: 'exact', text: 'Exact' },
  { value: 'contains', text: 'Contains' },
  { value: 'regex', text: 'Pattern' },
];

const score = (value: number | null | undefined) => (value === null || value === undefined ? '—' : value.toFixed(3));

// FileReader rather than File.text(): every web view the window may run in has it.
function readText(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error(`could not read ${file.name}`));
    reader.readAsText(file);
  });
}

function ImportForm({ onImported }: { onImported: () => void }) {
  const [name, setName] = useState('');
  const [rule, setRule] = useState<ScoringRule>('exact');
  const [file, setFile] = useState<File | null>(null);
  const [result, setResult] = useState<CustomEvalImportResult | null>(null);
  const { busy, error, run } = useCommand();

  const submit = async () => {
    if (!file) return;
    const format = /\.jsonl$/i.test(file.name) ? 'jsonl' : 'csv';
    const done = await run(async () =>
      importCustomEval({ name, scoring_rule: rule, format, content: await readText(file), source_file: file.name }),
    );
    if (done.ok) {
      setResult(done.value);
      onImported();
    }
  };

  return (
    <Section title="Import" description="A CSV or JSON-lines file of prompts and expected answers.">
      <InlineForm onSubmit={() => void submit()}>
        <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} />
        <SelectField
          label="Scoring"
          value={rule}
          options={RULES}
          onChange={(e) => setRule(e.target.value as ScoringRule)}
        />
        <TextField
          label="File"
          type="file"
          accept=".csv,.jsonl"
          onChange={(e) => setFile(e.target.files?.[0] ?? null)}
        />
        <Button type="submit" tone="primary" disabled={busy || !file}>
          Import
        </Button>
      </InlineForm>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {result ? (
        <Notice tone="success">
          Imported {plural(result.imported, 'example')} as {result.eval_id}
          {result.skipped_total > 0 ? `; ${plural(result.skipped_total, 'row')} skipped` : ''}.
        </Notice>
      ) : null}
      {result && result.skipped.length > 0 ? (
        <div className="tq-table-wrap">
          <table className="tq-table" aria-label="Skipped rows">
            <thead>
              <tr>
                <th>Line</th>
                <th>Reason</th>
              </tr>
            </thead>
            <tbody>
              {result.skipped.map((row) => (
                <tr key={`${row.line}-${row.reason}`}>
                  <td className="tq-num">{row.line}</td>
                  <td>{row.reason}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {result.skipped_total > result.skipped.length ? (
            <p className="tq-muted tq-small">
              The first {result.skipped.length} of {result.skipped_total} skipped rows.
            </p>
          ) : null}
        </div>
      ) : null}
    </Section>
  );
}

interface LiveRow {
  task_id: string;
  status: string;
  score: number | null;
  elapsed_ms: number | null;
  output: string | null;
}

/** The status of a row that started but had not finished when its run ended. */
export const UNFINISHED = 'not run: the run ended before this row finished';

/**
 * The table's rows from the run's records: a row appears when it starts and fills when it ends.
 * Once the run has `ended`, no row is left running.
 */
export function liveRows(events: FusionEvalEvent[], ended = false): LiveRow[] {
  const rows = new Map<string, LiveRow>();
  for (const event of events) {
    if (event.type === 'RowStarted' && 'task_id' in event) {
      rows.set(event.task_id, { task_id: event.task_id, status: 'running', score: null, elapsed_ms: null, output: null });
    } else if (event.type === 'RowFinished' && 'task_id' in event) {
      const e = event as Extract<FusionEvalEvent, { type: 'RowFinished' }>;
      rows.set(e.task_id, { task_id: e.task_id, status: e.status, score: e.score, elapsed_ms: e.elapsed_ms ?? null, output: e.output });
    }
  }
  const list = [...rows.values()];
  return ended ? list.map((row) => (row.status === 'running' ? { ...row, status: UNFINISHED } : row)) : list;
}

/** Rows that earned the full score: what "passed" means for an evaluation. */
export function passedRows(run: CustomEvalRun): number {
  return run.results.filter((row) => row.status === 'ok' && row.score >= 1).length;
}

function RunLog({
  events,
  run,
  live,
}: {
  events: FusionEvalEvent[];
  run: CustomEvalRun | null;
  live: boolean;
}) {
  const rows = liveRows(events, !live);
  const started = events.find((e): e is Extract<FusionEvalEvent, { type: 'RunStarted' }> => e.type === 'RunStarted');
  const finished = rows.filter((row) => row.status !== 'running' && row.status !== UNFINISHED).length;
  return (
    <Section title={live ? 'Running' : 'Last run'}>
      {started ? (
        <Bar label="Run progress" value={finished} max={started.rows} text={`${finished} of ${plural(started.rows, 'row')}`} />
      ) : null}
      {run ? (
        <Facts
          items={[
            ['Run', run.run_id],
            ['Model', run.model],
            ['Passed', `${passedRows(run)} of ${plural(run.rows, 'row')} (full score)`],
            ['Errors', run.error_rows === 0 ? 'none' : plural(run.error_rows, 'row')],
            ['Average score', score(run.avg_score)],
          ]}
        />
      ) : null}
      <DataTable label="Run rows" head={['Task', 'Status', 'Score', 'Time', 'Answer']}>
        {rows.map((row) => (
          <tr key={row.task_id}>
            <td>{row.task_id}</td>
            <td>{row.status}</td>
            <td className="tq-num">{score(row.score)}</td>
            <td className="tq-num">{formatDuration(row.elapsed_ms)}</td>
            <td>
              {row.output ? (
                <details className="tq-details">
                  <summary>Show</summary>
                  <pre className="tq-output">{row.output}</pre>
                </details>
              ) : (
                '—'
              )}
            </td>
          </tr>
        ))}
      </DataTable>
    </Section>
  );
}

function CustomEvals() {
  const [evals, setEvals] = useState<CustomEvalRow[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [events, setEvents] = useState<FusionEvalEvent[]>([]);
  const [lastRun, setLastRun] = useState<CustomEvalRun | null>(null);
  const [slots, setSlots] = useState<SlotView[]>([]);
  const [slotsRead, setSlotsRead] = useState(false);
  const [slotId, setSlotId] = useState('');
  const [live, setLive] = useState(false);
  const [confirming, setConfirming] = useState<string | null>(null);
  const channel = useRef<Channel<FusionEvalEvent> | null>(null);
  const { busy, error, run } = useCommand();

  const refresh = useCallback(() => {
    listCustomEvals().then(
      (rows) => {
        setEvals(rows);
        setLoadError(null);
      },
      (e: unknown) => setLoadError(String(e instanceof Error ? e.message : e)),
    );
  }, []);
  useEffect(() => {
    refresh();
    // Only a slot list that was read can say that nothing is warm.
    getResidency().then(
      (snapshot) => {
        setSlots(snapshot.slots.filter((slot) => slot.state === 'running'));
        setSlotsRead(true);
      },
      () => setSlots([]),
    );
    return () => channel.current?.close();
  }, [refresh]);

  const start = async (evalId: string) => {
    channel.current?.close();
    setEvents([]);
    setLastRun(null);
    const onEvent = new Channel<FusionEvalEvent>((event) => setEvents((list) => [...list, event]));
    channel.current = onEvent;
    setLive(true);
    const request = slotId === '' ? { eval_id: evalId } : { eval_id: evalId, slot_id: Number(slotId) };
    const done = await run(() => runCustomEvalLive(request, onEvent));
    setLive(false);
    if (done.ok) setLastRun(done.value);
  };
  const remove = async (evalId: string) => {
    setConfirming(null);
    await run(() => deleteCustomEval(evalId));
    refresh();
  };

  return (
    <>
      <ImportForm onImported={refresh} />
      <Section
        title="Evaluations"
        description="Each run plays every example on a warm local slot."
        actions={
          <SelectField
            label="Slot"
            value={slotId}
            options={[
              { value: '', text: 'First warm slot' },
              ...slots.map((slot) => ({ value: String(slot.id), text: `Slot ${slot.id}: ${slot.model_id ?? 'no model'}` })),
            ]}
            onChange={(e) => setSlotId(e.target.value)}
          />
        }
      >
        {error ? <RunRefusal error={error} /> : null}
        {slotsRead && slots.length === 0 ? (
          <Notice tone="info">
            No local slot is warm, so an evaluation cannot run yet: <a href={hrefFor('residency')}>warm a model under Slots</a>.
          </Notice>
        ) : null}
        {evals === null ? (
          <LoadState error={loadError} what="Custom evaluations" />
        ) : evals.length === 0 ? (
          <EmptyState title="No evaluations yet">Import a file to add one.</EmptyState>
        ) : (
          <DataTable label="Custom evaluations" head={['Name', 'Scoring', 'Examples', 'Created', '']}>
            {evals.map((row) => (
              <tr key={row.eval_id}>
                <td>
                  {row.name} <span className="tq-muted">{row.eval_id}</span>
                </td>
                <td>{row.scoring_rule}</td>
                <td className="tq-num">{row.example_count}</td>
                <td>{formatTime(row.created_at)}</td>
                <td>
                  <Button
                    tone="primary"
                    disabled={busy || (slotsRead && slots.length === 0)}
                    title={slotsRead && slots.length === 0 ? 'No local slot is warm' : undefined}
                    onClick={() => void start(row.eval_id)}
                  >
                    Run
                  </Button>{' '}
                  {confirming === row.eval_id ? (
                    <>
                      <Button tone="danger" disabled={busy} onClick={() => void remove(row.eval_id)}>
                        Delete {row.name}
                      </Button>{' '}
                      <Button tone="quiet" onClick={() => setConfirming(null)}>
                        Keep
                      </Button>
                    </>
                  ) : (
                    <Button tone="danger" disabled={busy} onClick={() => setConfirming(row.eval_id)}>
                      Delete
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </DataTable>
        )}
      </Section>
      {events.length > 0 || lastRun || live ? (
        <RunLog events={events} run={lastRun} live={live} />
      ) : null}
    </>
  );
}

function GepaRun({ view }: { view: GepaRunView }) {
  return (
    <>
      <Facts
        items={[
          ['Source', view.is_demo ? <Badge>demo</Badge> : view.source],
          ['Best candidate', view.best_idx],
          ['Dominators', view.dominators.join(', ') || '—'],
          ['Metric calls', view.total_metric_calls ?? '—'],
          ['Seed', view.seed ?? '—'],
        ]}
      />
      <PromptRunCharts view={view} />
      <DataTable label="Candidates" head={['#', 'Parents', 'Generation', 'Score', ...view.val_ids, '']}>
        {view.candidates.map((c) => (
          <tr key={c.idx}>
            <td className="tq-num">{c.idx}</td>
            <td>{c.parents.join(', ') || '—'}</td>
            <td className="tq-num">{c.generation}</td>
            <td className="tq-num">{score(c.val_score)}</td>
            {c.subscores.map((s, k) => (
              <td key={view.val_ids[k]} className="tq-num">
                {score(s)}
              </td>
            ))}
            <td>
              {c.is_best ? <Badge>best</Badge> : null} {c.is_dominator ? <Badge>dominator</Badge> : null}
            </td>
          </tr>
        ))}
      </DataTable>
    </>
  );
}

function PromptOptimisation() {
  const [path, setPath] = useState('');
  const [view, setView] = useState<GepaRunView | null>(null);
  const { busy, error, run } = useCommand();
  const show = async (call: () => Promise<GepaRunView>) => {
    const done = await run(call);
    if (done.ok) setView(done.value);
  };
  return (
    <Section
      title="Prompt-optimisation runs"
      description="Open an exported result file or a run directory that holds one."
      actions={
        <Button disabled={busy} onClick={() => void show(gepaDemoRun)}>
          Show demonstration
        </Button>
      }
    >
      <InlineForm onSubmit={() => void show(() => gepaLoadRun(path))}>
        <TextField label="Path" value={path} onChange={(e) => setPath(e.target.value)} />
        <Button type="submit" disabled={busy || !path}>
          Open
        </Button>
      </InlineForm>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {view ? <GepaRun view={view} /> : null}
    </Section>
  );
}

export function EvaluationsView() {
  return (
    <div className="tq-view">
      <PageHeader title="Evaluations">Your own test sets, supervision review, oracle tasks and tool proofs.</PageHeader>
      <CustomEvals />
      <PromptOptimisation />
      <SupervisionPanel />
      <OraclePanel />
      <ToolProofPanel />
    </div>
  );
}
