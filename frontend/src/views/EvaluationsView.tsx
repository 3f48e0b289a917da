import { useCallback, useEffect, useRef, useState } from 'react';
import { Channel } from '../bridge';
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
  Button,
  EmptyState,
  Facts,
  InlineForm,
  LoadState,
  Notice,
  PageHeader,
  Section,
  SelectField,
  TextField,
} from '../ui';
import { useCommand } from '../useCommand';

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
          Imported {result.imported} examples as {result.eval_id}
          {result.skipped_total > 0 ? `; ${result.skipped_total} rows skipped` : ''}.
        </Notice>
      ) : null}
      {result && result.skipped.length > 0 ? (
        <ul className="tq-muted">
          {result.skipped.map((row) => (
            <li key={`${row.line}-${row.reason}`}>
              line {row.line}: {row.reason}
            </li>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

function RunLog({ events, run }: { events: FusionEvalEvent[]; run: CustomEvalRun | null }) {
  const finished = events.filter((e): e is Extract<FusionEvalEvent, { type: 'RowFinished' }> => e.type === 'RowFinished');
  return (
    <Section title="Last run">
      {run ? (
        <Facts
          items={[
            ['Run', run.run_id],
            ['Model', run.model],
            ['Rows', `${run.ok_rows} ok, ${run.error_rows} failed`],
            ['Average score', score(run.avg_score)],
          ]}
        />
      ) : null}
      <div className="tq-table-wrap">
        <table className="tq-table" aria-label="Run rows">
          <thead>
            <tr>
              <th>Task</th>
              <th>Status</th>
              <th>Score</th>
              <th>Answer</th>
            </tr>
          </thead>
          <tbody>
            {finished.map((row) => (
              <tr key={row.task_id}>
                <td>{row.task_id}</td>
                <td>{row.status}</td>
                <td className="tq-num">{score(row.score)}</td>
                <td>{row.output}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </Section>
  );
}

function CustomEvals() {
  const [evals, setEvals] = useState<CustomEvalRow[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [events, setEvents] = useState<FusionEvalEvent[]>([]);
  const [lastRun, setLastRun] = useState<CustomEvalRun | null>(null);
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
    return () => channel.current?.close();
  }, [refresh]);

  const start = async (evalId: string) => {
    channel.current?.close();
    setEvents([]);
    setLastRun(null);
    const onEvent = new Channel<FusionEvalEvent>((event) => setEvents((list) => [...list, event]));
    channel.current = onEvent;
    const done = await run(() => runCustomEvalLive({ eval_id: evalId }, onEvent));
    if (done.ok) setLastRun(done.value);
  };
  const remove = async (evalId: string) => {
    await run(() => deleteCustomEval(evalId));
    refresh();
  };

  return (
    <>
      <ImportForm onImported={refresh} />
      <Section title="Evaluations" description="Each run plays every example on the first warm slot.">
        {error ? <Notice tone="error">{error}</Notice> : null}
        {evals === null ? (
          <LoadState error={loadError} what="Custom evaluations" />
        ) : evals.length === 0 ? (
          <EmptyState title="No evaluations yet">Import a file to add one.</EmptyState>
        ) : (
          <div className="tq-table-wrap">
            <table className="tq-table" aria-label="Custom evaluations">
              <thead>
                <tr>
                  <th>Name</th>
                  <th>Scoring</th>
                  <th>Examples</th>
                  <th>Created</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {evals.map((row) => (
                  <tr key={row.eval_id}>
                    <td>
                      {row.name} <span className="tq-muted">{row.eval_id}</span>
                    </td>
                    <td>{row.scoring_rule}</td>
                    <td className="tq-num">{row.example_count}</td>
                    <td>{row.created_at}</td>
                    <td>
                      <Button tone="primary" disabled={busy} onClick={() => void start(row.eval_id)}>
                        Run
                      </Button>{' '}
                      <Button tone="danger" disabled={busy} onClick={() => void remove(row.eval_id)}>
                        Delete
                      </Button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Section>
      {events.length > 0 || lastRun ? <RunLog events={events} run={lastRun} /> : null}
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
      <div className="tq-table-wrap">
        <table className="tq-table" aria-label="Candidates">
          <thead>
            <tr>
              <th>#</th>
              <th>Parents</th>
              <th>Generation</th>
              <th>Score</th>
              {view.val_ids.map((id) => (
                <th key={id}>{id}</th>
              ))}
              <th />
            </tr>
          </thead>
          <tbody>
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
          </tbody>
        </table>
      </div>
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
      <PageHeader title="Evaluations">Your own test sets, run on a warm local model.</PageHeader>
      <CustomEvals />
      <PromptOptimisation />
    </div>
  );
}
