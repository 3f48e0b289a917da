// Typed wrappers over the training-plan commands: inspect a dropped file, compile it into a
// zero-spend plan with its Goal Card, list its train examples, and ask the environment architect.
import { Channel, invoke } from './bridge';

export interface PhaseRecord {
  type: 'phase' | 'draft_delta';
  phase: string;
  message?: string;
  current?: number;
  total?: number;
  text?: string;
}

export interface RecipeInspection {
  source_sha256: string;
  source_format: string;
  artifact_kind: string;
  field_names: string[];
  detected_use_case: string;
  recipe_id: string | null;
  task_kind: string | null;
  evaluator: string | null;
  ready: boolean;
  reasons: string[];
  evidence: { total_rows: number };
}

export interface ColumnMapping {
  input_columns: string[];
  label_column: string;
  group_column: string;
}

export interface GoalCardPreview {
  source_split: string;
  input?: string;
  target?: string | null;
}

export interface CustomCompile {
  recipe_id: string;
  task_kind: string;
  mapping: ColumnMapping | null;
  dataset_manifest_path: string | null;
  environment_proposal_path: string;
  environment_status: string;
  spend_usd: number;
  plan: { plan_path: string; output_model_name: string; artifacts: { artifact_role: string; row_count: number }[] };
  goal_card: { training_preview: GoalCardPreview[] };
}

export interface ExampleStream {
  examples: { input: string; target: string | null }[];
  total: number;
  truncated: boolean;
}

export interface ArchitectResult {
  proposal_path: string;
  dataset_summary: string;
  target_goal: string;
  environment_summary: string;
  validation_summary: string;
  remote_content_shared: boolean;
  plan_check: { status: string; warnings: string[] };
}

export const TRAINING_PROFILES = ['tarnquiver/auto', 'tarnquiver/fast', 'tarnquiver/balanced', 'tarnquiver/quality'];

export const inspectTrainingRecipe = (path: string) =>
  invoke<RecipeInspection>('inspect_remote_training_recipe', { path });

export const compileCustomTrainingPlan = (args: {
  artifactRoot: string;
  sourcePath: string;
  mapping: ColumnMapping | null;
  modelProfile: string;
  outputModelName: string | null;
  onEvent: Channel<PhaseRecord>;
}) => invoke<CustomCompile>('compile_custom_training_plan', args);

export const remoteTrainingExamples = (planPath: string) =>
  invoke<ExampleStream>('remote_training_examples', { planPath });

export type AnalysisRoute = 'local' | 'cloud' | 'anthropic';

export const proposeTrainingEnvironment = (args: {
  sourcePath: string;
  artifactRoot: string;
  expectedSourceSha256: string;
  route: AnalysisRoute;
  model: string | null;
  slotId: number | null;
  detectedUseCase: string;
  taskKind: string;
  evaluator: string | null;
  totalRows: number;
  sourceFormat: string;
  artifactKind: string;
  fieldNames: string[];
  onEvent: Channel<PhaseRecord>;
}) => invoke<ArchitectResult>('propose_training_environment_with_vesk', args);
