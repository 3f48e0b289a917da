// What a finished run amounts to (gates, failure clusters, advice, spend), and the lineage around
// it: the data's lineage context, experiment records with their provider-spend approval, and the
// benchmark bridge, whose comparison runs are queued for the command-line tool, not run here.
import { useState } from 'react';
import {
  benchmarkBridgeStatus,
  benchmarkRunRequests,
  createBenchmarkFromDataset,
  datasetLineageContext,
  experimentApproverIdentity,
  planLineageContext,
  queueBenchmarkComparisonRun,
  recordTrainingExperiment,
  summarizeTrainingOutcome,
  trainingArtifactRef,
  trainingExperimentLineage,
  updateTrainingExperiment,
  type BridgeStatus,
  type ExperimentRecord,
  type Gate,
  type LineageContext,
  type OutcomeSummary,
} from '../../trainingRunsCommands';
import { Button, Facts, FieldsForm, Notice, Output, plural, Section, TextField } from '../../ui';
import { BarChart } from '../../ui/charts';
import { useCommand } from '../../useCommand';

const gateText = (gate: Gate) =>
  `observed ${gate.observed ?? '—'}, threshold ${gate.threshold ?? '—'}, ${gate.pass === null ? 'not judged' : gate.pass ? 'passed' : 'failed'}`;

const display = (value: unknown) => (typeof value === 'string' ? value : value === null || value === undefined ? '—' : JSON.stringify(value));

export function OutcomePanel({ runManifestPath }: { runManifestPath: string }) {
  const [summary, setSummary] = useState<OutcomeSummary | null>(null);
  const command = useCommand();
  const summarize = async () => {
    const result = await command.run(() => summarizeTrainingOutcome(runManifestPath));
    if (result.ok) setSummary(result.value);
  };
  const outcome = summary?.outcome;
  const gates = outcome ? ([['Minimum accuracy', outcome.gates.minimum_accuracy], ['Improvement over base', outcome.gates.minimum_improvement_over_base]] as const) : [];
  return (
    <Section
      title="Outcome"
      actions={
        <Button disabled={command.busy} onClick={summarize}>
          Summarize outcome
        </Button>
      }
    >
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      {outcome ? (
        <>
          <Facts
            items={[
              ['Outcome', outcome.outcome],
              ['Promoted', outcome.promoted ? 'yes' : 'no'],
              ['Model', display(outcome.output_model)],
              ['Spend', outcome.spend_usd === null ? '—' : `$${display(outcome.spend_usd)}`],
              ['Held out', `${outcome.heldout.rows_local === null ? '— rows' : plural(outcome.heldout.rows_local, 'row')} here, evaluated ${outcome.heldout.evaluated_by}`],
              ['Written to', summary!.outcome_path],
            ]}
          />
          <BarChart
            caption="Gates: observed against threshold (the mark)"
            max={Math.max(1, ...gates.flatMap(([, g]) => [g.observed ?? 0, g.threshold ?? 0]))}
            items={gates.map(([label, gate]) => ({
              label,
              value: gate.observed,
              marker: gate.threshold,
              text: gateText(gate),
              tone: gate.pass === null ? 'default' : gate.pass ? 'pass' : 'fail',
            }))}
          />
          {outcome.failure_clusters.length > 0 ? (
            <BarChart
              caption="Failures by expected answer"
              items={outcome.failure_clusters.map((c) => ({ label: c.expected, value: c.count, text: `${c.count} failures` }))}
            />
          ) : (
            <p className="tq-muted">No failure snippets were returned.</p>
          )}
          <h3>Advice</h3>
          <ul>
            {outcome.next_steps.map((step) => (
              <li key={step}>{step}</li>
            ))}
          </ul>
          <p className="tq-muted tq-small">{outcome.data_completeness.note}</p>
        </>
      ) : null}
    </Section>
  );
}

/** The experiment the start's spend gate checks, chosen or recorded here. */
export interface ExperimentChoice {
  lineageDir: string;
  experimentId: string;
  approved: boolean;
}

function spendApproved(record: ExperimentRecord): boolean {
  return (record.training?.approvals ?? []).some((a) => a.gate === 'provider_training_spend' && !!a.approved_by && !!a.at);
}

export function LineagePanel({
  planPath,
  manifestPath,
  artifactRoot,
  runManifestPath,
  onExperiment,
}: {
  planPath: string;
  manifestPath: string | null;
  artifactRoot: string;
  runManifestPath: string | null;
  onExperiment: (choice: ExperimentChoice | null) => void;
}) {
  const [context, setContext] = useState<LineageContext | null>(null);
  const [lineageDir, setLineageDir] = useState('');
  const [experimentId, setExperimentId] = useState('');
  const [record, setRecord] = useState<ExperimentRecord | null>(null);
  const [listing, setListing] = useState<string | null>(null);
  const command = useCommand();

  const loadContext = async (read: () => Promise<LineageContext>) => {
    const result = await command.run(read);
    if (!result.ok) return;
    setContext(result.value);
    setLineageDir(result.value.lineage_dir);
  };

  const choose = (next: ExperimentRecord) => {
    setRecord(next);
    setExperimentId(next.experiment_id);
    onExperiment({ lineageDir, experimentId: next.experiment_id, approved: spendApproved(next) });
  };

  const recordExperiment = async () => {
    const input: Record<string, unknown> = context ? { data_selection: context.data_selection } : {};
    if (experimentId.trim() !== '') input.experiment_id = experimentId;
    const result = await command.run(() => recordTrainingExperiment(lineageDir, input));
    if (result.ok) choose(result.value);
  };

  const approveSpend = async () => {
    const result = await command.run(async () => {
      const { approved_by } = await experimentApproverIdentity();
      const entry = { gate: 'provider_training_spend', approved_by, at: new Date().toISOString() };
      const kept = (record?.training?.approvals ?? []).filter((a) => a.gate !== 'provider_training_spend');
      return updateTrainingExperiment(lineageDir, experimentId, { training: { approvals: [...kept, entry] } });
    });
    if (result.ok) choose(result.value);
  };

  const list = async () => {
    const result = await command.run(() => trainingExperimentLineage(lineageDir));
    if (result.ok) setListing(JSON.stringify(result.value, null, 2));
  };

  const approval = record?.training?.approvals?.find((a) => a.gate === 'provider_training_spend');
  return (
    <>
      <Section title="Lineage and experiments" description="Records live in the lineage folder, kept by the command-line tool.">
        <div className="tq-row">
          <Button disabled={command.busy || planPath.trim() === ''} onClick={() => loadContext(() => planLineageContext(planPath))}>
            Plan lineage
          </Button>
          {manifestPath ? (
            <Button disabled={command.busy} onClick={() => loadContext(() => datasetLineageContext(manifestPath))}>
              Dataset lineage
            </Button>
          ) : null}
        </div>
        {context ? (
          <Facts
            items={[
              ['Source', context.data_selection.source],
              ['Selection hash', context.data_selection.selection_hash],
              ['Lineage folder', context.lineage_dir],
            ]}
          />
        ) : null}
        <FieldsForm onSubmit={() => void recordExperiment()} disabled={command.busy || lineageDir.trim() === ''}>
          <TextField label="Lineage folder" value={lineageDir} onChange={(e) => setLineageDir(e.target.value)} />
          <TextField label="Experiment id" value={experimentId} onChange={(e) => setExperimentId(e.target.value)} />
          <div className="tq-row">
            <Button type="submit" disabled={command.busy || lineageDir.trim() === ''}>
              Record experiment
            </Button>
            <Button disabled={command.busy || lineageDir.trim() === ''} onClick={list}>
              List experiments
            </Button>
          </div>
        </FieldsForm>
        {record ? (
          <>
            <Facts
              items={[
                ['Experiment', record.experiment_id],
                ['Provider spend', approval ? `approved by ${approval.approved_by} at ${approval.at}` : 'not approved'],
              ]}
            />
            {approval ? null : (
              <Button tone="primary" disabled={command.busy} onClick={approveSpend}>
                Approve provider training spend
              </Button>
            )}
          </>
        ) : null}
        {command.error ? <Notice tone="error">{command.error}</Notice> : null}
        {listing ? <Output label="Experiments">{listing}</Output> : null}
      </Section>
      <BridgePanel
        artifactRoot={artifactRoot}
        runManifestPath={runManifestPath}
        experiment={record ? { lineageDir, experimentId: record.experiment_id } : null}
      />
    </>
  );
}

function BridgePanel({
  artifactRoot,
  runManifestPath,
  experiment,
}: {
  artifactRoot: string;
  runManifestPath: string | null;
  experiment: { lineageDir: string; experimentId: string } | null;
}) {
  const [status, setStatus] = useState<BridgeStatus | null>(null);
  const [requests, setRequests] = useState<string | null>(null);
  const [label, setLabel] = useState('trained');
  const [ref, setRef] = useState('');
  const [incumbent, setIncumbent] = useState('');
  const [queued, setQueued] = useState<string[]>([]);
  const command = useCommand();

  const probe = async () => {
    const result = await command.run(() => benchmarkBridgeStatus(artifactRoot));
    if (result.ok) setStatus(result.value);
  };
  const build = async () => {
    const result = await command.run(async () => {
      await createBenchmarkFromDataset(artifactRoot);
      return benchmarkBridgeStatus(artifactRoot);
    });
    if (result.ok) setStatus(result.value);
  };
  const showRequests = async () => {
    if (!status) return;
    const result = await command.run(() => benchmarkRunRequests(status.benchmark_dir));
    if (result.ok) setRequests(JSON.stringify(result.value, null, 2));
  };
  const adapterRef = async () => {
    if (!runManifestPath) return;
    const result = await command.run(() => trainingArtifactRef(runManifestPath));
    if (result.ok) setRef(result.value.ref);
  };
  const queue = async () => {
    if (!status) return;
    const result = await command.run(() =>
      queueBenchmarkComparisonRun({
        benchmarkDir: status.benchmark_dir,
        localArmLabel: label,
        localArmRef: ref,
        incumbentModel: incumbent,
        experimentId: experiment?.experimentId ?? null,
        lineageDir: experiment?.lineageDir ?? null,
      }),
    );
    if (result.ok) setQueued((seen) => [...seen, result.value.run_id]);
  };

  return (
    <Section
      title="Benchmark bridge"
      description="Comparison runs are queued for the command-line tool's runner; this machine records them and does not run them."
      actions={
        <Button disabled={command.busy || artifactRoot.trim() === ''} onClick={probe}>
          Check benchmark
        </Button>
      }
    >
      {status ? (
        <>
          <Facts
            items={[
              ['Benchmark', status.benchmark_exists ? status.benchmark_dir : 'none yet'],
              ['Can build from dataset', status.from_dataset_available ? 'yes' : 'no'],
            ]}
          />
          {!status.benchmark_exists && status.from_dataset_available ? (
            <Button disabled={command.busy} onClick={build}>
              Build benchmark from dataset
            </Button>
          ) : null}
          {status.benchmark_exists ? (
            <>
              <Button disabled={command.busy} onClick={showRequests}>
                Show run requests
              </Button>
              <FieldsForm onSubmit={() => void queue()} disabled={command.busy || ref === '' || incumbent === ''}>
                <TextField label="Trained arm label" value={label} onChange={(e) => setLabel(e.target.value)} />
                <div className="tq-row">
                  <TextField label="Trained model path" value={ref} onChange={(e) => setRef(e.target.value)} />
                  {runManifestPath ? (
                    <Button disabled={command.busy} onClick={adapterRef}>
                      Use this run&apos;s adapter
                    </Button>
                  ) : null}
                </div>
                <TextField label="Incumbent model" value={incumbent} onChange={(e) => setIncumbent(e.target.value)} />
                <div className="tq-row">
                  <Button type="submit" disabled={command.busy || ref === '' || incumbent === ''}>
                    Queue comparison
                  </Button>
                </div>
              </FieldsForm>
            </>
          ) : null}
        </>
      ) : null}
      {queued.map((id) => (
        <Notice key={id} tone="info">
          {`Comparison ${id} queued: recorded, not run on this machine.`}
        </Notice>
      ))}
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      {requests ? <Output label="Run requests">{requests}</Output> : null}
    </Section>
  );
}
