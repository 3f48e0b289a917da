import { useCallback, useEffect, useState } from 'react';
import { Channel } from '../bridge';
import {
  compileCustomTrainingPlan,
  inspectTrainingRecipe,
  proposeTrainingEnvironment,
  remoteTrainingExamples,
  TRAINING_PROFILES,
  type AnalysisRoute,
  type ArchitectResult,
  type ColumnMapping,
  type CustomCompile,
  type ExampleStream,
  type PhaseRecord,
} from '../trainingCommands';
import {
  prepareRemoteClassificationTraining,
  prepareRemoteTrainingRecipe,
  trainingThreadSave,
  type RunReceipt,
  type TrainingPlan,
  type TrainingThread,
} from '../trainingRunsCommands';
import { Button, Facts, FieldsForm, Notice, Output, PageHeader, Section, SelectField, TextField, useBackendEvent } from '../ui';
import { useCommand } from '../useCommand';
import { LineagePanel, OutcomePanel, type ExperimentChoice } from './training/lineagePanel';
import { BackendTable, CapabilitiesPanel, LocalFineTune, RecoverRun, RunMonitor, StartRun } from './training/runsPanel';
import { AgentApprovalPanel } from './training/trainingApproval';
import { CompileSteps, InspectionPanel, MappingEditor, PlanPanel, usesMapping, type Inspection } from './training/trainingPlan';
import { ThreadsPanel } from './training/trainingThreads';
import { ArchitectSteps, architectFailureText, blockerText } from './training/architect';
import { anthropicModels, type AnthropicModel } from '../chatCommands';

// Every route but "local" sends a sample of the file to a model off this machine, so no route
// is preselected: the user picks one knowing that.
const ROUTES: { value: '' | AnalysisRoute; text: string }[] = [
  { value: '', text: 'Choose a route…' },
  { value: 'local', text: 'Local model (stays on this machine)' },
  { value: 'cloud', text: 'Tarnquiver cloud (sends a sample off this machine)' },
  { value: 'anthropic', text: 'Anthropic (sends a sample off this machine)' },
];

const baseName = (path: string) => path.trim().split('/').pop() || path;
const text = (value: unknown) => (typeof value === 'string' ? value : '');

// The plan as the run and approval panels need it; a plan record missing these members is not
// offered for runs at all.
function asPlan(value: unknown): TrainingPlan | null {
  const plan = value as Partial<TrainingPlan> | null | undefined;
  return plan &&
    typeof plan.plan_id === 'string' &&
    typeof plan.plan_path === 'string' &&
    typeof plan.split_hash === 'string' &&
    typeof plan.maximum_spend_usd === 'number' &&
    Array.isArray(plan.artifacts)
    ? (plan as TrainingPlan)
    : null;
}

interface Thread {
  id: string;
  title: string;
}

export function TrainingView() {
  const [thread, setThread] = useState<Thread | null>(null);
  const [threadsVersion, setThreadsVersion] = useState(0);
  const [artifactRoot, setArtifactRoot] = useState('');
  const [sourcePath, setSourcePath] = useState('');
  const [profile, setProfile] = useState(TRAINING_PROFILES[0]);
  const [outputName, setOutputName] = useState('');
  const [records, setRecords] = useState<PhaseRecord[]>([]);
  const [compileDone, setCompileDone] = useState(false);
  const [inspection, setInspection] = useState<Inspection | null>(null);
  const [mapping, setMapping] = useState<ColumnMapping | null>(null);
  const [compiled, setCompiled] = useState<CustomCompile | null>(null);
  const [examples, setExamples] = useState<ExampleStream | null>(null);
  const [route, setRoute] = useState<'' | AnalysisRoute>('');
  const [slotId, setSlotId] = useState('');
  const [anthropicModel, setAnthropicModel] = useState('');
  const [anthropicChoices, setAnthropicChoices] = useState<AnthropicModel[] | null>(null);
  const [architect, setArchitect] = useState<PhaseRecord[]>([]);
  const [draft, setDraft] = useState('');
  const [proposal, setProposal] = useState<ArchitectResult | null>(null);
  const [planPath, setPlanPath] = useState('');
  const [paidPlan, setPaidPlan] = useState<TrainingPlan | null>(null);
  const [spend, setSpend] = useState('');
  const [receipt, setReceipt] = useState<RunReceipt | null>(null);
  const [finished, setFinished] = useState<RunReceipt | null>(null);
  const [experiment, setExperiment] = useState<ExperimentChoice | null>(null);
  const command = useCommand();
  const examplesCommand = useCommand();
  const architectCommand = useCommand();
  const paidCommand = useCommand();
  const saveCommand = useCommand();

  const plan = asPlan(paidPlan ?? compiled?.plan);

  // The Anthropic route runs the model the user picks; the list is asked for once it is chosen.
  useEffect(() => {
    if (route !== 'anthropic' || anthropicChoices !== null) return;
    void anthropicModels().then(
      (models) => {
        setAnthropicChoices(models);
        setAnthropicModel((picked) => picked || (models[0]?.id ?? ''));
      },
      () => setAnthropicChoices([]),
    );
  }, [route, anthropicChoices]);
  const modelMissing = route === 'anthropic' && anthropicModel.trim() === '';

  const save = (flow: Record<string, unknown>, root = artifactRoot, source = sourcePath) => {
    const current = thread ?? { id: `thread-${Date.now()}`, title: baseName(source) };
    setThread(current);
    void saveCommand
      .run(() =>
        trainingThreadSave({
          threadId: current.id,
          title: current.title,
          artifactRoot: root,
          workload: { source_path: source },
          flow,
          status: 'active',
        }),
      )
      .then((r) => {
        if (r.ok) setThreadsVersion((v) => v + 1);
      });
  };

  const inspect = async (path: string) => {
    const inspected = await command.run(() => inspectTrainingRecipe(path));
    if (inspected.ok) setInspection(inspected.value as Inspection);
    return inspected;
  };

  // A file dropped on the window arrives with its absolute path and is inspected at once.
  useBackendEvent<{ paths?: unknown }>('file-drop', (payload) => {
    const dropped = Array.isArray(payload?.paths) ? payload.paths.find((p): p is string => typeof p === 'string') : undefined;
    if (!dropped) return;
    setSourcePath(dropped);
    setMapping(null);
    void inspect(dropped);
  });

  const compile = async () => {
    setCompiled(null);
    setExamples(null);
    setPaidPlan(null);
    setCompileDone(false);
    const inspected = await inspect(sourcePath);
    if (!inspected.ok) return;
    setRecords([]);
    const onEvent = new Channel<PhaseRecord>((record) => setRecords((seen) => [...seen, record]));
    const result = await command.run(() =>
      compileCustomTrainingPlan({
        artifactRoot,
        sourcePath,
        mapping: usesMapping(sourcePath) ? mapping : null,
        modelProfile: profile,
        outputModelName: outputName.trim() === '' ? null : outputName,
        onEvent,
      }),
    );
    onEvent.close();
    if (!result.ok) return;
    setCompileDone(true);
    setCompiled(result.value);
    setPlanPath(result.value.plan.plan_path);
    save({ plan_path: result.value.plan.plan_path });
  };

  const showExamples = async () => {
    if (!compiled) return;
    const result = await examplesCommand.run(() => remoteTrainingExamples(compiled.plan.plan_path));
    if (result.ok) setExamples(result.value);
  };

  const propose = async () => {
    if (!inspection || route === '' || modelMissing) return;
    setArchitect([]);
    setDraft('');
    setProposal(null);
    const onEvent = new Channel<PhaseRecord>((record) => {
      if (record.type === 'draft_delta') setDraft((seen) => seen + (record.text ?? ''));
      else setArchitect((seen) => [...seen, record]);
    });
    const result = await architectCommand.run(() =>
      proposeTrainingEnvironment({
        sourcePath,
        artifactRoot,
        expectedSourceSha256: inspection.source_sha256,
        route,
        model: route === 'anthropic' ? anthropicModel.trim() : null,
        slotId: slotId.trim() === '' ? null : Number(slotId),
        detectedUseCase: inspection.detected_use_case,
        taskKind: inspection.task_kind ?? 'unknown',
        evaluator: inspection.evaluator,
        totalRows: inspection.evidence.total_rows,
        sourceFormat: inspection.source_format,
        artifactKind: inspection.artifact_kind,
        fieldNames: inspection.field_names,
        onEvent,
      }),
    );
    onEvent.close();
    if (result.ok) setProposal(result.value);
  };

  const preparePaid = async () => {
    if (!compiled) return;
    const maximumSpendUsd = Number(spend);
    const result = await paidCommand.run(() =>
      compiled.dataset_manifest_path
        ? prepareRemoteClassificationTraining(compiled.dataset_manifest_path, profile, maximumSpendUsd)
        : prepareRemoteTrainingRecipe({
            sourcePath,
            artifactRoot,
            expectedSourceSha256: inspection?.source_sha256 ?? '',
            recipeId: compiled.recipe_id,
            modelProfile: profile,
            maximumSpendUsd,
          }),
    );
    if (!result.ok) return;
    setPaidPlan(result.value);
    setPlanPath(result.value.plan_path);
    save({ plan_path: result.value.plan_path });
  };

  const started = (next: RunReceipt) => {
    setReceipt(next);
    setFinished(null);
    save({ plan_path: planPath, run_manifest_path: next.run_manifest_path });
  };

  const resume = (saved: TrainingThread) => {
    setThread({ id: saved.thread_id, title: saved.title });
    setArtifactRoot(saved.artifact_root);
    const workload = (saved.workload ?? {}) as Record<string, unknown>;
    const flow = (saved.flow ?? {}) as Record<string, unknown>;
    setSourcePath(text(workload.source_path));
    setPlanPath(text(flow.plan_path));
    setInspection(null);
    setCompiled(null);
    setPaidPlan(null);
    setReceipt(null);
    setFinished(null);
  };

  const startNew = () => {
    setThread(null);
    setSourcePath('');
    setInspection(null);
    setMapping(null);
    setCompiled(null);
    setPaidPlan(null);
    setPlanPath('');
    setReceipt(null);
    setFinished(null);
    setRecords([]);
  };

  const onTerminal = useCallback((done: RunReceipt) => setFinished(done), []);

  return (
    <div className="tq-view">
      <PageHeader title="Training">
        Compile a dropped table or JSON lines file into a plan, then train it here or on the managed service.
      </PageHeader>
      <ThreadsPanel currentId={thread?.id ?? null} version={threadsVersion} onResume={resume} onNew={startNew} />
      {saveCommand.error ? <Notice tone="error">{saveCommand.error}</Notice> : null}
      <Section title="Compile a plan" description="Nothing is uploaded and no provider is called. Drop a file on the window to inspect it.">
        <FieldsForm onSubmit={() => void compile()} disabled={command.busy || !artifactRoot || !sourcePath}>
          <TextField label="Workload folder" value={artifactRoot} onChange={(e) => setArtifactRoot(e.target.value)} />
          <TextField label="Dataset file" value={sourcePath} onChange={(e) => setSourcePath(e.target.value)} />
          <SelectField
            label="Profile"
            value={profile}
            options={TRAINING_PROFILES.map((p) => ({ value: p, text: p }))}
            onChange={(e) => setProfile(e.target.value)}
          />
          <TextField label="Model name (optional)" value={outputName} onChange={(e) => setOutputName(e.target.value)} />
          <div className="tq-row">
            <Button disabled={command.busy || !sourcePath} onClick={() => void inspect(sourcePath)}>
              Inspect
            </Button>
            <Button type="submit" tone="primary" disabled={command.busy || !artifactRoot || !sourcePath}>
              Compile
            </Button>
          </div>
        </FieldsForm>
        {records.length > 0 ? <CompileSteps records={records} finished={compileDone} /> : null}
        {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      </Section>
      {inspection ? <InspectionPanel inspection={inspection} /> : null}
      {inspection && usesMapping(sourcePath) ? (
        <MappingEditor fields={inspection.field_names} mapping={mapping} onChange={setMapping} />
      ) : null}
      {compiled ? <PlanPanel compiled={compiled} examples={examples} onShowExamples={showExamples} /> : null}
      {examplesCommand.error ? <Notice tone="error">{examplesCommand.error}</Notice> : null}
      {inspection ? (
        <Section
          title="Environment proposal"
          description="A model reads a bounded sample of the file and drafts a training environment."
        >
          <FieldsForm onSubmit={() => void propose()} disabled={architectCommand.busy || route === '' || modelMissing}>
            <SelectField label="Route" value={route} options={ROUTES} onChange={(e) => setRoute(e.target.value as '' | AnalysisRoute)} />
            {route !== '' && route !== 'local' ? (
              <Notice tone="info">This route sends a sample of the dataset off this machine.</Notice>
            ) : null}
            {route === 'local' ? <TextField label="Slot" value={slotId} onChange={(e) => setSlotId(e.target.value)} /> : null}
            {route === 'anthropic' ? (
              anthropicChoices && anthropicChoices.length > 0 ? (
                <SelectField
                  label="Anthropic model"
                  value={anthropicModel}
                  options={anthropicChoices.map((m) => ({ value: m.id, text: m.label || m.id }))}
                  onChange={(e) => setAnthropicModel(e.target.value)}
                />
              ) : (
                <TextField
                  label="Anthropic model"
                  placeholder="Anthropic model id"
                  value={anthropicModel}
                  onChange={(e) => setAnthropicModel(e.target.value)}
                />
              )
            ) : null}
            <div className="tq-row">
              <Button type="submit" disabled={architectCommand.busy || route === '' || modelMissing}>
                Propose environment
              </Button>
            </div>
          </FieldsForm>
          {architect.length > 0 ? (
            <ArchitectSteps records={architect} finished={proposal !== null} failed={!architectCommand.busy && architectCommand.error !== null} />
          ) : null}
          {draft ? <Output label="Draft">{draft}</Output> : null}
          {architectCommand.error ? (
            <Notice tone="error">{architectFailureText(architectCommand.error, route)}</Notice>
          ) : null}
          {proposal ? (
            <>
              <Facts
                items={[
                  ['Dataset', proposal.dataset_summary],
                  ['Goal', proposal.target_goal],
                  ['Environment', proposal.environment_summary],
                  ['Validation', proposal.validation_summary],
                  ['Check', proposal.plan_check.status],
                  ['Executable', (proposal as { executable?: boolean }).executable ? 'yes' : 'no, advisory only'],
                  ['Sample left this machine', proposal.remote_content_shared ? 'yes' : 'no'],
                  ['Proposal', proposal.proposal_path],
                ]}
              />
              {proposal.plan_check.warnings.length > 0 ? (
                <>
                  <h3>Blockers</h3>
                  <ul aria-label="Blockers">
                    {proposal.plan_check.warnings.map((warning) => (
                      <li key={warning}>{blockerText(warning)}</li>
                    ))}
                  </ul>
                </>
              ) : null}
              {text((proposal as { next_step?: unknown }).next_step) ? (
                <p className="tq-muted">{text((proposal as { next_step?: unknown }).next_step)}</p>
              ) : null}
            </>
          ) : null}
        </Section>
      ) : null}
      <CapabilitiesPanel />
      <Section title="Plan for runs" description="A run uses the plan file below; a paid plan carries its spend limit.">
        <TextField label="Plan file" value={planPath} onChange={(e) => setPlanPath(e.target.value)} />
        {compiled ? (
          <FieldsForm onSubmit={() => void preparePaid()} disabled={paidCommand.busy || spend.trim() === ''}>
            <div className="tq-row">
              <TextField label="Maximum spend (USD)" inputMode="decimal" value={spend} onChange={(e) => setSpend(e.target.value)} />
              <Button type="submit" disabled={paidCommand.busy || spend.trim() === ''}>
                Prepare paid plan
              </Button>
            </div>
          </FieldsForm>
        ) : null}
        {paidCommand.error ? <Notice tone="error">{paidCommand.error}</Notice> : null}
        <RecoverRun planPath={planPath} manifestPath={compiled?.dataset_manifest_path ?? null} onFound={started} />
      </Section>
      {plan && plan.maximum_spend_usd > 0 ? (
        <StartRun
          plan={plan}
          gate={experiment?.approved ? { lineageDir: experiment.lineageDir, experimentId: experiment.experimentId } : null}
          onStarted={started}
        />
      ) : null}
      {receipt ? <RunMonitor key={receipt.run_manifest_path} receipt={receipt} onTerminal={onTerminal} /> : null}
      {finished ? <OutcomePanel runManifestPath={finished.run_manifest_path} /> : null}
      <LocalFineTune planPath={planPath} />
      <BackendTable planPath={planPath} />
      <LineagePanel
        planPath={planPath}
        manifestPath={compiled?.dataset_manifest_path ?? null}
        artifactRoot={artifactRoot}
        runManifestPath={finished?.run_manifest_path ?? receipt?.run_manifest_path ?? null}
        onExperiment={setExperiment}
      />
      {plan ? <AgentApprovalPanel plan={plan} experiment={experiment} /> : null}
    </div>
  );
}
