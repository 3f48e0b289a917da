import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { RunReceipt, TrainingPlan } from '../src/trainingRunsCommands';
import { OutcomePanel } from '../src/views/training/lineagePanel';
import { CapabilitiesPanel, LocalFineTune, RunMonitor, StartRun } from '../src/views/training/runsPanel';
import { AgentApprovalPanel } from '../src/views/training/trainingApproval';
import { formatTime } from '../src/ui/format';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

const plan: TrainingPlan = {
  plan_id: 'plan-7',
  plan_path: '/w/remote-training/plan-7/plan.json',
  split_hash: 'split-abc',
  maximum_spend_usd: 12.5,
  artifacts: [
    { artifact_role: 'train', row_count: 80 },
    { artifact_role: 'validation', row_count: 10 },
    { artifact_role: 'heldout', row_count: 10 },
  ],
};

const TOKEN = 'run-token-that-must-never-show-0123456789';
const receipt: RunReceipt = {
  schema_version: 'tarnquiver.remote_training.run.v1',
  run_id: 'run-1',
  plan_path: plan.plan_path,
  status_url: 'http://127.0.0.1:9/runs/run-1',
  events_url: 'http://127.0.0.1:9/runs/run-1/events',
  next_after: -1,
  run_manifest_path: '/w/remote-training/plan-7/run.json',
};

// The upload records a start sends for a three-split plan, then the queued record.
function sendStartRecords(args: Record<string, unknown>) {
  driveChannel(args).send(
    { type: 'phase', phase: 'preparing', current: 0, total: 3, message: 'Re-verifying the exact approved artifacts on this Mac.' },
    { type: 'phase', phase: 'uploading', current: 0, total: 3, message: 'Uploading the approved train split.' },
    { type: 'phase', phase: 'uploading', current: 1, total: 3, message: 'Uploaded the approved train split.' },
  );
}

describe('starting a remote run', () => {
  it('leaves no upload looking under way once the start has failed', async () => {
    fakeBackend({
      start_remote_classification_training: (args) => {
        sendStartRecords(args);
        return new CommandError('upload interrupted: no byte moved for 60 s');
      },
    });
    render(<StartRun plan={plan} gate={null} onStarted={vi.fn()} />);
    fireEvent.click(screen.getByLabelText(/^Upload exactly these 3 split files/));
    fireEvent.click(screen.getByLabelText('Spend at most $12.50 on this run'));
    fireEvent.click(screen.getByText('Start run (up to $12.50)'));
    await flush();
    expect(screen.getByText('Uploaded the approved train split. · stopped: the start failed (see below)')).toBeTruthy();
    expect(screen.getByText('upload interrupted: no byte moved for 60 s')).toBeTruthy();
  });

  it.each([
    { gate: null, command: 'start_remote_classification_training', extra: {} },
    {
      gate: { lineageDir: '/w/lineage', experimentId: 'exp-1' },
      command: 'start_remote_training',
      extra: { approvalLineageDir: '/w/lineage', approvalExperimentId: 'exp-1' },
    },
  ])('asks for upload and spend one by one, shows upload progress and drops the token ($command)', async ({ gate, command, extra }) => {
    const onStarted = vi.fn();
    const backend = fakeBackend({
      [command]: (args) => {
        sendStartRecords(args);
        return { ...receipt, run_token: TOKEN };
      },
    });
    render(<StartRun plan={plan} gate={gate} onStarted={onStarted} />);
    const start = screen.getByText('Start run (up to $12.50)') as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Upload exactly these 3 split files (Train 80 rows, Validation 10 rows, Held out 10 rows)'));
    expect(start.disabled).toBe(true);
    fireEvent.click(screen.getByLabelText('Spend at most $12.50 on this run'));
    expect(start.disabled).toBe(false);
    fireEvent.click(start);
    await flush();

    expect(backend.called(command)[0].args).toMatchObject({
      planPath: plan.plan_path,
      confirmUpload: true,
      confirmSpend: true,
      confirmTemporaryDeployment: false,
      ...extra,
    });
    const upload = screen.getByLabelText('Upload') as HTMLProgressElement;
    expect([upload.value, upload.max]).toEqual([1, 3]);
    expect(screen.getByText('Uploaded the approved train split.')).toBeTruthy();
    expect(onStarted).toHaveBeenCalledWith(receipt);
    expect(JSON.stringify(onStarted.mock.calls)).not.toContain(TOKEN);
    expect(document.body.innerHTML).not.toContain(TOKEN);
    // Consent is asked again for the next start.
    expect(start.disabled).toBe(true);
    expect((screen.getByLabelText('Spend at most $12.50 on this run') as HTMLInputElement).checked).toBe(false);
  });

  it('shows the refusal in place', async () => {
    fakeBackend({ start_remote_classification_training: () => new CommandError('The approved budget exceeds the current service limit.') });
    render(<StartRun plan={plan} gate={null} onStarted={() => {}} />);
    fireEvent.click(screen.getByLabelText(/^Upload exactly/));
    fireEvent.click(screen.getByLabelText(/^Spend at most/));
    fireEvent.click(screen.getByText('Start run (up to $12.50)'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('The approved budget exceeds the current service limit.');
  });
});

describe('watching a run', () => {
  it('shows phase progress without loss, then a loss curve, and stops at the end', async () => {
    const polls = [
      { events: [{ type: 'phase', phase: 'training', current: 1, total: 4, message: 'warming' }], status: { workflow_status: 'running' }, lineage: null },
      {
        events: [
          { type: 'metric', step: 2, loss: 1.5 },
          { type: 'metric', step: 1, loss: 2.5 },
          { type: 'note', message: '<script>x</script>' },
        ],
        status: { workflow_status: 'completed', result: {} },
        lineage: { error: 'The training plan could not be read: gone' },
      },
    ];
    const backend = fakeBackend({
      remote_training_poll: () => ({ schema_version: 'v', run_id: 'run-1', run_manifest_path: receipt.run_manifest_path, ...polls.shift() }),
      cancel_remote_training: () => ({ status: 'cancelling' }),
    });
    const onTerminal = vi.fn();
    render(<RunMonitor receipt={receipt} onTerminal={onTerminal} />);
    await flush();
    expect(backend.called('remote_training_poll')[0].args).toEqual({ runManifestPath: receipt.run_manifest_path });
    const progress = screen.getByLabelText('Phase progress') as HTMLProgressElement;
    expect([progress.value, progress.max]).toEqual([1, 4]);
    expect(screen.queryByRole('table', { name: 'Training loss by step' })).toBeNull();
    expect(onTerminal).not.toHaveBeenCalled();

    fireEvent.click(screen.getByText('Poll now'));
    await flush();
    const loss = screen.getByRole('table', { name: 'Training loss by step' });
    expect(within(loss).getAllByRole('row').slice(1).map((r) => r.textContent)).toEqual(['12.5', '21.5']);
    expect(screen.getByText('note · <script>x</script>')).toBeTruthy();
    expect(screen.getByText('The training plan could not be read: gone')).toBeTruthy();
    expect(onTerminal).toHaveBeenCalledTimes(1);
    expect((screen.getByText('Cancel run') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('service and local runs', () => {
  it('shows signed out as such', async () => {
    fakeBackend({
      remote_training_capabilities: () => ({
        schema_version: 'tarnquiver.remote_training.capabilities.v1',
        enabled: false,
        reason: 'Sign in to Tarnquiver to use private remote training.',
      }),
    });
    render(<CapabilitiesPanel />);
    await flush();
    // The service's own words, then the way to sign in.
    const notice = screen.getByText(/Sign in to Tarnquiver to use private remote training\./);
    expect(notice.textContent).toBe('Sign in to Tarnquiver to use private remote training. Open Account to see how this build reaches the gateway.');
    expect(within(notice).getByRole('link').getAttribute('href')).toBe('#/account');
  });

  it("shows the tool's reason when local fine-tuning cannot run here", async () => {
    const reason = 'Could not start local SFT (MLX needs Apple silicon). Repair the runtime, then try again.';
    const backend = fakeBackend({ start_local_sft_training: () => new CommandError(reason) });
    render(<LocalFineTune planPath={plan.plan_path} />);
    fireEvent.change(screen.getByLabelText('Local run id'), { target: { value: 'try-1' } });
    fireEvent.click(screen.getByText('Fine-tune locally'));
    await flush();
    expect(backend.called('start_local_sft_training')[0].args).toMatchObject({ planPath: plan.plan_path, runId: 'try-1' });
    expect(screen.getByRole('alert').textContent).toBe(reason);
  });
});

describe('outcome', () => {
  it('draws gates against their thresholds, failure clusters and advice', async () => {
    fakeBackend({
      summarize_training_outcome: () => ({
        schema_version: 'tarnquiver.training.outcome.v1',
        outcome_path: '/w/outcome.json',
        lineage: {},
        outcome: {
          accuracy: 0.7,
          created_at: 't',
          data_completeness: { failure_examples_returned: 3, note: 'Aggregate only.' },
          failure_clusters: [{ expected: 'spam', count: 3, examples: [] }],
          gates: {
            minimum_accuracy: { observed: 0.7, threshold: 0.8, pass: false },
            minimum_improvement_over_base: { observed: null, threshold: 0.05, pass: null },
          },
          heldout: { evaluated_by: 'server-aggregate-only', rows_local: 10, targets_available_locally: true },
          next_steps: ['Add more spam examples.'],
          outcome: 'rejected',
          output_model: 'm-1',
          plan_id: 'plan-7',
          promoted: false,
          run_id: 'run-1',
          spend_usd: 3.2,
          stratified_analysis: { possible: false, stratum_column: null },
        },
      }),
    });
    render(<OutcomePanel runManifestPath={receipt.run_manifest_path} />);
    fireEvent.click(screen.getByText('Summarize outcome'));
    await flush();
    const cells = (name: string) =>
      within(screen.getByRole('table', { name }))
        .getAllByRole('row')
        .slice(1)
        .map((r) => [...r.children].map((cell) => cell.textContent));
    expect(cells('Gates: observed against threshold (the mark)')).toEqual([
      ['Minimum accuracy', 'observed 0.7, threshold 0.8, failed'],
      ['Improvement over base', 'observed —, threshold 0.05, not judged'],
    ]);
    expect(cells('Failures by expected answer')).toEqual([['spam', '3 failures']]);
    expect(screen.getByText('Add more spam examples.')).toBeTruthy();
    expect(screen.getByText('$3.2')).toBeTruthy();
  });
});

describe('agent start approval', () => {
  const minutesAgo = (m: number) => new Date(Date.now() - m * 60_000).toISOString();
  const stored = (extra: Record<string, unknown>) =>
    JSON.stringify({
      plan_id: plan.plan_id,
      split_hash: plan.split_hash,
      maximum_spend_usd: plan.maximum_spend_usd,
      lineage_dir: '/w/lineage',
      experiment_id: 'exp-1',
      approved_by: 'desktop-app:key:9f3c',
      approved_at: minutesAgo(5),
      nonce: 'n',
      ...extra,
    });

  it.each([
    ['none', null, 'No agent start is approved for this plan.'],
    ['fresh', stored({}), 'An agent may start this plan once in the next 10 min (up to $12.50, approved by desktop-app:key:9f3c).'],
    ['used', stored({ used_at: '2026-12-14T01:00:00.000Z' }), "The approval was used by an agent's start at " + formatTime('2026-12-14T01:00:00.000Z') + '.'],
    ['expired', stored({ approved_at: minutesAgo(16) }), 'The approval expired unused.'],
    ['revoked', stored({ nonce: '', revoked_at: '2026-12-14T01:00:00.000Z' }), 'The approval was revoked at ' + formatTime('2026-12-14T01:00:00.000Z') + '.'],
    ['another split', stored({ split_hash: 'older' }), 'The stored approval names another split or spend limit; it does not cover this plan.'],
  ])('%s', async (_state, value, text) => {
    const backend = fakeBackend({ get_setting: () => value });
    render(<AgentApprovalPanel plan={plan} experiment={null} />);
    await flush();
    expect(backend.called('get_setting')[0].args).toEqual({ key: 'training.agent_start_approval.plan-7' });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('records one approval naming the plan and a cleared experiment, then revokes it', async () => {
    const settings: Record<string, string> = {};
    const backend = fakeBackend({
      get_setting: ({ key }) => settings[key as string] ?? null,
      set_setting: ({ key, value }) => {
        settings[key as string] = value as string;
        return null;
      },
      experiment_approver_identity: () => ({ approved_by: 'desktop-app:key:9f3c' }),
    });
    const { rerender } = render(<AgentApprovalPanel plan={plan} experiment={{ lineageDir: '/w/lineage', experimentId: 'exp-1', approved: false }} />);
    await flush();
    const approve = screen.getByText('Approve one agent start (up to $12.50)') as HTMLButtonElement;
    expect(approve.disabled).toBe(true);
    rerender(<AgentApprovalPanel plan={plan} experiment={{ lineageDir: '/w/lineage', experimentId: 'exp-1', approved: true }} />);
    fireEvent.click(approve);
    await flush();
    const written = JSON.parse(settings['training.agent_start_approval.plan-7']);
    expect(written).toMatchObject({
      plan_id: 'plan-7',
      split_hash: 'split-abc',
      maximum_spend_usd: 12.5,
      lineage_dir: '/w/lineage',
      experiment_id: 'exp-1',
      approved_by: 'desktop-app:key:9f3c',
    });
    expect(written.nonce).toMatch(/^[0-9a-f]{32}$/);
    expect(Date.now() - Date.parse(written.approved_at)).toBeLessThan(60_000);
    expect(screen.getByText(/^An agent may start this plan once in the next 15 min/)).toBeTruthy();

    fireEvent.click(screen.getByText('Revoke'));
    await flush();
    const revoked = JSON.parse(settings['training.agent_start_approval.plan-7']);
    expect(revoked.nonce).toBe('');
    expect(screen.getByText(/^The approval was revoked at/)).toBeTruthy();
    expect(backend.called('set_setting')).toHaveLength(2);
  });
});
