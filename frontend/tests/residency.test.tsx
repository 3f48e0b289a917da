import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ResidencySnapshot, SlotView } from '../src/commands';
import { ResidencyView } from '../src/views/ResidencyView';
import { capturePosts, CommandError, emit, fakeBackend, flush } from './fakeBackend';

const slot = (id: number, fields: Partial<SlotView> = {}): SlotView => ({
  id,
  model_id: null,
  model_path: null,
  state: 'stopped',
  port: null,
  mem_gb: 0,
  load_ms: null,
  thinking: false,
  ...fields,
});

const MODELS = [
  { id: 'gemma-small', path: '/m/gemma-small', size_gb: 3.5 },
  { id: 'gemma-large', path: '/m/gemma-large', size_gb: 16 },
];

/** Slots that change the way the back end changes them: commits announce both events first. */
function residencyBackend(usable_gb = 40) {
  const state: ResidencySnapshot = { slots: [], used_gb: 0, usable_gb };
  const snapshot = (): ResidencySnapshot => structuredClone(state);
  const commit = () => {
    emit('residency-changed', snapshot());
    emit('status-changed', { connected: false, services: [], residency: snapshot(), local_base_url: '' });
  };
  const find = (id: unknown) => state.slots.find((s) => s.id === id);
  const backend = fakeBackend({
    get_residency: snapshot,
    list_models: () => MODELS,
    add_slot: () => {
      const id = state.slots.length + 1;
      state.slots.push(slot(id));
      commit();
      return id;
    },
    assign_slot: ({ slotId, modelId }) => {
      const s = find(slotId);
      if (!s) return new CommandError(`slot not found: ${String(slotId)}`);
      s.model_id = modelId as string;
      commit();
      return null;
    },
    warm_slot: ({ slotId }) => {
      const s = find(slotId);
      if (!s?.model_id) return new CommandError('slot has no model assigned');
      s.state = 'loading';
      s.port = 8089;
      return null;
    },
    set_slot_thinking: ({ slotId, thinking }) => {
      find(slotId)!.thinking = thinking as boolean;
      commit();
      return null;
    },
    cool_slot: () => null,
    remove_slot: () => null,
  });
  return { backend, state, snapshot };
}

const row = (id: number) => screen.getByRole('listitem', { name: `Slot ${id}` });

describe('residency view', () => {
  it('shows loading, then the slots and the budget as a bar', async () => {
    const { state } = residencyBackend();
    state.slots.push(slot(1, { model_id: 'gemma-small', state: 'running', port: 8089, mem_gb: 3.5 }));
    state.used_gb = 6.6;
    render(<ResidencyView />);
    expect(screen.getByText('Loading…')).toBeTruthy();
    await flush();
    const meter = screen.getByRole('meter', { name: 'Memory budget' }) as HTMLMeterElement;
    expect([meter.value, meter.max]).toEqual([6.6, 40]);
    expect(screen.getByText('6.6 GB of 40.0 GB in use')).toBeTruthy();
    expect(within(row(1)).getByText('Running')).toBeTruthy();
    expect(within(row(1)).getByText(/port 8089/)).toBeTruthy();
    expect((within(row(1)).getByLabelText('Model') as HTMLSelectElement).value).toBe('gemma-small');
  });

  it('adds a slot, assigns a model and warms it; the readiness event turns it running', async () => {
    const { backend, state, snapshot } = residencyBackend();
    render(<ResidencyView />);
    await flush();
    expect(screen.getByText('No slots yet')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Add slot' }));
    await flush();
    fireEvent.change(within(row(1)).getByLabelText('Model'), { target: { value: 'gemma-large' } });
    await flush();
    expect(backend.called('assign_slot').map((c) => c.args)).toEqual([{ slotId: 1, modelId: 'gemma-large' }]);

    fireEvent.click(within(row(1)).getByRole('button', { name: 'Warm' }));
    await flush();
    expect(backend.called('warm_slot').map((c) => c.args)).toEqual([{ slotId: 1 }]);
    // Warming sends no event: the view reads the slots again and shows the slot loading.
    expect(within(row(1)).getByText('Loading')).toBeTruthy();
    expect(within(row(1)).getByRole('button', { name: 'Warm' })).toHaveProperty('disabled', true);

    state.slots[0].state = 'running';
    await act(async () => emit('residency-changed', snapshot()));
    expect(within(row(1)).getByText('Running')).toBeTruthy();
  });

  it('a read overtaken by an event does not bring back the older slots', async () => {
    const { posted } = capturePosts();
    render(<ResidencyView />);
    const read = posted.find((p) => p.cmd === 'get_residency')!;
    const newer: ResidencySnapshot = { slots: [slot(2, { state: 'running' })], used_gb: 2, usable_gb: 8 };
    await act(async () => emit('residency-changed', newer));
    await act(async () => window.__tq!.reply(read.id, true, { slots: [], used_gb: 0, usable_gb: 8 }));
    expect(within(row(2)).getByText('Running')).toBeTruthy();
  });

  it('follows "status-changed" too', async () => {
    residencyBackend();
    render(<ResidencyView />);
    await flush();
    const residency: ResidencySnapshot = { slots: [slot(7, { state: 'error' })], used_gb: 0, usable_gb: 40 };
    await act(async () => emit('status-changed', { connected: false, services: [], residency }));
    expect(within(row(7)).getByText('Failed')).toBeTruthy();
  });

  it('shows a failed action in its slot, as the back end wrote it', async () => {
    const { state } = residencyBackend();
    state.slots.push(slot(1), slot(2, { model_id: 'gemma-small' }));
    render(<ResidencyView />);
    await flush();
    // Warm is offered only with a model; the back end's refusal still reaches the right row.
    fireEvent.click(within(row(2)).getByRole('button', { name: 'Warm' }));
    state.slots[1].model_id = null;
    await flush();
    expect(within(row(1)).queryByRole('alert')).toBeNull();
    expect(within(row(2)).getByRole('alert').textContent).toBe('slot has no model assigned');
  });

  it('switches thinking on with the slot id', async () => {
    const { backend, state } = residencyBackend();
    state.slots.push(slot(3, { model_id: 'gemma-small' }));
    render(<ResidencyView />);
    await flush();
    const toggle = within(row(3)).getByRole('switch', { name: 'Thinking' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    await flush();
    expect(backend.called('set_slot_thinking').map((c) => c.args)).toEqual([{ slotId: 3, thinking: true }]);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
  });

  it('says plainly when the machine has no budget', async () => {
    residencyBackend(0);
    render(<ResidencyView />);
    await flush();
    expect(screen.queryByRole('meter')).toBeNull();
    expect(screen.getByText(/no slot can be added or warmed/)).toBeTruthy();
    // No primary action that cannot succeed here: adding a slot is off, and the ways to chat anyway are named.
    expect((screen.getByRole('button', { name: 'Add slot' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('link', { name: 'Settings' }).getAttribute('href')).toBe('#/settings');
    expect(screen.queryByText('No slots yet')).toBeNull();
  });

  it('shows a load failure, and a build without residency as unavailable', async () => {
    fakeBackend({ get_residency: () => new CommandError('internal error: state Residency is not registered'), list_models: () => [] });
    render(<ResidencyView />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('internal error: state Residency is not registered');
    cleanup();

    fakeBackend({
      get_residency: () => new CommandError('command get_residency is not available in this build'),
      list_models: () => [],
    });
    render(<ResidencyView />);
    await flush();
    expect(screen.getByText('The slot list is not available in this build')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Add slot' })).toHaveProperty('disabled', true);
  });

  it('renders names from the back end as text, never as markup', async () => {
    const { state } = residencyBackend();
    const hostile = '<img src=x onerror=alert(1)>';
    state.slots.push(slot(1, { model_id: hostile }));
    const { container } = render(<ResidencyView />);
    await flush();
    await act(async () => emit('runtime-repair-needed', { command: 'x', reason: hostile, runtime: 'mlx-vlm' }));
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText(`${hostile} (not on disk)`)).toBeTruthy();
    expect(screen.getByText(new RegExp(`needs repair: ${hostile.replace(/[()]/g, '\\$&')}`))).toBeTruthy();
  });
});

describe('a failed slot', () => {
  const failed = (failure: SlotView['failure']) => slot(1, { model_id: 'gemma-small', model_path: '/m/gemma-small', state: 'error', failure });
  it.each([
    [
      'its own server printed why and exited',
      { reason: 'local model server exited before it became ready', exit_status: 'exit status: 3', output: 'loading\nValueError: bad shard', mlx: false },
      'Local model server exited before it became ready (exit status: 3)',
      'ValueError: bad shard',
      false,
    ],
    [
      'the managed MLX launcher could not serve it here',
      { reason: 'local model server exited before it became ready', exit_status: 'exit status: 1', output: null, mlx: true },
      'Local model server exited before it became ready (exit status: 1)',
      null,
      true,
    ],
    ['nothing is known of it', undefined, 'Its model server stopped or could not start. Warm it again.', null, false],
  ])('when %s: says why, shows its last words, and speaks of MLX only when MLX served it', async (_, failure, said, words, mlx) => {
    fakeBackend({ get_residency: () => ({ slots: [failed(failure)], used_gb: 0, usable_gb: 40 }), list_models: () => MODELS });
    render(<ResidencyView />);
    await flush();
    const row = screen.getByRole('listitem', { name: 'Slot 1' });
    expect(row.textContent).toContain(said);
    const output = within(row).queryByLabelText('Slot 1: last lines of its error output');
    expect(output?.textContent ?? null).toBe(words === null ? null : failure!.output);
    expect(/MLX/.test(row.textContent ?? '')).toBe(mlx);
  });
});
