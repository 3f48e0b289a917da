// The trained classifiers: active and archived lists, renaming and archiving, and for one
// completed classifier a try-it box, a repeat evaluation, an export and the frontier comparison.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../../bridge';
import {
  exportLocalClassificationPredictions,
  listLocalClassificationRuns,
  predictLocalClassification,
  repeatLocalClassificationEvaluation,
  updateLocalClassificationRun,
  type Prediction,
  type PredictionExport,
  type RepeatEvaluation,
  type RunSummary,
} from '../../classifierCommands';
import { Badge, Button, EmptyState, Facts, formatBytes, formatTime, InlineForm, LoadState, Notice, Section, TextField } from '../../ui';
import { BarChart, Swatch } from '../../ui/charts';
import { useCommand } from '../../useCommand';
import { FrontierPanel } from './FrontierPanel';
import { pct } from './format';

const MAX_TEXT = 4000;

function TryIt({ run }: { run: RunSummary }) {
  const [text, setText] = useState('');
  const [prediction, setPrediction] = useState<Prediction | null>(null);
  const { busy, error, run: call } = useCommand();
  const length = [...text.trim()].length;
  const ask = async () => {
    const done = await call(() => predictLocalClassification(run.manifest_path, text));
    if (done.ok) setPrediction(done.value);
  };
  return (
    <div>
      <h3>Try it</h3>
      <InlineForm onSubmit={() => void ask()}>
        <TextField
          label="Text to classify"
          value={text}
          onChange={(e) => setText(e.target.value)}
          hint={length > MAX_TEXT ? `${length} characters; at most ${MAX_TEXT}.` : undefined}
        />
        <Button type="submit" disabled={busy || length === 0 || length > MAX_TEXT}>
          Classify
        </Button>
      </InlineForm>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {prediction ? (
        <>
          <p>
            Predicted <strong>{prediction.label}</strong>
          </p>
          <BarChart
            caption="Scores"
            max={1}
            items={prediction.scores.map((entry) => ({ label: entry.label, value: entry.score, text: pct(entry.score) }))}
          />
        </>
      ) : null}
    </div>
  );
}

function Checks({ run }: { run: RunSummary }) {
  const [repeat, setRepeat] = useState<RepeatEvaluation | null>(null);
  const [exported, setExported] = useState<PredictionExport | null>(null);
  const { busy, error, run: call } = useCommand();
  const again = async () => {
    const done = await call(() => repeatLocalClassificationEvaluation(run.manifest_path));
    if (done.ok) setRepeat(done.value);
  };
  const exportAll = async () => {
    const done = await call(() => exportLocalClassificationPredictions(run.manifest_path));
    if (done.ok) setExported(done.value);
  };
  const history = run.repeat_validation;
  return (
    <div>
      <div className="tq-row">
        <Button disabled={busy} onClick={() => void again()}>
          Repeat evaluation
        </Button>
        <Button disabled={busy} onClick={() => void exportAll()}>
          Export predictions
        </Button>
      </div>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {history && !repeat ? (
        <p className="tq-muted tq-small">
          Repeated {history.count} {history.count === 1 ? 'time' : 'times'}; last{' '}
          {history.latest_status === 'reproduced' ? 'reproduced' : 'found drift'} at {formatTime(history.latest_at)}.
        </p>
      ) : null}
      {repeat ? (
        <Notice tone={repeat.verdict.status === 'reproduced' ? 'success' : 'error'}>
          {repeat.verdict.status === 'reproduced' ? 'Reproduced' : 'Drift detected'}: accuracy {pct(repeat.repeat.accuracy)},
          macro-F1 {pct(repeat.repeat.macro_f1)}
{` (repeat ${(history?.count ?? 0) + 1})`}.
        </Notice>
      ) : null}
      {exported ? (
        <Facts
          items={[
            ['Rows', exported.row_count],
            ['Labelled', exported.predicted_row_count],
            ['Skipped', exported.skipped_row_count],
            ['Written to', exported.output_path],
          ]}
        />
      ) : null}
    </div>
  );
}

function RunRow({
  run,
  selected,
  onSelect,
  onChanged,
}: {
  run: RunSummary;
  selected: boolean;
  onSelect: () => void;
  onChanged: () => void;
}) {
  const [name, setName] = useState<string | null>(null);
  const { busy, error, run: call } = useCommand();
  const archived = typeof run.archived_at === 'string';
  const update = async (change: { displayName?: string; archived?: boolean }) => {
    const done = await call(() => updateLocalClassificationRun({ runManifestPath: run.manifest_path, ...change }));
    if (done.ok) {
      setName(null);
      onChanged();
    }
  };
  const tint = run.identity.tint;
  return (
    <li className="tq-list__row">
      <Swatch rgb={tint.rgb} name={tint.palette_id} />
      <div className="tq-list__main">
        {name === null ? (
          <p className="tq-list__title">{run.display_name}</p>
        ) : (
          <InlineForm onSubmit={() => void update({ displayName: name })}>
            <TextField label="New name" value={name} maxLength={80} onChange={(e) => setName(e.target.value)} />
            <Button type="submit" disabled={busy || name.trim() === ''}>
              Save
            </Button>
            <Button tone="quiet" onClick={() => setName(null)}>
              Keep name
            </Button>
          </InlineForm>
        )}
        <p className="tq-muted tq-small">
          {run.model_id} · accuracy {pct(run.evaluation?.accuracy)} ·{' '}
          {typeof run.model?.size_bytes === 'number' ? formatBytes(run.model.size_bytes) : 'no model'}
        </p>
        {error ? <Notice tone="error">{error}</Notice> : null}
      </div>
      <Badge>{run.run_status}</Badge>
      {run.model && !run.model.available ? <Badge>files missing</Badge> : null}
      {name === null ? (
        <Button tone="quiet" disabled={busy} onClick={() => setName(run.display_name)}>
          Rename
        </Button>
      ) : null}
      <Button tone="quiet" disabled={busy} onClick={() => void update({ archived: !archived })}>
        {archived ? 'Restore' : 'Archive'}
      </Button>
      {run.run_status === 'completed' && !archived ? (
        <Button tone={selected ? 'primary' : 'default'} aria-pressed={selected} onClick={onSelect}>
          Open
        </Button>
      ) : null}
    </li>
  );
}

export function RegistryPanel({ refreshKey }: { refreshKey: number }) {
  const [archived, setArchived] = useState(false);
  const [runs, setRuns] = useState<RunSummary[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);

  const refresh = useCallback(() => {
    listLocalClassificationRuns(archived).then(
      (list) => {
        setRuns(list);
        setLoadError(null);
      },
      (e: unknown) => {
        setRuns(null);
        setLoadError(errorText(e));
      },
    );
  }, [archived]);
  useEffect(() => {
    setRuns(null);
    setLoadError(null);
    refresh();
  }, [refresh, refreshKey]);

  const open = runs?.find((run) => run.run_id === selected && run.run_status === 'completed') ?? null;
  return (
    <Section
      title="Classifiers"
      actions={
        <div className="tq-segmented" role="tablist" aria-label="Which classifiers">
          {[false, true].map((value) => (
            <Button
              key={String(value)}
              tone={archived === value ? 'primary' : 'quiet'}
              role="tab"
              aria-selected={archived === value}
              onClick={() => setArchived(value)}
            >
              {value ? 'Archived' : 'Active'}
            </Button>
          ))}
        </div>
      }
    >
      {runs === null ? (
        <LoadState error={loadError} what="The classifier registry" />
      ) : runs.length === 0 ? (
        <EmptyState title={archived ? 'No archived classifiers' : 'No classifiers yet'}>
          {archived ? 'Archived classifiers appear here.' : 'Drop a table and train one.'}
        </EmptyState>
      ) : (
        <ul className="tq-list" aria-label={archived ? 'Archived classifiers' : 'Active classifiers'}>
          {runs.map((run) => (
            <RunRow
              key={run.manifest_path}
              run={run}
              selected={run.run_id === selected}
              onSelect={() => setSelected(run.run_id === selected ? null : run.run_id)}
              onChanged={refresh}
            />
          ))}
        </ul>
      )}
      {open && !archived ? (
        <div key={open.run_id}>
          <h3>{open.display_name}</h3>
          <TryIt run={open} />
          <Checks run={open} />
          <FrontierPanel run={open} />
        </div>
      ) : null}
    </Section>
  );
}
