import { useState } from 'react';
import { Channel } from '../bridge';
import {
  compileCustomTrainingPlan,
  inspectTrainingRecipe,
  proposeTrainingEnvironment,
  remoteTrainingExamples,
  TRAINING_PROFILES,
  type AnalysisRoute,
  type ArchitectResult,
  type CustomCompile,
  type ExampleStream,
  type PhaseRecord,
  type RecipeInspection,
} from '../trainingCommands';
import { Button, Facts, Notice, PageHeader, Section, SelectField, TextField } from '../ui';
import { useCommand } from '../useCommand';

// Every route but "local" sends a sample of the file to a model off this machine, so no route
// is preselected: the user picks one knowing that.
const ROUTES: { value: '' | AnalysisRoute; text: string }[] = [
  { value: '', text: 'Choose a route…' },
  { value: 'local', text: 'Local model (stays on this machine)' },
  { value: 'cloud', text: 'Tarnquiver cloud (sends a sample off this machine)' },
  { value: 'anthropic', text: 'Anthropic (sends a sample off this machine)' },
];

function phaseLine(record: PhaseRecord): string | null {
  return record.type === 'phase' ? `${record.current}/${record.total} ${record.message}` : null;
}

export function TrainingView() {
  const [artifactRoot, setArtifactRoot] = useState('');
  const [sourcePath, setSourcePath] = useState('');
  const [profile, setProfile] = useState(TRAINING_PROFILES[0]);
  const [outputName, setOutputName] = useState('');
  const [phases, setPhases] = useState<string[]>([]);
  const [inspection, setInspection] = useState<RecipeInspection | null>(null);
  const [compiled, setCompiled] = useState<CustomCompile | null>(null);
  const [examples, setExamples] = useState<ExampleStream | null>(null);
  const [route, setRoute] = useState<'' | AnalysisRoute>('');
  const [slotId, setSlotId] = useState('');
  const [proposal, setProposal] = useState<ArchitectResult | null>(null);
  const command = useCommand();

  const listen = () => {
    setPhases([]);
    return new Channel<PhaseRecord>((record) => {
      const line = phaseLine(record);
      if (line) setPhases((seen) => [...seen, line]);
    });
  };

  const compile = async () => {
    setCompiled(null);
    setExamples(null);
    const inspected = await command.run(() => inspectTrainingRecipe(sourcePath));
    if (!inspected.ok) return;
    setInspection(inspected.value);
    const onEvent = listen();
    const result = await command.run(() =>
      compileCustomTrainingPlan({
        artifactRoot,
        sourcePath,
        mapping: null,
        modelProfile: profile,
        outputModelName: outputName.trim() === '' ? null : outputName,
        onEvent,
      }),
    );
    onEvent.close();
    if (result.ok) setCompiled(result.value);
  };

  const showExamples = async () => {
    if (!compiled) return;
    const result = await command.run(() => remoteTrainingExamples(compiled.plan.plan_path));
    if (result.ok) setExamples(result.value);
  };

  const propose = async () => {
    if (!inspection || route === '') return;
    const onEvent = listen();
    const result = await command.run(() =>
      proposeTrainingEnvironment({
        sourcePath,
        artifactRoot,
        expectedSourceSha256: inspection.source_sha256,
        route,
        model: null,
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

  return (
    <div className="tq-view">
      <PageHeader title="Training">Compile a dropped table or JSON lines file into a local, zero-spend plan.</PageHeader>
      <Section title="Compile a plan" description="Nothing is uploaded and no provider is called.">
        <TextField label="Workload folder" value={artifactRoot} onChange={(e) => setArtifactRoot(e.target.value)} />
        <TextField label="Dataset file" value={sourcePath} onChange={(e) => setSourcePath(e.target.value)} />
        <SelectField
          label="Profile"
          value={profile}
          options={TRAINING_PROFILES.map((p) => ({ value: p, text: p }))}
          onChange={(e) => setProfile(e.target.value)}
        />
        <TextField label="Model name (optional)" value={outputName} onChange={(e) => setOutputName(e.target.value)} />
        <Button tone="primary" disabled={command.busy || !artifactRoot || !sourcePath} onClick={compile}>
          Compile
        </Button>
        {phases.map((line) => (
          <p key={line} className="tq-muted">
            {line}
          </p>
        ))}
        {command.error ? <Notice tone="error">{command.error}</Notice> : null}
      </Section>
      {compiled ? (
        <Section title="Plan" actions={<Button onClick={showExamples}>Show train examples</Button>}>
          <Facts
            items={[
              ['Plan', compiled.plan.plan_path],
              ['Recipe', compiled.recipe_id],
              ['Task', compiled.task_kind],
              ['Model', compiled.plan.output_model_name],
              ['Rows', compiled.plan.artifacts.map((a) => `${a.artifact_role} ${a.row_count}`).join(', ')],
              ['Environment', `${compiled.environment_status} (${compiled.environment_proposal_path})`],
            ]}
          />
          {compiled.goal_card.training_preview.map((row, i) => (
            <p key={i} className="tq-muted">
              {row.input} → {row.target ?? '—'}
            </p>
          ))}
          {examples ? (
            <p className="tq-muted">
              {examples.examples.length} of {examples.total} train examples{examples.truncated ? ' (truncated)' : ''}
            </p>
          ) : null}
        </Section>
      ) : null}
      {inspection ? (
        <Section
          title="Environment proposal"
          description="A model reads a bounded sample of the file and drafts a training environment."
        >
          <SelectField
            label="Route"
            value={route}
            options={ROUTES}
            onChange={(e) => setRoute(e.target.value as '' | AnalysisRoute)}
          />
          {route !== '' && route !== 'local' ? (
            <Notice tone="info">This route sends a sample of the dataset off this machine.</Notice>
          ) : null}
          {route === 'local' ? (
            <TextField label="Slot" value={slotId} onChange={(e) => setSlotId(e.target.value)} />
          ) : null}
          <Button disabled={command.busy || route === ''} onClick={propose}>
            Propose environment
          </Button>
          {proposal ? (
            <Facts
              items={[
                ['Dataset', proposal.dataset_summary],
                ['Goal', proposal.target_goal],
                ['Environment', proposal.environment_summary],
                ['Validation', proposal.validation_summary],
                ['Check', `${proposal.plan_check.status} ${proposal.plan_check.warnings.join(', ')}`],
                ['Proposal', proposal.proposal_path],
              ]}
            />
          ) : null}
        </Section>
      ) : null}
    </div>
  );
}
