// Train a classifier from a prepared dataset, watch its phases live, and read the run record.
import { useEffect, useRef, useState } from 'react';
import { Channel, errorText } from '../../bridge';
import {
  cancelLocalClassificationTraining,
  startLocalClassificationTraining,
  type ClassificationRun,
  type ClassificationTrainingEvent,
} from '../../classifierCommands';
import { Badge, Bar, Button, DataTable, Facts, formatBytes, Notice, Section, SelectField, TextField } from '../../ui';
import { BarChart } from '../../ui/charts';
import { pct, VERDICTS } from './format';

const PHASE_TEXT: Record<string, string> = {
  preparing: 'Preparing',
  downloading: 'Downloading the base model',
  training: 'Training',
  evaluating: 'Evaluating on the held-out split',
  saving: 'Saving',
};

// What the local trainer can fit; the back end refuses any other base model.
const TRAINABLE_MODELS = [
  { value: 'tarnquiver-cpu-ngram-logreg-v1', text: 'Built-in CPU classifier (tarnquiver-cpu-ngram-logreg-v1)' },
];

const newRunId = () => `run-${new Date().toISOString().replace(/[-:.TZ]/g, '').slice(0, 14)}`;

/** Held-out scores against the two baselines, the weakest classes and the one-run verdict. */
export function RunRecord({ record }: { record: ClassificationRun }) {
  const metric = (key: 'accuracy' | 'macro_f1') => [
    { label: `Held-out ${key === 'accuracy' ? 'accuracy' : 'macro-F1'}`, value: record.heldout[key], text: pct(record.heldout[key]) },
    { label: 'Linear baseline', value: record.linear_baseline[key], text: pct(record.linear_baseline[key]), tone: 'muted' as const },
    { label: 'Majority baseline', value: record.baseline[key], text: pct(record.baseline[key]), tone: 'fail' as const },
  ];
  return (
    <div>
      <p>
        <Badge>{VERDICTS[record.verdict.status] ?? record.verdict.status}</Badge> {record.verdict.reason}
      </p>
      <div className="tq-side-by-side">
        <BarChart caption="Accuracy against the baselines" max={1} items={metric('accuracy')} />
        <BarChart caption="Macro-F1 against the baselines" max={1} items={metric('macro_f1')} />
      </div>
      <Facts
        items={[
          ['Run', record.run_id],
          ['Base model', record.model.resolved_id],
          ['Model size', formatBytes(record.model.size_bytes)],
          ['Median latency', `${record.heldout.latency_ms_p50.toFixed(1)} ms`],
        ]}
      />
      {record.heldout.weakest_classes.length > 0 ? (
        <DataTable label="Weakest classes" head={['Class', 'Support', 'Recall', 'F1']}>
          {record.heldout.weakest_classes.map((row) => (
            <tr key={row.label}>
              <td>{row.label}</td>
              <td className="tq-num">{row.support}</td>
              <td className="tq-num">{pct(row.recall)}</td>
              <td className="tq-num">{pct(row.f1)}</td>
            </tr>
          ))}
        </DataTable>
      ) : null}
    </div>
  );
}

export function TrainPanel({ manifestPath: prepared, onTrained }: { manifestPath: string; onTrained: () => void }) {
  const [manifestPath, setManifestPath] = useState(prepared);
  const [runId, setRunId] = useState(newRunId);
  const [modelId, setModelId] = useState(TRAINABLE_MODELS[0].value);
  const [training, setTraining] = useState<string | null>(null);
  const [phase, setPhase] = useState<ClassificationTrainingEvent | null>(null);
  const [record, setRecord] = useState<ClassificationRun | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const channel = useRef<Channel<ClassificationTrainingEvent> | null>(null);
  useEffect(() => setManifestPath(prepared), [prepared]);
  useEffect(() => () => channel.current?.close(), []);

  const start = async () => {
    channel.current?.close();
    const onEvent = new Channel<ClassificationTrainingEvent>(setPhase);
    channel.current = onEvent;
    setTraining(runId);
    setPhase(null);
    setRecord(null);
    setError(null);
    setNote(null);
    try {
      setRecord(await startLocalClassificationTraining({ manifestPath, runId, modelId }, onEvent));
      setRunId(newRunId());
      onTrained();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setTraining(null);
    }
  };
  const cancel = async () => {
    if (!training) return;
    try {
      const answer = await cancelLocalClassificationTraining(training);
      setNote(answer.status === 'cancelling' ? 'Cancelling…' : 'No training is running under this id.');
    } catch (e) {
      setError(errorText(e));
    }
  };

  const known = phase?.current !== undefined && phase?.total !== undefined;
  return (
    <Section title="Train" description="One local training at a time; the prepared dataset stays available if you cancel.">
      <div className="tq-row tq-row--top">
        <TextField label="Dataset manifest" value={manifestPath} onChange={(e) => setManifestPath(e.target.value)} />
        <TextField label="Run id" value={runId} onChange={(e) => setRunId(e.target.value)} />
        <SelectField label="Base model" options={TRAINABLE_MODELS} value={modelId} onChange={(e) => setModelId(e.target.value)} />
      </div>
      <p className="tq-muted">
        Local training fits the built-in CPU classifier only: n-grams of the text columns and the numeric columns as
        numbers, under a logistic regression.
      </p>
      <div className="tq-row">
        <Button
          tone="primary"
          disabled={training !== null || !manifestPath.trim() || !runId.trim() || !modelId.trim()}
          onClick={() => void start()}
        >
          Train
        </Button>
        {training ? <Button onClick={() => void cancel()}>Cancel training</Button> : null}
      </div>
      {training ? (
        <Bar
          label="Training progress"
          value={known ? phase!.current! : null}
          max={known ? phase!.total! : null}
          text={[
            phase ? PHASE_TEXT[phase.phase] ?? phase.phase : 'Starting',
            phase?.epoch !== undefined ? `epoch ${phase.epoch}` : null,
            known ? `${phase!.current} / ${phase!.total}` : null,
            phase?.message ?? null,
          ]
            .filter(Boolean)
            .join(' · ')}
        />
      ) : null}
      {note ? <Notice tone="info">{note}</Notice> : null}
      {error ? <Notice tone="error">{error}</Notice> : null}
      {record ? <RunRecord record={record} /> : null}
    </Section>
  );
}
