// From a dropped file to a prepared dataset: compile, inspect the table's columns, pick the
// label, leakage group and inputs, prepare the splits, and preview the training rows.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Channel } from '../../bridge';
import {
  compileDroppedWorkload,
  inspectDroppedCsv,
  localClassificationTrainingExamples,
  prepareDroppedCsvClassification,
  type ClassificationDataset,
  type CompileResult,
  type CsvInspection,
  type TrainingPreview,
  type ColumnProfile,
  type WorkloadDropEvent,
} from '../../classifierCommands';
import { Badge, Button, DataTable, Facts, InlineForm, Notice, Section, SelectField, splitName, TextField, useBackendEvent } from '../../ui';
import { ProfileBars, StackedBar } from '../../ui/charts';
import { useCommand } from '../../useCommand';
import { folderOf } from './format';

/** More inputs than this are refused by the preparer. */
export const MAX_INPUT_COLUMNS = 127;

const PHASES: WorkloadDropEvent['type'][] = ['validating', 'compiling'];
const PHASE_TEXT = { validating: 'Checking the dropped item', compiling: 'Compiling its Workload Card' };

const columnName = (column: { name?: string; column?: string }, index: number) =>
  column.name ?? column.column ?? `column ${index + 1}`;

interface Mapping {
  label: string;
  group: string;
  inputs: string[];
}

function recommended(inspection: CsvInspection): Mapping {
  const rec = (inspection.recommended_mapping ?? {}) as Partial<{
    label_column: string | null;
    group_column: string | null;
    input_columns: string[];
  }>;
  const label = rec.label_column ?? '';
  const group = rec.group_column ?? '';
  const inputs = (rec.input_columns ?? []).filter((name) => name !== label && name !== group).slice(0, MAX_INPUT_COLUMNS);
  return { label, group, inputs };
}

function MappingPicker({
  columns,
  mapping,
  onChange,
}: {
  columns: string[];
  mapping: Mapping;
  onChange: (mapping: Mapping) => void;
}) {
  const choose = (role: 'label' | 'group', name: string) => {
    const other = role === 'label' ? mapping.group : mapping.label;
    // The label and the group must be different columns, and neither may be an input.
    const next = { ...mapping, [role]: name, ...(name !== '' && name === other ? { [role === 'label' ? 'group' : 'label']: '' } : {}) };
    next.inputs = mapping.inputs.filter((input) => input !== next.label && input !== next.group);
    onChange(next);
  };
  const toggle = (name: string, on: boolean) =>
    onChange({ ...mapping, inputs: on ? [...mapping.inputs, name] : mapping.inputs.filter((input) => input !== name) });
  const options = [{ value: '', text: 'Choose a column' }, ...columns.map((name) => ({ value: name, text: name }))];
  const full = mapping.inputs.length >= MAX_INPUT_COLUMNS;
  return (
    <div>
      <div className="tq-row tq-row--top">
        <SelectField label="Label" value={mapping.label} options={options} onChange={(e) => choose('label', e.target.value)} />
        <SelectField
          label="Leakage group"
          value={mapping.group}
          options={options}
          onChange={(e) => choose('group', e.target.value)}
        />
      </div>
      <fieldset className="tq-row">
        <legend>
          Inputs ({mapping.inputs.length} of at most {MAX_INPUT_COLUMNS})
        </legend>
        {columns.map((name) => {
          const role = name === mapping.label ? 'label' : name === mapping.group ? 'group' : null;
          const checked = mapping.inputs.includes(name);
          return (
            <label key={name} className="tq-small">
              <input
                type="checkbox"
                checked={checked}
                disabled={role !== null || (!checked && full)}
                onChange={(e) => toggle(name, e.target.checked)}
              />{' '}
              {name}
              {role ? <span className="tq-muted"> ({role})</span> : null}
            </label>
          );
        })}
      </fieldset>
    </div>
  );
}

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** The counts a column profile carries, as a line under its histogram. */
export function profileCounts(column: ColumnProfile): string {
  const unique = count(column.unique_count);
  const missing = count(column.missing_count);
  const longest = count(column.max_chars);
  return [
    unique !== null ? `${unique} distinct ${unique === 1 ? 'value' : 'values'}` : null,
    missing !== null ? `${missing} missing` : null,
    longest !== null && column.profile_kind === 'text' ? `up to ${longest} characters` : null,
  ]
    .filter(Boolean)
    .join(' · ');
}

/** The category names behind the bars, when the profile names them ({value, count} pairs). */
function topLabels(column: ColumnProfile): string[] | undefined {
  const top = column.top_values;
  if (!Array.isArray(top)) return undefined;
  return top.map((entry) =>
    entry && typeof entry === 'object' ? `${String((entry as { value?: unknown }).value)} (${String((entry as { count?: unknown }).count)})` : String(entry),
  );
}

function Inspection({ inspection }: { inspection: CsvInspection }) {
  const names = inspection.columns.map(columnName);
  return (
    <>
      <div className="tq-profiles">
        {inspection.columns.map((column, i) => (
          <div key={names[i]}>
            <p className="tq-small">
              {names[i]} <Badge>{column.profile_kind}</Badge>
            </p>
            <ProfileBars caption={`Profile of ${names[i]}`} values={column.profile_bars} labels={topLabels(column)} />
            <p className="tq-muted tq-small">{profileCounts(column)}</p>
          </div>
        ))}
      </div>
      {inspection.row_preview.length > 0 ? (
        <DataTable label="Row preview" head={['Row', ...names]}>
          {inspection.row_preview.map((row) => (
            <tr key={row.row_number}>
              <td className="tq-num">{row.row_number}</td>
              {names.map((name) => (
                <td key={name}>{row.values[name] ?? ''}</td>
              ))}
            </tr>
          ))}
        </DataTable>
      ) : null}
    </>
  );
}

function Preview({ preview }: { preview: TrainingPreview }) {
  return (
    <DataTable
      label="Training preview"
      caption={`${preview.examples.length} of ${preview.row_count} training rows`}
      head={['Row', 'Text', 'Label']}
    >
      {preview.examples.map((example) => (
        <tr key={example.example_id}>
          <td className="tq-num">{example.row_number}</td>
          <td>
            {example.text} {example.truncated ? <Badge>shortened</Badge> : null}
          </td>
          <td>{example.label}</td>
        </tr>
      ))}
    </DataTable>
  );
}

/** The whole road up to a prepared dataset; `onPrepared` hands its manifest to training. */
export function DropPanel({ onPrepared }: { onPrepared: (manifestPath: string) => void }) {
  const [path, setPath] = useState('');
  const [phase, setPhase] = useState<WorkloadDropEvent['type'] | null>(null);
  const [compiled, setCompiled] = useState<CompileResult | null>(null);
  // The delimited file to inspect: the dropped item itself, or a table inside a dropped folder.
  const [tablePath, setTablePath] = useState('');
  const [inspection, setInspection] = useState<CsvInspection | null>(null);
  const [mapping, setMapping] = useState<Mapping>({ label: '', group: '', inputs: [] });
  const [dataset, setDataset] = useState<ClassificationDataset | null>(null);
  const [preview, setPreview] = useState<TrainingPreview | null>(null);
  const channel = useRef<Channel<WorkloadDropEvent> | null>(null);
  const { busy, error, run } = useCommand();
  useEffect(() => () => channel.current?.close(), []);

  const compile = async (dropped: string) => {
    channel.current?.close();
    setCompiled(null);
    setInspection(null);
    setDataset(null);
    setPreview(null);
    setPhase(null);
    const onEvent = new Channel<WorkloadDropEvent>((event) => setPhase(event.type));
    channel.current = onEvent;
    const done = await run(() => compileDroppedWorkload(dropped, onEvent));
    if (done.ok) {
      setCompiled(done.value);
      setTablePath(dropped);
    }
  };
  // The window hands dropped files to the page as paths; the first one is the item.
  useBackendEvent<{ paths?: unknown }>('file-drop', (payload) => {
    const first = Array.isArray(payload?.paths) ? payload.paths.find((p): p is string => typeof p === 'string') : undefined;
    if (!first || busy) return;
    setPath(first);
    void compile(first);
  });

  const artifactRoot = compiled ? folderOf(compiled.workload_card_path) : '';
  const inspect = async () => {
    const done = await run(() => inspectDroppedCsv(tablePath, artifactRoot));
    if (done.ok) {
      setInspection(done.value);
      setMapping(recommended(done.value));
      setDataset(null);
      setPreview(null);
    }
  };
  const prepare = async () => {
    const done = await run(async () => {
      const prepared = await prepareDroppedCsvClassification({
        path: tablePath,
        artifactRoot,
        inputColumns: mapping.inputs,
        labelColumn: mapping.label,
        groupColumn: mapping.group,
      });
      setDataset(prepared);
      return localClassificationTrainingExamples(prepared.manifest_path);
    });
    if (done.ok) setPreview(done.value);
  };
  useEffect(() => {
    if (dataset) onPrepared(dataset.manifest_path);
  }, [dataset, onPrepared]);

  const columns = useMemo(() => (inspection ? inspection.columns.map(columnName) : []), [inspection]);
  const mappingReady = mapping.label !== '' && mapping.group !== '' && mapping.inputs.length > 0;

  return (
    <Section title="Drop a file" description="Drop a table on the window, or give its path. Its rows stay on this machine.">
      <div className="tq-drop">
        <InlineForm onSubmit={() => void compile(path)}>
          <TextField label="Dropped item" value={path} onChange={(e) => setPath(e.target.value)} />
          <Button type="submit" tone="primary" disabled={busy || path.trim() === ''}>
            Compile
          </Button>
        </InlineForm>
        <ol className="tq-steps" aria-label="Compile phases">
          {PHASES.map((name) => {
            const reached = compiled !== null || (phase !== null && PHASES.indexOf(phase) >= PHASES.indexOf(name));
            return (
              <li
                key={name}
                data-state={reached ? 'done' : 'waiting'}
                aria-current={phase === name && !compiled ? 'step' : undefined}
              >
                {reached ? '✓ ' : '○ '}
                {PHASE_TEXT[name]}
              </li>
            );
          })}
        </ol>
      </div>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {compiled ? (
        <>
          <Facts
            items={[
              ['Source', `${compiled.source_name} (${compiled.source_type})`],
              ['Workload Card', compiled.workload_card_path],
            ]}
          />
          <InlineForm onSubmit={() => void inspect()}>
            <TextField
              label="Table"
              value={tablePath}
              onChange={(e) => {
                setTablePath(e.target.value);
                setInspection(null);
                setDataset(null);
                setPreview(null);
              }}
              hint="A CSV or other delimited file; inside a dropped folder, give its path."
            />
            <Button type="submit" disabled={busy || tablePath.trim() === ''}>
              Inspect columns
            </Button>
          </InlineForm>
        </>
      ) : null}
      {inspection ? (
        <>
          <Inspection inspection={inspection} />
          <MappingPicker columns={columns} mapping={mapping} onChange={setMapping} />
          <div className="tq-row">
            <Button tone="primary" disabled={busy || !mappingReady} onClick={() => void prepare()}>
              Prepare dataset
            </Button>
          </div>
        </>
      ) : null}
      {dataset ? (
        <StackedBar
          caption="Split sizes"
          parts={[
            { label: splitName('train'), value: dataset.splits.train.row_count },
            { label: splitName('dev'), value: dataset.splits.dev.row_count },
            { label: splitName('holdout'), value: dataset.splits.holdout.row_count },
          ]}
        />
      ) : null}
      {dataset && Array.isArray(dataset.notices)
        ? (dataset.notices as unknown[])
            .filter((n): n is string => typeof n === 'string')
            .map((n) => (
              <Notice key={n} tone="info">
                {n}
              </Notice>
            ))
        : null}
      {preview ? <Preview preview={preview} /> : null}
    </Section>
  );
}
