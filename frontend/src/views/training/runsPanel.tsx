// Remote runs of a plan: the service's capabilities, a paid plan, a start confirmed one item at a
// time, upload progress, polling with a timeline and loss curve, cancel and recovery; then local
// fine-tuning and the backend compatibility table.
import { useEffect, useRef, useState } from 'react';
import { Channel } from '../../bridge';
import type { PhaseRecord } from '../../trainingCommands';
import {
  cancelLocalSftTraining,
  cancelRemoteTraining,
  compileRemoteTrainingBackends,
  existingRemoteClassificationTraining,
  existingRemoteTraining,
  remoteTrainingCapabilities,
  remoteTrainingPoll,
  startLocalSftTraining,
  startRemoteClassificationTraining,
  startRemoteTraining,
  TERMINAL_STATES,
  type BackendReport,
  type Capabilities,
  type LocalPhase,
  type PollRecord,
  type RunReceipt,
  type TrainingPlan,
} from '../../trainingRunsCommands';
import { hrefFor } from '../../navigation';
import { onMac } from '../../ui/machine';
import { Bar, Button, DataTable, Facts, FieldsForm, formatBytes, LoadState, Notice, plural, Section, splitName, TextField, useInterval } from '../../ui';
import { LineChart } from '../../ui/charts';
import { Check } from '../../ui/benchmarksCheckList';
import { useCommand } from '../../useCommand';

const POLL_MS = 4000;

export function CapabilitiesPanel() {
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const command = useCommand();
  useEffect(() => {
    void command.run(remoteTrainingCapabilities).then((r) => {
      if (r.ok) setCaps(r.value);
    });
    // Once per mount: the service is asked again on every start anyway.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!caps) {
    return (
      <Section title="Training service">
        {command.busy ? <p className="tq-muted">Loading…</p> : <LoadState error={command.error} what="Remote training" />}
      </Section>
    );
  }
  if (!caps.enabled) {
    return (
      <Section title="Training service">
        <Notice tone="info">
          {caps.reason ?? 'Not signed in.'} <a href={hrefFor('account')}>Open Account</a> to see how this build reaches the gateway.
        </Notice>
      </Section>
    );
  }
  const limits = caps.capabilities?.limits ?? {};
  const profiles = caps.capabilities?.providers?.[0]?.model_profiles?.map((p) => p.id) ?? [];
  return (
    <Section title="Training service" description="Signed in; the managed provider is available.">
      <Facts
        items={[
          ['Budget limit', limits.max_budget_usd === undefined ? '—' : `$${limits.max_budget_usd}`],
          ['Upload limit', limits.max_upload_bytes === undefined ? '—' : `${formatBytes(limits.max_upload_bytes)} per split`],
          ['Profiles', profiles.join(', ') || '—'],
        ]}
      />
    </Section>
  );
}

export interface SpendGate {
  lineageDir: string;
  experimentId: string;
}

/** A start: each of the three consents is its own checkbox, cleared again after every attempt. */
export function StartRun({
  plan,
  gate,
  onStarted,
}: {
  plan: TrainingPlan;
  gate: SpendGate | null;
  onStarted: (receipt: RunReceipt) => void;
}) {
  const [upload, setUpload] = useState(false);
  const [spend, setSpend] = useState(false);
  const [deploy, setDeploy] = useState(false);
  const [records, setRecords] = useState<PhaseRecord[]>([]);
  const command = useCommand();
  const splits = plan.artifacts.map((a) => `${splitName(a.artifact_role)} ${plural(a.row_count, 'row')}`).join(', ');
  const amount = `$${plan.maximum_spend_usd.toFixed(2)}`;

  const start = async () => {
    setRecords([]);
    const confirm = { confirmUpload: upload, confirmSpend: spend, confirmTemporaryDeployment: deploy };
    const onEvent = new Channel<PhaseRecord>((record) => setRecords((seen) => [...seen, record]));
    const result = await command.run(() =>
      gate
        ? startRemoteTraining(plan.plan_path, confirm, { approvalLineageDir: gate.lineageDir, approvalExperimentId: gate.experimentId }, onEvent)
        : startRemoteClassificationTraining(plan.plan_path, confirm, onEvent),
    );
    onEvent.close();
    setUpload(false);
    setSpend(false);
    setDeploy(false);
    if (result.ok && result.value) onStarted(result.value);
  };

  const uploads = records.filter((r) => r.phase === 'uploading');
  const last = uploads[uploads.length - 1];
  return (
    <Section title="Start a remote run" description={gate ? `Spend approval: experiment ${gate.experimentId}` : 'No experiment approval chosen.'}>
      <Check label={`Upload exactly these ${plan.artifacts.length} split files (${splits})`} checked={upload} onChange={setUpload} />
      <Check label={`Spend at most ${amount} on this run`} checked={spend} onChange={setSpend} />
      <Check label="Deploy the trained model temporarily for its evaluation" checked={deploy} onChange={setDeploy} />
      <Button tone="primary" disabled={command.busy || !upload || !spend} onClick={start}>
        {`Start run (up to ${amount})`}
      </Button>
      {last ? (
        <Bar
          label="Upload"
          value={last.current ?? 0}
          max={last.total ?? null}
          // Once the start has failed the bar is history, not progress.
          text={!command.busy && command.error ? `${last.message} · stopped: the start failed (see below)` : last.message}
        />
      ) : null}
      {records
        .filter((r) => r.phase !== 'uploading')
        .map((r, i) => (
          <p key={i} className="tq-muted">
            {r.message}
          </p>
        ))}
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
    </Section>
  );
}

export function RecoverRun({
  planPath,
  manifestPath,
  onFound,
}: {
  planPath: string;
  manifestPath: string | null;
  onFound: (receipt: RunReceipt) => void;
}) {
  const [note, setNote] = useState<string | null>(null);
  const command = useCommand();
  const find = async (search: () => Promise<RunReceipt | null>) => {
    setNote(null);
    const result = await command.run(search);
    if (!result.ok) return;
    if (result.value) onFound(result.value);
    else setNote('No run is recorded for this plan yet.');
  };
  return (
    <div className="tq-row">
      <Button disabled={command.busy || planPath.trim() === ''} onClick={() => find(() => existingRemoteTraining(planPath))}>
        Find this plan&apos;s run
      </Button>
      {manifestPath ? (
        <Button disabled={command.busy} onClick={() => find(() => existingRemoteClassificationTraining(manifestPath))}>
          Find the dataset&apos;s newest run
        </Button>
      ) : null}
      {note ? <p className="tq-muted">{note}</p> : null}
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
    </div>
  );
}

type EventRecord = Record<string, unknown>;

const asRecord = (value: unknown): EventRecord => (value !== null && typeof value === 'object' ? (value as EventRecord) : {});
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** The loss points of a run's events: those with a numeric `step` and `loss`. */
export function lossPoints(events: unknown[]): { x: number; y: number }[] {
  return events.map(asRecord).flatMap((e) => (isNumber(e.step) && isNumber(e.loss) ? [{ x: e.step, y: e.loss }] : []));
}

function eventText(value: unknown): string {
  const e = asRecord(value);
  const parts = [e.type, e.phase, e.status, e.message].filter((p): p is string => typeof p === 'string' && p !== '');
  if (isNumber(e.step)) parts.push(`step ${e.step}`);
  if (isNumber(e.loss)) parts.push(`loss ${e.loss}`);
  return parts.length > 0 ? parts.join(' · ') : JSON.stringify(value);
}

/** Watches one run: polls until the service reports an end, then hands the receipt on. */
export function RunMonitor({ receipt, onTerminal }: { receipt: RunReceipt; onTerminal: (receipt: RunReceipt) => void }) {
  const [events, setEvents] = useState<unknown[]>([]);
  const [status, setStatus] = useState<string | null>(null);
  const [lineageError, setLineageError] = useState<string | null>(null);
  const [cancelled, setCancelled] = useState<string | null>(null);
  const poller = useCommand();
  const canceller = useCommand();
  const terminal = status !== null && TERMINAL_STATES.includes(status);
  const told = useRef(false);

  const poll = async () => {
    if (poller.busy) return;
    const result = await poller.run(() => remoteTrainingPoll(receipt.run_manifest_path));
    if (!result.ok) return;
    const record: PollRecord = result.value;
    setEvents((seen) => [...seen, ...(Array.isArray(record.events) ? record.events : [])]);
    const workflow = record.status?.workflow_status;
    setStatus(typeof workflow === 'string' ? workflow : 'unknown');
    const lineage = asRecord(record.lineage);
    setLineageError(typeof lineage.error === 'string' ? lineage.error : null);
  };

  useEffect(() => {
    void poll();
    // A new receipt starts a new watch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [receipt.run_manifest_path]);
  useInterval(() => void poll(), POLL_MS, !terminal && poller.error === null);
  useEffect(() => {
    if (terminal && !told.current) {
      told.current = true;
      onTerminal(receipt);
    }
  }, [terminal, receipt, onTerminal]);

  const cancel = async () => {
    const result = await canceller.run(() => cancelRemoteTraining(receipt.run_manifest_path));
    // Only the reply's status word is shown: the service's reply is not ours to echo whole.
    if (result.ok) setCancelled(typeof asRecord(result.value).status === 'string' ? (asRecord(result.value).status as string) : 'sent');
  };

  const points = lossPoints(events);
  const progress = [...events].reverse().map(asRecord).find((e) => isNumber(e.current) && isNumber(e.total));
  return (
    <Section
      title={`Run ${receipt.run_id}`}
      actions={
        <>
          <Button disabled={poller.busy} onClick={() => void poll()}>
            Poll now
          </Button>
          <Button tone="danger" disabled={terminal || canceller.busy} onClick={cancel}>
            Cancel run
          </Button>
        </>
      }
    >
      <Facts
        items={[
          ['Status', status ?? 'asking…'],
          ['Receipt', receipt.run_manifest_path],
        ]}
      />
      {points.length > 0 ? (
        <LineChart caption="Training loss by step" points={points} xLabel="step" yLabel="loss" />
      ) : progress ? (
        <Bar
          label="Phase progress"
          value={progress.current as number}
          max={progress.total as number}
          text={eventText(progress)}
        />
      ) : null}
      {events.length > 0 ? (
        <ol className="tq-timeline" aria-label="Run events">
          {events.map((event, i) => (
            <li key={i}>{eventText(event)}</li>
          ))}
        </ol>
      ) : (
        <p className="tq-muted">No events yet.</p>
      )}
      {poller.error ? <Notice tone="error">{poller.error}</Notice> : null}
      {lineageError ? <Notice tone="error">{lineageError}</Notice> : null}
      {canceller.error ? <Notice tone="error">{canceller.error}</Notice> : null}
      {cancelled ? <Notice tone="info">{`Cancel sent: ${cancelled}`}</Notice> : null}
    </Section>
  );
}

export function LocalFineTune({ planPath }: { planPath: string }) {
  const [runId, setRunId] = useState(() => `local-${Date.now()}`);
  const [phases, setPhases] = useState<LocalPhase[]>([]);
  const [result, setResult] = useState<Record<string, unknown> | null>(null);
  const [cancelNote, setCancelNote] = useState<string | null>(null);
  const command = useCommand();
  const canceller = useCommand();

  const start = async () => {
    setPhases([]);
    setResult(null);
    setCancelNote(null);
    const onEvent = new Channel<LocalPhase>((record) => setPhases((seen) => [...seen, record]));
    const outcome = await command.run(() => startLocalSftTraining(planPath, runId, onEvent));
    onEvent.close();
    if (outcome.ok) setResult(outcome.value);
  };

  const cancel = async () => {
    const outcome = await canceller.run(() => cancelLocalSftTraining(runId));
    if (outcome.ok) setCancelNote(outcome.value.status === 'cancelling' ? 'Cancelling…' : 'No local run with this id is active.');
  };

  const last = phases[phases.length - 1];
  return (
    <Section
      title="Local fine-tuning"
      description={
        onMac()
          ? 'Runs the plan on this machine through the command-line tool.'
          : 'Runs the plan on this machine through the command-line tool. It needs MLX, which runs only on macOS with Apple silicon, so on this machine it fails at once; train on the managed service instead.'
      }
    >
      <FieldsForm onSubmit={() => void start()} disabled={command.busy || planPath.trim() === ''}>
        <TextField label="Local run id" value={runId} onChange={(e) => setRunId(e.target.value)} />
        <div className="tq-row">
          <Button type="submit" disabled={command.busy || planPath.trim() === ''}>
            Fine-tune locally
          </Button>
          <Button tone="danger" disabled={!command.busy || canceller.busy} onClick={cancel}>
            Cancel local run
          </Button>
        </div>
      </FieldsForm>
      {last ? (
        <Bar
          label="Local phase"
          value={last.current ?? null}
          max={last.total ?? null}
          text={`${last.phase}: ${last.message}`}
        />
      ) : null}
      {cancelNote ? <p className="tq-muted">{cancelNote}</p> : null}
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      {canceller.error ? <Notice tone="error">{canceller.error}</Notice> : null}
      {result ? (
        <>
          <Notice tone="success">{`Local run ${runId} finished.`}</Notice>
          <Facts
            items={Object.entries(result)
              .filter(([, v]) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean')
              .map(([k, v]) => [k, String(v)])}
          />
        </>
      ) : null}
    </Section>
  );
}

export function BackendTable({ planPath }: { planPath: string }) {
  const [report, setReport] = useState<BackendReport | null>(null);
  const command = useCommand();
  const check = async () => {
    const result = await command.run(() => compileRemoteTrainingBackends(planPath));
    if (result.ok) setReport(result.value);
  };
  const yes = (flag: boolean) => (flag ? 'yes' : 'no');
  return (
    <Section
      title="Backend compatibility"
      description="Judged locally: no provider is called and nothing is uploaded."
      actions={
        <Button disabled={command.busy || planPath.trim() === ''} onClick={check}>
          Check backends
        </Button>
      }
    >
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      {report ? (
        <DataTable label="Backend compatibility" head={['Backend', 'Compatible', 'Adapter', 'Ready here', 'Gate', 'Command']}>
          {report.backends.map((b) => (
            <tr key={b.id}>
              <td>{b.id}</td>
              <td>{yes(b.compatible)}</td>
              <td>{yes(b.adapter_implemented)}</td>
              <td>{yes(b.execution_ready)}</td>
              <td>{b.execution_gate}</td>
              <td>{b.command}</td>
            </tr>
          ))}
        </DataTable>
      ) : null}
    </Section>
  );
}
