// The dataset half of the training view: what the inspection found, the column mapping, the
// compile's four steps, the plan with its splits, Goal Card and examples.
import type { ColumnMapping, CustomCompile, ExampleStream, PhaseRecord, RecipeInspection } from '../../trainingCommands';
import { countsInText, Facts, formatCount, Notice, Section, SelectField, splitName } from '../../ui';
import { Sparkbars, StackedBar } from '../../ui/charts';
import { CheckList } from '../../ui/benchmarksCheckList';
import { VirtualList } from '../../ui/trainingVirtualList';

/** The inspection record with the members this view shows beyond the compile's needs. */
export type Inspection = RecipeInspection & {
  confidence?: string;
  method?: string;
  warnings?: string[];
  row_preview?: { input: string; target: string | null }[];
  field_profiles?: { name: string; unique_count: number; profile_kind: string; profile_bars: number[] }[];
};

/** Field profiles read at most this many evenly spaced records. */
export const PROFILE_SAMPLE = 4096;

/**
 * A field's distinct count as what it is: the column's own when every record was read, else a
 * lower bound counted in the sample.
 */
export function distinctText(unique: number, totalRows: number): string {
  if (totalRows <= PROFILE_SAMPLE) return `${formatCount(unique)} distinct`;
  return `at least ${formatCount(unique)} distinct (counted in ${formatCount(PROFILE_SAMPLE)} evenly spaced of ${formatCount(totalRows)} rows)`;
}

export function InspectionPanel({ inspection }: { inspection: Inspection }) {
  return (
    <Section title="Inspection" description="Read on this machine; nothing was sent anywhere.">
      <Facts
        items={[
          ['Recipe', inspection.recipe_id ?? 'none matched'],
          ['Use case', inspection.detected_use_case],
          ['Confidence', inspection.confidence ?? '—'],
          ['Ready', inspection.ready ? 'yes' : 'no'],
          ['Format', `${inspection.source_format} (${inspection.artifact_kind})`],
          ['Rows', formatCount(inspection.evidence.total_rows)],
        ]}
      />
      {inspection.reasons.map((reason) => (
        <p key={reason} className="tq-muted">
          {reason}
        </p>
      ))}
      {(inspection.warnings ?? []).map((warning) => (
        <Notice key={warning} tone="info">
          {countsInText(warning)}
        </Notice>
      ))}
      {(inspection.row_preview ?? []).length > 0 ? (
        <>
          <h3>Preview</h3>
          {inspection.row_preview!.map((row, i) => (
            <p key={i} className="tq-output">
              {row.input} → {row.target ?? '—'}
            </p>
          ))}
        </>
      ) : null}
      {(inspection.field_profiles ?? []).length > 0 ? (
        <>
          <h3>Fields</h3>
          <div>
            {inspection.field_profiles!.map((profile) => (
              <Sparkbars key={profile.name} label={profile.name} bars={profile.profile_bars}>
                {`${profile.profile_kind}, ${distinctText(profile.unique_count, inspection.evidence.total_rows)}`}
              </Sparkbars>
            ))}
          </div>
        </>
      ) : null}
    </Section>
  );
}

const RECIPE_FORMATS = ['json', 'jsonl', 'ndjson'];

/** Whether the compile takes the table route, where a column mapping applies. */
export function usesMapping(sourcePath: string): boolean {
  const name = sourcePath.trim().split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return !RECIPE_FORMATS.includes(dot > 0 ? name.slice(dot + 1).toLowerCase() : '');
}

export function MappingEditor({
  fields,
  mapping,
  onChange,
}: {
  fields: string[];
  mapping: ColumnMapping | null;
  onChange: (mapping: ColumnMapping | null) => void;
}) {
  const draft: ColumnMapping = mapping ?? { input_columns: [], label_column: '', group_column: '' };
  const choices = [{ value: '', text: 'Choose…' }, ...fields.map((f) => ({ value: f, text: f }))];
  return (
    <Section
      title="Column mapping"
      description="Leave it unset to use the command-line tool's recommendation; set all three to use yours."
    >
      <CheckList
        label="Input columns"
        options={fields.map((f) => ({ value: f, text: f }))}
        selected={draft.input_columns}
        onChange={(input_columns) => onChange({ ...draft, input_columns })}
      />
      <div className="tq-row">
        <SelectField
          label="Label column"
          value={draft.label_column}
          options={choices}
          onChange={(e) => onChange({ ...draft, label_column: e.target.value })}
        />
        <SelectField
          label="Group column"
          value={draft.group_column}
          options={choices}
          onChange={(e) => onChange({ ...draft, group_column: e.target.value })}
        />
      </div>
      {mapping ? (
        <button type="button" className="tq-button tq-button--quiet" onClick={() => onChange(null)}>
          Use the recommendation instead
        </button>
      ) : null}
    </Section>
  );
}

export const COMPILE_STEPS = [
  { phase: 'inspecting', text: 'Inspect' },
  { phase: 'preparing_splits', text: 'Prepare splits' },
  { phase: 'planning', text: 'Write plan' },
  { phase: 'compiling', text: 'Goal Card' },
];

/** The compile's four steps: done, under way, or still to come. */
export function CompileSteps({ records, finished }: { records: PhaseRecord[]; finished: boolean }) {
  const reached = records.reduce((most, r) => (r.type === 'phase' && r.total === 4 ? Math.max(most, r.current ?? 0) : most), 0);
  return (
    <ol className="tq-steps" aria-label="Compile progress">
      {COMPILE_STEPS.map((step, i) => {
        const state = i + 1 < reached || (finished && i + 1 <= reached) ? 'done' : i + 1 === reached ? 'active' : 'waiting';
        return (
          <li key={step.phase} data-state={state}>
            {step.text}
            <span className="tq-sr-only">{` (${state})`}</span>
          </li>
        );
      })}
    </ol>
  );
}

function scalarFacts(record: Record<string, unknown>): [string, string][] {
  return Object.entries(record)
    .filter(([, v]) => typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean')
    .map(([k, v]) => [k, String(v)]);
}

export function PlanPanel({
  compiled,
  examples,
  onShowExamples,
}: {
  compiled: CustomCompile;
  examples: ExampleStream | null;
  onShowExamples: () => void;
}) {
  const goal = compiled.goal_card as unknown as Record<string, unknown>;
  return (
    <Section
      title="Plan"
      actions={
        <button type="button" className="tq-button tq-button--default" onClick={onShowExamples}>
          Show train examples
        </button>
      }
    >
      <Facts
        items={[
          ['Plan', compiled.plan.plan_path],
          ['Recipe', compiled.recipe_id],
          ['Task', compiled.task_kind],
          ['Model', compiled.plan.output_model_name],
          ['Rows', compiled.plan.artifacts.map((a) => `${splitName(a.artifact_role)} ${a.row_count}`).join(', ')],
          ['Environment', `${compiled.environment_status} (${compiled.environment_proposal_path})`],
          ['Spend', `$${compiled.spend_usd}`],
        ]}
      />
      {compiled.plan.artifacts.length > 0 ? (
        <StackedBar
          caption="Split sizes"
          parts={compiled.plan.artifacts.map((a) => ({ label: splitName(a.artifact_role), value: a.row_count }))}
        />
      ) : null}
      <h3>Goal Card</h3>
      <Facts items={scalarFacts(goal)} />
      {compiled.goal_card.training_preview.map((row, i) => (
        <p key={i} className="tq-muted">
          {row.input} → {row.target ?? '—'}
        </p>
      ))}
      {examples ? <ExampleList examples={examples} /> : null}
    </Section>
  );
}

export function ExampleList({ examples }: { examples: ExampleStream }) {
  return (
    <>
      <p className="tq-muted">
        {examples.examples.length} of {examples.total} train examples{examples.truncated ? ' (truncated)' : ''}
      </p>
      <VirtualList
        label="Train examples"
        items={examples.examples}
        render={(example, i) => (
          <>
            <span className="tq-muted">{i + 1}</span>
            <span>{example.input}</span>
            <span className="tq-muted">→ {example.target ?? '—'}</span>
          </>
        )}
      />
    </>
  );
}
