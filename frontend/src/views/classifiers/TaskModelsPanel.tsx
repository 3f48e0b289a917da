// Task-model packages: inspect or install one by path, see the catalogue with each base model's
// readiness (and its download while one runs), and run a model over rows, a file or an evaluation.
import { useCallback, useEffect, useState } from 'react';
import { listSnapshotDownloads, type DownloadProgress } from '../../commands';
import { listCustomEvals, type CustomEvalRow } from '../../evalCommands';
import {
  inspectTaskModel,
  installTaskModel,
  listTaskModels,
  revealInFolder,
  runTaskModel,
  runTaskModelEval,
  runTaskModelFile,
  type TaskModelEvalRun,
  type TaskModelFileRun,
  type TaskModelInfo,
  type TaskModelPrediction,
} from '../../taskModelCommands';
import {
  Badge,
  Bar,
  Button,
  EmptyState,
  Facts,
  InlineForm,
  LoadState,
  Notice,
  Section,
  SelectField,
  TextField,
  formatBytes,
  useInterval,
  useLoad,
} from '../../ui';
import { BarChart } from '../../ui/charts';
import { useCommand } from '../../useCommand';
import { pct } from './format';

const keyOf = (model: TaskModelInfo) => `${model.id}@${model.version}`;

function DownloadLine({ download }: { download: DownloadProgress }) {
  const running = download.status === 'running';
  return (
    <Bar
      label={`Download of ${download.model_id}`}
      value={download.downloaded_bytes}
      max={download.total_bytes}
      text={
        running
          ? `Downloading ${download.model_id}: ${formatBytes(download.downloaded_bytes)}${
              download.total_bytes ? ` of ${formatBytes(download.total_bytes)}` : ''
            }`
          : `Download ${download.status}${download.error ? `: ${download.error}` : ''}`
      }
    />
  );
}

function AddPackage({ onInstalled }: { onInstalled: (model: TaskModelInfo) => void }) {
  const [path, setPath] = useState('');
  const [inspected, setInspected] = useState<TaskModelInfo | null>(null);
  const { busy, error, run } = useCommand();
  const inspect = async () => {
    const done = await run(() => inspectTaskModel(path));
    if (done.ok) setInspected(done.value);
  };
  const install = async () => {
    const done = await run(() => installTaskModel(path));
    if (done.ok) {
      setInspected(null);
      onInstalled(done.value);
    }
  };
  return (
    <div>
      <InlineForm onSubmit={() => void inspect()}>
        <TextField
          label="Package path"
          value={path}
          onChange={(e) => {
            setPath(e.target.value);
            setInspected(null);
          }}
          hint="A package folder, a .zip or a .tarnquiver-model file."
        />
        <Button type="submit" disabled={busy || path === ''}>
          Inspect
        </Button>
        <Button tone="primary" disabled={busy || path === ''} onClick={() => void install()}>
          Install
        </Button>
      </InlineForm>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {inspected ? (
        <Facts
          items={[
            ['Package', `${inspected.name} ${inspected.version} by ${inspected.publisher}`],
            ['Files', `${inspected.file_count}, ${formatBytes(inspected.bytes)}, verified`],
            ['Base model', `${inspected.base_model_id}${inspected.base_ready ? ' (ready)' : ' (not on this machine)'}`],
          ]}
        />
      ) : null}
    </div>
  );
}

function Predictions({ predictions }: { predictions: TaskModelPrediction[] }) {
  return (
    <ol className="tq-list" aria-label="Predictions">
      {predictions.map((p, i) => (
        <li key={`${p.task_id ?? ''}-${i}`} className="tq-list__row">
          <div className="tq-list__main">
            <p className="tq-list__title">
              {p.prediction.l1} › {p.prediction.l2} › {p.prediction.l3}
            </p>
            <BarChart
              caption={`Top choices for row ${i + 1}`}
              max={1}
              items={p.top_k.map((choice) => ({ label: choice.l3, value: choice.probability, text: pct(choice.probability) }))}
            />
          </div>
          <span className="tq-muted tq-small">{p.elapsed_ms} ms</span>
        </li>
      ))}
    </ol>
  );
}

function RunModel({ model, evals }: { model: TaskModelInfo; evals: CustomEvalRow[] }) {
  const [rowsText, setRowsText] = useState('');
  const [predictions, setPredictions] = useState<TaskModelPrediction[] | null>(null);
  const [filePath, setFilePath] = useState('');
  const [fileRun, setFileRun] = useState<TaskModelFileRun | null>(null);
  const [evalId, setEvalId] = useState('');
  const [evalRun, setEvalRun] = useState<TaskModelEvalRun | null>(null);
  const { busy, error, run } = useCommand();
  const target = { model_id: model.id, version: model.version };
  const rows = rowsText
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');

  const classify = async () => {
    const done = await run(() =>
      runTaskModel({ ...target, rows: rows.map((text, i) => ({ task_id: `row-${i + 1}`, text })) }),
    );
    if (done.ok) setPredictions(done.value);
  };
  const runFile = async () => {
    const done = await run(() => runTaskModelFile({ ...target, path: filePath }));
    if (done.ok) setFileRun(done.value);
  };
  const runEval = async () => {
    const done = await run(() => runTaskModelEval({ ...target, eval_id: evalId }));
    if (done.ok) setEvalRun(done.value);
  };

  return (
    <div>
      <h3>
        Run {model.name} {model.version}
      </h3>
      {!model.base_ready ? <Notice tone="info">Its base model {model.base_model_id} is not on this machine yet.</Notice> : null}
      <div className="tq-field">
        <label htmlFor="task-model-rows">Rows to classify, one per line</label>
        <textarea id="task-model-rows" className="tq-input" rows={3} value={rowsText} onChange={(e) => setRowsText(e.target.value)} />
      </div>
      <div className="tq-row">
        <Button disabled={busy || rows.length === 0} onClick={() => void classify()}>
          Classify rows
        </Button>
      </div>
      {predictions ? <Predictions predictions={predictions} /> : null}

      <InlineForm onSubmit={() => void runFile()}>
        <TextField
          label="Test file"
          value={filePath}
          onChange={(e) => setFilePath(e.target.value)}
          hint="CSV, TSV or JSON lines with a text column and, to score, an expected label."
        />
        <Button type="submit" disabled={busy || filePath.trim() === ''}>
          Run file
        </Button>
      </InlineForm>
      {fileRun ? (
        <Facts
          items={[
            ['Rows', fileRun.rows],
            ['Accuracy', fileRun.accuracy === null ? 'no labelled rows' : `${pct(fileRun.accuracy)} (${fileRun.right} of ${fileRun.labeled_rows})`],
            ['Time', `${fileRun.elapsed_ms} ms`],
            [
              'Review file',
              <>
                {fileRun.output_path}{' '}
                <Button tone="quiet" onClick={() => void run(() => revealInFolder(fileRun.output_path))}>
                  Open folder
                </Button>
              </>,
            ],
          ]}
        />
      ) : null}

      <InlineForm onSubmit={() => void runEval()}>
        <SelectField
          label="Custom evaluation"
          value={evalId}
          options={[{ value: '', text: evals.length ? 'Choose one' : 'None imported' }, ...evals.map((e) => ({ value: e.eval_id, text: e.name }))]}
          onChange={(e) => setEvalId(e.target.value)}
        />
        <Button type="submit" disabled={busy || evalId === ''}>
          Run evaluation
        </Button>
      </InlineForm>
      {evalRun ? (
        <Facts
          items={[
            ['Run', evalRun.run_id],
            ['Accuracy', `${pct(evalRun.accuracy)} (${evalRun.right} of ${evalRun.rows})`],
            ['Time', `${evalRun.elapsed_ms} ms`],
          ]}
        />
      ) : null}
      {error ? <Notice tone="error">{error}</Notice> : null}
    </div>
  );
}

export function TaskModelsPanel() {
  const [{ value: models, error: loadError }, refresh] = useLoad(listTaskModels);
  const [downloads, setDownloads] = useState<DownloadProgress[]>([]);
  const [evals, setEvals] = useState<CustomEvalRow[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  // Download ids started by installations in this session; the catalogue lists none.
  const [started, setStarted] = useState<string[]>([]);

  const pollDownloads = useCallback(() => {
    listSnapshotDownloads().then(setDownloads, () => undefined);
  }, []);
  useEffect(() => {
    listCustomEvals().then(setEvals, () => undefined);
  }, []);
  const watched = downloads.filter((d) => started.includes(d.id));
  useInterval(pollDownloads, 1000, started.length > 0 && (watched.length === 0 || watched.some((d) => d.status === 'running')));
  const settled = watched.length > 0 && watched.every((d) => d.status !== 'running');
  useEffect(() => {
    // A finished base download makes the model ready: read the catalogue again.
    if (settled) refresh();
  }, [settled, refresh]);

  const installed = (model: TaskModelInfo) => {
    if (model.base_download_id) {
      setStarted((ids) => [...ids, model.base_download_id!]);
      pollDownloads();
    }
    refresh();
  };
  const open = models?.find((model) => keyOf(model) === selected) ?? null;
  return (
    <Section title="Task models" description="Verified packages that classify text into a taxonomy on this machine.">
      <AddPackage onInstalled={installed} />
      {models === null ? (
        <LoadState error={loadError} what="Task models" />
      ) : models.length === 0 ? (
        <EmptyState title="No task models installed">Install a package by its path.</EmptyState>
      ) : (
        <ul className="tq-list" aria-label="Task models">
          {models.map((model) => {
            const download = downloads.find((d) => started.includes(d.id) && d.model_id === model.base_model_id);
            return (
              <li key={keyOf(model)} className="tq-list__row">
                <div className="tq-list__main">
                  <p className="tq-list__title">
                    {model.name} <span className="tq-muted">{keyOf(model)}</span>
                  </p>
                  <p className="tq-muted tq-small">
                    {model.publisher} · {formatBytes(model.bytes)} · base {model.base_model_id}
                  </p>
                  {download ? <DownloadLine download={download} /> : null}
                </div>
                <Badge>{model.base_ready ? 'base ready' : 'base missing'}</Badge>
                <Button
                  tone={selected === keyOf(model) ? 'primary' : 'default'}
                  aria-pressed={selected === keyOf(model)}
                  onClick={() => setSelected(selected === keyOf(model) ? null : keyOf(model))}
                >
                  Use
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      {open ? <RunModel key={keyOf(open)} model={open} evals={evals} /> : null}
    </Section>
  );
}
