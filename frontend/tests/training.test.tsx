import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { architectFailureText, architectNextStep, blockerText } from '../src/views/training/architect';
import { TrainingView } from '../src/views/TrainingView';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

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

  const proposal = {
    dataset_summary: 'Reviews',
    target_goal: '',
    environment_summary: '',
    validation_summary: '',
    remote_content_shared: true,
    proposal_path: '/w/environment-proposals/vesk-1.json',
    plan_check: { status: 'warnings', warnings: ['missing_target_goal', 'missing_validation_plan'] },
  };
  const phase = (current: number, message: string) => ({ type: 'phase', phase: `p${current}`, current, total: 4, message });

  async function inspected(answer: (args: Record<string, unknown>) => unknown) {
    const backend = fakeBackend({
      inspect_remote_training_recipe: () => inspection,
      anthropic_models: () => [
        { id: 'claude-model-a', label: 'Model A', detail: '' },
        { id: 'claude-model-b', label: 'Model B', detail: '' },
      ],
      propose_training_environment_with_vesk: answer,
    });
    render(<TrainingView />);
    fireEvent.change(screen.getByLabelText('Dataset file'), { target: { value: '/w/t.csv' } });
    fireEvent.click(screen.getByText('Inspect'));
    await flush(2);
    return backend;
  }

  it('sends the Anthropic model the user picked, and no model on the other routes', async () => {
    const backend = await inspected(() => proposal);
    const route = screen.getByLabelText('Route') as HTMLSelectElement;
    fireEvent.change(route, { target: { value: 'anthropic' } });
    await flush(2);
    const model = screen.getByLabelText('Anthropic model') as HTMLSelectElement;
    expect(model.value).toBe('claude-model-a');
    fireEvent.change(model, { target: { value: 'claude-model-b' } });
    fireEvent.click(screen.getByText('Propose environment'));
    await flush(2);
    fireEvent.change(route, { target: { value: 'cloud' } });
    expect(screen.queryByLabelText('Anthropic model')).toBeNull();
    fireEvent.click(screen.getByText('Propose environment'));
    await flush(2);
    expect(backend.called('propose_training_environment_with_vesk').map((c) => [c.args.route, c.args.model])).toEqual([
      ['anthropic', 'claude-model-b'],
      ['cloud', null],
    ]);
    // The findings read as sentences, not codes.
    const blockers = within(screen.getByRole('list', { name: 'Blockers' })).getAllByRole('listitem').map((li) => li.textContent);
    expect(blockers).toEqual(['The draft names no goal for the trained model.', 'The draft gives no plan to validate the result.']);
  });

  it('leaves no step under way after a failure and says what to do next', async () => {
    await inspected((args) => {
      driveChannel(args).send(phase(1, 'Dataset checked'), phase(2, 'Asking the model'));
      return new CommandError('canonical runtime unavailable before metadata analysis: provider request failed: connect ECONNREFUSED 127.0.0.1:9');
    });
    fireEvent.change(screen.getByLabelText('Route'), { target: { value: 'cloud' } });
    fireEvent.click(screen.getByText('Propose environment'));
    await flush(3);
    const steps = within(screen.getByRole('list', { name: 'Architect progress' })).getAllByRole('listitem');
    expect(steps.map((li) => li.getAttribute('data-state'))).toEqual(['done', 'failed', 'waiting', 'waiting']);
    const alert = screen.getAllByRole('alert').find((a) => a.textContent!.includes('127.0.0.1:9'))!;
    expect(alert.textContent).toContain('nothing answered at 127.0.0.1:9. The Tarnquiver gateway did not answer.');
    expect(alert.textContent).toContain('choose the local route');
  });

  it.each([
    ['cloud', 'provider request failed: connect ECONNREFUSED 127.0.0.1:9', 'The Tarnquiver gateway did not answer.'],
    ['anthropic', 'provider request failed: getaddrinfo ENOTFOUND api.anthropic.com', 'Anthropic did not answer.'],
    ['local', 'provider request failed: connect ECONNREFUSED 127.0.0.1:8089', 'Open Slots'],
    ['cloud', 'conversation runtime is not running', 'Status → Conversation runtime'],
  ] as const)('names a next step for a %s route that failed with %j', (route, cause, step) => {
    expect(architectNextStep(`canonical runtime unavailable before metadata analysis: ${cause}`, route)).toContain(step);
  });

  it.each([
    ['cloud', 'GLM 5.2 requires an active Tarnquiver sign-in.', 'start Tarnquiver with TARNQUIVER_API_KEY set'],
    ['local', 'The environment architect requires the current local Workload Card.', 'Classifiers → Drop a file to compile its Workload Card'],
    ['cloud', 'metadata analysis exceeded 45 seconds and was cancelled', 'Propose again, or choose another route.'],
    ['local', 'metadata analysis exceeded 45 seconds and was cancelled', 'warm a smaller model under Slots'],
    ['cloud', 'The dropped dataset changed after local inspection.', 'Press Inspect to read its new contents'],
    ['local', 'slot 3 is not warm; warm it first', 'Warm that slot under Slots'],
    ['anthropic', 'The selected Anthropic route is missing its model id.', 'Choose or enter an Anthropic model'],
    ['cloud', 'create environment-proposals: Permission denied (os error 13)', 'Check what the message names'],
    ['cloud', 'The route was refused (see the gateway log.)', 'Check what the message names'],
  ] as const)('names a next step for a %s route refused with %j, after a full stop', (route, message, step) => {
    const text = architectFailureText(message, route);
    expect(text).toContain(step);
    // The failure keeps its words and ends its sentence before the step begins.
    expect(text.startsWith(message)).toBe(true);
    // "(os error 13)" ends no sentence; "(see the log.)" does.
    expect(text.slice(message.length)).toMatch(/[.!?]\)?$/.test(message) ? /^ [A-Z]/ : /^\. [A-Z]/);
  });

  it('keeps an unknown warning as it came', () => {
    expect(blockerText('missing_dataset_summary')).toBe('The draft does not summarise the dataset.');
    expect(blockerText('missing_environment')).toBe('The draft describes no training environment.');
    expect(blockerText('something_new')).toBe('something_new');
  });
});
