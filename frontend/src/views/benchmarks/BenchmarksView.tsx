import { useMemo, useRef, useState, type ReactNode } from 'react';
import { Channel } from '../../bridge';
import {
  exportAutomationbenchHandoff,
  exportFusionBenchmarkComparison,
  fusionBenchmarkMatrix,
  fusionBenchmarkResults,
  fusionBenchmarkRunSummary,
  fusionBenchmarkSummary,
  runFusionBenchmarkMatrixLive,
  type BenchmarkCatalogue,
  type BenchmarkEvent,
  type BenchmarkRow,
  type MatrixRequest,
  type RouteSummary,
  type RunSummaries,
} from '../../benchmarksCommands';
import {
  Bar,
  Button,
  codesInWords,
  DataTable,
  EmptyState,
  Facts,
  formatDuration,
  formatNumber,
  formatTime,
  plural,
  type Loaded,
  LoadState,
  Notice,
  PageHeader,
  RunRefusal,
  Section,
  SelectField,
  Switch,
  TextField,
  useLoad,
} from '../../ui';
import { BarChart, HeatMap } from '../../ui/charts';
import { Check, CheckList } from '../../ui/benchmarksCheckList';
import { useEscape, useFocusReturn } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';
import {
  applyEvent,
  cellKey,
  emptyMatrix,
  liveCell,
  MEASURES,
  noteWords,
  NOT_RUN,
  readinessAdvice,
  readinessSentence,
  settle,
  storedGrid,
  type LiveMatrix,
  type Measure,
} from './matrix';

export function BenchmarksView() {
  const [catalogue] = useLoad(fusionBenchmarkMatrix);
  const [results, reloadResults] = useLoad(() => fusionBenchmarkResults(500));
  const [summary, reloadSummary] = useLoad(() => fusionBenchmarkSummary());
  const [runs, reloadRuns] = useLoad(() => fusionBenchmarkRunSummary());
  const [live, setLive] = useState<LiveMatrix>(emptyMatrix);

  const reloadStored = () => {
    reloadResults();
    reloadSummary();
    reloadRuns();
  };

  // One name per mode: the catalogue's label wherever a stored row names the mode by its id.
  const modeName = (id: string | null | undefined) =>
    id ? (catalogue.value?.modes.find((m) => m.id === id)?.label ?? id) : '—';

  return (
    <div className="tq-view">
      <PageHeader title="Benchmarks">
        Put the catalogue&apos;s routing tasks to each candidate and compare what the stored rows show.
      </PageHeader>
      {catalogue.value ? (
        <RunForm catalogue={catalogue.value} live={live} setLive={setLive} onFinished={reloadStored} />
      ) : (
        <Section title="Run">
          <LoadState error={catalogue.error} what="The benchmark catalogue" />
        </Section>
      )}
      <StoredRows results={results} liveRunId={live.runId} modeName={modeName} />
      <RouteSummaryPanel summary={summary} modeName={modeName} />
      <RunSummaryPanel runs={runs} modeName={modeName} />
      <Exports candidates={catalogue.value?.candidates.map((c) => c.id) ?? []} />
    </div>
  );
}

function RunForm({
  catalogue,
  live,
  setLive,
  onFinished,
}: {
  catalogue: BenchmarkCatalogue;
  live: LiveMatrix;
  setLive: (update: (state: LiveMatrix) => LiveMatrix) => void;
  onFinished: () => void;
}) {
  const [suiteId, setSuiteId] = useState(catalogue.suites[0]?.id ?? '');
  const suite = catalogue.suites.find((s) => s.id === suiteId);
  const suiteTasks = (id: string) => {
    const found = catalogue.suites.find((s) => s.id === id);
    return found && found.task_ids.length > 0 ? found.task_ids : catalogue.tasks.map((t) => t.id);
  };
  const [candidates, setCandidates] = useState(catalogue.candidates.map((c) => c.id));
  const [modes, setModes] = useState(suite?.modes ?? catalogue.modes.map((m) => m.id));
  const [tasks, setTasks] = useState(suiteTasks(suiteId));
  const [dryRun, setDryRun] = useState(true);
  const [recordSkips, setRecordSkips] = useState(false);
  const [runId, setRunId] = useState('');
  const command = useCommand();

  const chooseSuite = (id: string) => {
    setSuiteId(id);
    setTasks(suiteTasks(id));
    setModes(catalogue.suites.find((s) => s.id === id)?.modes ?? []);
  };

  const run = async () => {
    const request: MatrixRequest = { suite: suiteId, candidates, modes, task_ids: tasks, dry_run: dryRun, record_skips: recordSkips };
    if (runId !== '') request.run_id = runId;
    setLive(() => emptyMatrix);
    const onEvent = new Channel<BenchmarkEvent>((event) => setLive((state) => applyEvent(state, event)));
    const result = await command.run(() => runFusionBenchmarkMatrixLive(request, onEvent));
    onEvent.close();
    // Whatever the answer, the run is over: no cell stays running, and rows that were not ready
    // take their plan's reason.
    setLive((state) => settle(state, result.ok ? result.value : null));
    // A failed run keeps the rows it stored, so the stored views are read again either way.
    onFinished();
  };

  const taskOptions = catalogue.tasks.map((t) => ({ value: t.id, text: t.id }));
  return (
    <>
      <Section title="Catalogue" description={catalogue.schema_version}>
        <Facts
          items={[
            ['Suites', catalogue.suites.map((s) => s.label).join(', ')],
            ['Candidates', catalogue.candidates.map((c) => `${c.label} (${c.route}, ${c.model_hint})`).join(', ')],
            ['Modes', catalogue.modes.map((m) => m.label).join(', ')],
            ['Tasks', String(catalogue.tasks.length)],
          ]}
        />
      </Section>
      <Section title="Run" description={suite?.description}>
        <SelectField
          label="Suite"
          value={suiteId}
          options={catalogue.suites.map((s) => ({ value: s.id, text: s.label }))}
          onChange={(e) => chooseSuite(e.target.value)}
        />
        <CheckList
          label="Candidates"
          options={catalogue.candidates.map((c) => ({ value: c.id, text: c.label }))}
          selected={candidates}
          onChange={setCandidates}
        />
        <CheckList label="Modes" options={catalogue.modes.map((m) => ({ value: m.id, text: m.label }))} selected={modes} onChange={setModes} />
        <CheckList label="Tasks" options={taskOptions} selected={tasks} onChange={setTasks} />
        <div className="tq-row">
          <Switch label="Dry run (plan only, nothing executed)" checked={dryRun} onChange={setDryRun} />
          <Switch label="Record skipped rows" checked={recordSkips} onChange={setRecordSkips} />
        </div>
        <TextField label="Run id (optional)" value={runId} onChange={(e) => setRunId(e.target.value)} />
        <Button tone="primary" disabled={command.busy} onClick={run}>
          {dryRun ? 'Plan matrix' : 'Run matrix'}
        </Button>
        {/* A failure the live panel already shows is not said twice. */}
        {command.error && !(live.runId && live.error === command.error) ? <RunRefusal error={command.error} /> : null}
      </Section>
      {live.runId ? <LivePanel live={live} /> : null}
    </>
  );
}

/** How many rows ran, or were planned in a dry run, of those the run had. */
function finishedText(live: LiveMatrix): string {
  const cells = Object.values(live.cells);
  const planned = cells.filter((cell) => cell.status === 'planned').length;
  const rows = live.done?.rows ?? live.planned;
  if (planned > 0 && planned === live.finished) return `${planned} of ${plural(rows, 'row')} planned (dry run)`;
  return `${live.finished - planned} of ${plural(rows, 'row')} ran`;
}

/** "2 of 6 rows" while running; once over, how many ran and how many did not. */
function progressText(live: LiveMatrix): string {
  const notRun = Object.values(live.cells).filter((cell) => cell.status === NOT_RUN).length;
  if (live.error && !live.done) return `${live.finished} of ${plural(live.planned, 'row')} ran before the run failed`;
  if (!live.done || notRun === 0) return `${live.finished} of ${plural(live.planned, 'row')}`;
  return `${live.finished} of ${plural(live.planned, 'row')} ran; ${notRun} did not run`;
}

function LivePanel({ live }: { live: LiveMatrix }) {
  return (
    <Section title={`Run ${live.runId}`} description={`Suite ${live.suite}`}>
      <Bar
        label="Rows finished"
        value={live.finished}
        max={live.planned}
        text={progressText(live)}
      />
      {live.current ? (
        <p className="tq-muted">
          {live.current.candidate} · {live.current.task_id}: {live.current.prompt}
        </p>
      ) : null}
      {live.tasks.length > 0 ? (
        <HeatMap
          caption="Live matrix: tasks by candidate"
          legend={live.done || live.error ? 'green ok, red error, grey skipped or not run' : 'green ok, red error, grey skipped or not run, amber running'}
          rows={live.tasks}
          columns={live.candidates}
          cell={(task, candidate) => liveCell(live.cells[cellKey(candidate, task)])}
        />
      ) : null}
      <NotRun live={live} />
      {live.error ? <Notice tone="error">{live.error}</Notice> : null}
      {live.done ? <EndBanner live={live} done={live.done} /> : null}
    </Section>
  );
}

/** The end of a run that finished: green only when no row that ran failed. */
function EndBanner({ live, done }: { live: LiveMatrix; done: NonNullable<LiveMatrix['done']> }) {
  const rest = `${plural(done.recorded_skips, 'skipped row')} recorded, average score ${formatNumber(done.avg_score, 3)}`;
  if (live.failed === 0) return <Notice tone="success">{`Finished: ${finishedText(live)}, ${rest}`}</Notice>;
  return <Notice tone="error">{`Finished with failures: ${finishedText(live)}, ${plural(live.failed, 'row')} failed, ${rest}`}</Notice>;
}

/** The rows that did not run, grouped by reason, with what would make them run. */
function NotRun({ live }: { live: LiveMatrix }) {
  const byReason = new Map<string, string[]>();
  for (const candidate of live.candidates) {
    for (const task of live.tasks) {
      const cell = live.cells[cellKey(candidate, task)];
      if (cell?.status !== NOT_RUN) continue;
      const list = byReason.get(cell.reason) ?? [];
      list.push(`${candidate} · ${task}`);
      byReason.set(cell.reason, list);
    }
  }
  if (byReason.size === 0) return null;
  return (
    <ul className="tq-list" aria-label="Rows that did not run">
      {[...byReason].map(([reason, rows]) => (
        <li key={reason} className="tq-list__row">
          <div className="tq-list__main">
            <p className="tq-list__title" title={reason}>
              {rows.length === 1 ? '1 row did not run' : `${rows.length} rows did not run`}: {readinessSentence(reason)}
            </p>
            {readinessAdvice(reason) ? <p className="tq-small">{readinessAdvice(reason)}</p> : null}
            <p className="tq-muted tq-small">{rows.join(', ')}</p>
          </div>
        </li>
      ))}
    </ul>
  );
}

const LEGENDS: Record<Measure, string> = {
  latency: 'green fastest, red slowest',
  tokens: 'green fewest tokens, red most',
  score: 'green highest score, red lowest',
  status: 'green ok, red error, grey skipped',
};

type ModeName = (id: string | null | undefined) => string;

function StoredRows({ results, liveRunId, modeName }: { results: Loaded<BenchmarkRow[]>; liveRunId: string | null; modeName: ModeName }) {
  const [measure, setMeasure] = useState<Measure>('latency');
  const [onlyLive, setOnlyLive] = useState(true);
  const rows = results.value;
  const scored = rows?.some((row) => row.score !== null) ?? false;
  const measures = MEASURES.filter((m) => m.value !== 'score' || scored);
  const chosen = measures.some((m) => m.value === measure) ? measure : 'latency';
  const grid = useMemo(
    () => (rows ? storedGrid(rows, chosen, liveRunId !== null && onlyLive ? liveRunId : null) : null),
    [rows, chosen, liveRunId, onlyLive],
  );
  if (!rows) {
    return (
      <Section title="Results">
        <LoadState error={results.error} what="Benchmark results" />
      </Section>
    );
  }
  return (
    <Section title="Results" description="The newest stored rows, as a heat map and as a table.">
      {results.error ? <Notice tone="error">{results.error}</Notice> : null}
      {rows.length === 0 ? (
        <EmptyState title="No benchmark rows yet">Run a matrix above; a dry run records skipped rows only on request.</EmptyState>
      ) : (
        <>
          <div className="tq-row">
            <SelectField label="Colour by" value={chosen} options={measures} onChange={(e) => setMeasure(e.target.value as Measure)} />
            {liveRunId ? <Check label={`Only run ${liveRunId}`} checked={onlyLive} onChange={setOnlyLive} /> : null}
          </div>
          {grid && grid.rows.length > 0 ? (
            <HeatMap
              caption={`Stored rows by ${chosen}`}
              legend={LEGENDS[chosen]}
              rows={grid.rows}
              columns={grid.columns}
              cell={(task, column) => grid.cells.get(cellKey(column, task)) ?? null}
            />
          ) : (
            <p className="tq-muted">No stored rows for this run.</p>
          )}
          <ResultsTable rows={rows.slice(0, 50)} modeName={modeName} />
        </>
      )}
    </Section>
  );
}

/** A row's notes in words: short facts as chips, and its error as the sentence it came as. */
function Notes({ notes }: { notes: string | null }) {
  const { facts, error } = noteWords(notes);
  if (facts.length === 0 && error === null) return <>—</>;
  return (
    <>
      {facts.length > 0 ? (
        <span className="tq-notes" title={notes ?? undefined}>
          {facts.map((fact, i) => (
            <span key={i} className="tq-badge">
              {fact}
            </span>
          ))}
        </span>
      ) : null}
      {error !== null ? <p className="tq-table__error">{codesInWords(error)}</p> : null}
    </>
  );
}

function ResultsTable({ rows, modeName }: { rows: BenchmarkRow[]; modeName: ModeName }) {
  // The measures come first, so they stay in sight on a narrow card; a row's notes (its error
  // among them) go under its task, inside the card, and the long ids come last.
  return (
    <DataTable
      label="Benchmark results"
      head={['Task', 'Status', 'Score', 'Latency', 'Tokens', 'Mode', 'When', 'Run', 'Model']}
    >
      {rows.map((row) => (
        <tr key={row.id}>
          <td>
            {row.task_id}
            {row.notes ? (
              <div className="tq-small tq-table__note">
                <Notes notes={row.notes} />
              </div>
            ) : null}
          </td>
          <td>{row.status}</td>
          <td>{formatNumber(row.score, 3)}</td>
          <td>{row.elapsed_ms === null ? '—' : formatDuration(row.elapsed_ms)}</td>
          <td>
            {row.prompt_tokens === null || row.completion_tokens === null ? '—' : row.prompt_tokens + row.completion_tokens}
          </td>
          <td className="tq-table__wrap">{modeName(row.mode)}</td>
          <td className="tq-table__wrap">{formatTime(row.run_at)}</td>
          <td className="tq-table__id">{row.run_id}</td>
          <td className="tq-table__id">{row.model}</td>
        </tr>
      ))}
    </DataTable>
  );
}

function RouteSummaryPanel({ summary, modeName }: { summary: Loaded<RouteSummary>; modeName: ModeName }) {
  const value = summary.value;
  if (!value) {
    return (
      <Section title="Route summary">
        <LoadState error={summary.error} what="The route summary" />
      </Section>
    );
  }
  // Groups are route, mode and model: all three name a bar, so no two bars read alike.
  const label = (g: RouteSummary['groups'][number]) => `${g.route} · ${modeName(g.mode)} · ${g.model}`;
  return (
    <Section title="Route summary" description={`${plural(value.rows, 'row')}, ${value.executed} executed, ${value.skipped} skipped`}>
      {value.groups.length === 0 ? (
        <EmptyState title="Nothing to summarise yet" />
      ) : (
        <>
          <BarChart
            caption="Speed index (tokens per second)"
            items={value.groups.map((g) => ({
              label: label(g),
              value: g.speed_index,
              text: g.speed_index === null ? 'no speed index' : `${formatNumber(g.speed_index, 1)} tokens/s`,
            }))}
          />
          <BarChart
            caption="Average latency (ms)"
            items={value.groups.map((g) => ({
              label: label(g),
              value: g.avg_elapsed_ms,
              text: g.avg_elapsed_ms === null ? 'no latency' : `${formatNumber(g.avg_elapsed_ms, 0)} ms`,
            }))}
          />
        </>
      )}
    </Section>
  );
}

function RunSummaryPanel({ runs, modeName }: { runs: Loaded<RunSummaries>; modeName: ModeName }) {
  const value = runs.value;
  if (!value) {
    return (
      <Section title="Runs">
        <LoadState error={runs.error} what="Run summaries" />
      </Section>
    );
  }
  return (
    <Section title="Runs" description="One entry per stored run id; each candidate of a matrix run is its own run.">
      {value.runs.length === 0 ? (
        <EmptyState title="No runs recorded yet" />
      ) : (
        <DataTable label="Run summaries" head={['Run', 'Rows', 'OK', 'Errors', 'Skipped', 'Average score', 'Best mode']}>
          {value.runs.map((run) => (
            <tr key={run.run_id}>
              <td className="tq-table__id">{run.run_id}</td>
              <td>{run.rows}</td>
              <td>{run.ok_rows}</td>
              <td>{run.error_rows}</td>
              <td>{run.skipped_rows}</td>
              <td>{formatNumber(run.avg_score, 3)}</td>
              <td>{modeName(run.best_mode)}</td>
            </tr>
          ))}
        </DataTable>
      )}
    </Section>
  );
}

/** The comparison export's questions: Escape closes them and the focus goes back to the opener. */
function ComparisonAsk({ onClose, closable, children }: { onClose: () => void; closable: boolean; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useFocusReturn(box);
  useEscape(onClose, closable);
  return (
    <div ref={box} role="dialog" aria-label="Export comparison packet" className="tq-section">
      {children}
    </div>
  );
}

const optionalText = (text: string) => (text.trim() === '' ? undefined : text);

// A typed number goes as a number; anything else goes as typed, so the back end refuses it with
// its own message instead of the front end quietly dropping it.
const numberOrText = (text: string): number | undefined =>
  text.trim() === '' ? undefined : Number.isFinite(Number(text)) ? Number(text) : (text as unknown as number);

function Exports({ candidates }: { candidates: string[] }) {
  const [asking, setAsking] = useState(false);
  const [limit, setLimit] = useState('');
  const [comparisonPath, setComparisonPath] = useState('');
  const [written, setWritten] = useState<string | null>(null);
  const comparison = useCommand();

  const [handoffRun, setHandoffRun] = useState('');
  const [handoffCandidates, setHandoffCandidates] = useState<string[] | null>(null);
  const [domains, setDomains] = useState('simple');
  const [examples, setExamples] = useState('5');
  const [handoffPath, setHandoffPath] = useState('');
  const [handoffWritten, setHandoffWritten] = useState<string | null>(null);
  const handoff = useCommand();
  const chosen = handoffCandidates ?? candidates;

  const writeComparison = async () => {
    setWritten(null);
    const request = { limit: numberOrText(limit), output_path: optionalText(comparisonPath) };
    const result = await comparison.run(() => exportFusionBenchmarkComparison(request));
    if (result.ok) {
      setWritten(result.value.path);
      setAsking(false);
    }
  };

  const writeHandoff = async () => {
    setHandoffWritten(null);
    const result = await handoff.run(() =>
      exportAutomationbenchHandoff({
        run_id: optionalText(handoffRun),
        candidates: chosen,
        domains: domains.split(',').map((d) => d.trim()).filter((d) => d !== ''),
        num_examples: numberOrText(examples),
        output_path: optionalText(handoffPath),
      }),
    );
    if (result.ok) setHandoffWritten(result.value.path);
  };

  return (
    <Section title="Exports">
      <h3>Comparison packet</h3>
      {/* Stays in place while the questions are open, so the focus can come back to it. */}
      <Button aria-expanded={asking} onClick={() => setAsking(true)}>
        Export comparison…
      </Button>
      {asking ? (
        <ComparisonAsk onClose={() => setAsking(false)} closable={!comparison.busy}>
          <Notice tone="info">
            The packet holds prompt excerpts and outputs of the stored rows. Share it only where those may go.
          </Notice>
          <TextField label="Rows to include (optional)" inputMode="numeric" data-autofocus value={limit} onChange={(e) => setLimit(e.target.value)} />
          <TextField label="Comparison file (optional)" value={comparisonPath} onChange={(e) => setComparisonPath(e.target.value)} />
          <div className="tq-row">
            <Button tone="primary" disabled={comparison.busy} onClick={writeComparison}>
              Write packet
            </Button>
            <Button tone="quiet" onClick={() => setAsking(false)}>
              Cancel
            </Button>
          </div>
          {comparison.error ? <Notice tone="error">{comparison.error}</Notice> : null}
        </ComparisonAsk>
      ) : null}
      {written ? <Notice tone="success">{`Comparison packet written to ${written}`}</Notice> : null}

      <h3>Handoff packet</h3>
      <TextField label="Handoff run id (optional)" value={handoffRun} onChange={(e) => setHandoffRun(e.target.value)} />
      <CheckList
        label="Handoff candidates"
        options={candidates.map((c) => ({ value: c, text: c }))}
        selected={chosen}
        onChange={setHandoffCandidates}
      />
      <TextField label="Domains (comma separated)" value={domains} onChange={(e) => setDomains(e.target.value)} />
      <TextField label="Examples" inputMode="numeric" value={examples} onChange={(e) => setExamples(e.target.value)} />
      <TextField label="Handoff file (optional)" value={handoffPath} onChange={(e) => setHandoffPath(e.target.value)} />
      <Button disabled={handoff.busy} onClick={writeHandoff}>
        Export handoff
      </Button>
      {handoff.error ? <Notice tone="error">{handoff.error}</Notice> : null}
      {handoffWritten ? <Notice tone="success">{`Handoff packet written to ${handoffWritten}`}</Notice> : null}
    </Section>
  );
}
