import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { TrainingView } from '../src/views/TrainingView';
import { fakeBackend, flush } from './fakeBackend';

const inspection = {
  source_sha256: 'a'.repeat(64),
  source_format: 'csv',
  artifact_kind: 'table',
  field_names: ['text', 'label'],
  detected_use_case: 'classification',
  recipe_id: 'text_classification_exact_label_v1',
  task_kind: 'text_classification',
  evaluator: 'exact_label',
  ready: true,
  reasons: [],
  evidence: { total_rows: 40 },
};

describe('training', () => {
  it('compiles with no mapping and proposes only on a route the user chose', async () => {
    const backend = fakeBackend({
      inspect_remote_training_recipe: () => inspection,
      compile_custom_training_plan: () => ({
        recipe_id: 'text_classification_exact_label_v1',
        task_kind: 'text_classification',
        mapping: null,
        dataset_manifest_path: null,
        environment_proposal_path: '/w/environment-proposals/plan-1.json',
        environment_status: 'proposed',
        spend_usd: 0,
        plan: { plan_path: '/w/remote-training/1/plan.json', output_model_name: 'tarnquiver-t-1', artifacts: [] },
        goal_card: { training_preview: [{ source_split: 'train', input: 'hello', target: 'greeting' }] },
      }),
    });
    render(<TrainingView />);
    fireEvent.change(screen.getByLabelText('Workload folder'), { target: { value: '/w' } });
    fireEvent.change(screen.getByLabelText('Dataset file'), { target: { value: '/w/t.csv' } });
    fireEvent.click(screen.getByText('Compile'));
    await flush();
    await flush();
    const compile = backend.called('compile_custom_training_plan')[0];
    expect(compile.args).toMatchObject({ artifactRoot: '/w', sourcePath: '/w/t.csv', mapping: null, outputModelName: null });
    expect(screen.getByText('hello → greeting')).toBeTruthy();

    const route = screen.getByLabelText('Route') as HTMLSelectElement;
    expect(route.value).toBe('');
    expect((screen.getByText('Propose environment') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText('This route sends a sample of the dataset off this machine.')).toBeNull();
    fireEvent.change(route, { target: { value: 'cloud' } });
    expect(screen.getByText('This route sends a sample of the dataset off this machine.')).toBeTruthy();
    fireEvent.change(route, { target: { value: 'local' } });
    expect(screen.queryByText('This route sends a sample of the dataset off this machine.')).toBeNull();
  });
});
