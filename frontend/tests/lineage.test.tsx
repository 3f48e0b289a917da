import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { LineagePanel } from '../src/views/training/lineagePanel';
import { fakeBackend, flush } from './fakeBackend';

describe('lineage and experiments', () => {
  it("records an experiment from the plan's lineage, clears its spend gate with the approver's identity, and queues a comparison as recorded only", async () => {
    const record = { schema_version: 'tarnquiver.experiment.v1', experiment_id: 'exp-1' };
    const backend = fakeBackend({
      plan_lineage_context: () => ({
        schema_version: 'tarnquiver.desktop.lineage_context.v1',
        lineage_dir: '/w/lineage',
        data_selection: { selection_hash: 'split-abc', source: 'tickets' },
      }),
      record_training_experiment: () => record,
      experiment_approver_identity: () => ({ approved_by: 'desktop-app:key:9f3c' }),
      update_training_experiment: ({ patch }) => ({ ...record, ...(patch as object) }),
      benchmark_bridge_status: () => ({ schema_version: 'b', benchmark_dir: '/w/benchmark', benchmark_exists: true, from_dataset_available: true }),
      queue_benchmark_comparison_run: () => ({ run_id: 'cmp-1' }),
    });
    const onExperiment = vi.fn();
    render(<LineagePanel planPath="/w/plan.json" manifestPath={null} artifactRoot="/w" runManifestPath={null} onExperiment={onExperiment} />);
    fireEvent.click(screen.getByText('Plan lineage'));
    await flush();
    expect((screen.getByLabelText('Lineage folder') as HTMLInputElement).value).toBe('/w/lineage');
    fireEvent.click(screen.getByText('Record experiment'));
    await flush();
    expect(backend.called('record_training_experiment')[0].args).toEqual({
      lineageDir: '/w/lineage',
      input: { data_selection: { selection_hash: 'split-abc', source: 'tickets' } },
    });
    expect(onExperiment).toHaveBeenLastCalledWith({ lineageDir: '/w/lineage', experimentId: 'exp-1', approved: false });

    fireEvent.click(screen.getByText('Approve provider training spend'));
    await flush();
    const update = backend.called('update_training_experiment')[0].args as {
      experimentId: string;
      patch: { training: { approvals: { gate: string; approved_by: string; at: string }[] } };
    };
    expect(update.experimentId).toBe('exp-1');
    expect(update.patch.training.approvals).toEqual([
      { gate: 'provider_training_spend', approved_by: 'desktop-app:key:9f3c', at: expect.any(String) },
    ]);
    expect(onExperiment).toHaveBeenLastCalledWith({ lineageDir: '/w/lineage', experimentId: 'exp-1', approved: true });
    expect(screen.getByText(/^approved by desktop-app:key:9f3c at /)).toBeTruthy();

    fireEvent.click(screen.getByText('Check benchmark'));
    await flush();
    fireEvent.change(screen.getByLabelText('Trained model path'), { target: { value: '/w/adapter' } });
    fireEvent.change(screen.getByLabelText('Incumbent model'), { target: { value: 'base-1' } });
    fireEvent.click(screen.getByText('Queue comparison'));
    await flush();
    expect(backend.called('queue_benchmark_comparison_run')[0].args).toEqual({
      benchmarkDir: '/w/benchmark',
      localArmLabel: 'trained',
      localArmRef: '/w/adapter',
      incumbentModel: 'base-1',
      experimentId: 'exp-1',
      lineageDir: '/w/lineage',
    });
    expect(screen.getByText('Comparison cmp-1 queued: recorded, not run on this machine.')).toBeTruthy();
  });
});
