// The keyboard paths of the window: a skip link past the side bar, Enter in a group of fields,
// and the focus going back to whatever opened a dialog.
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import { ConfirmDialog, SecretDialog } from '../src/ui/orgDialog';
import { AccountView } from '../src/views/account/AccountView';
import { BenchmarksView } from '../src/views/benchmarks/BenchmarksView';
import { benchmarksBackend } from './benchmarksFixtures';
import { LineagePanel } from '../src/views/training/lineagePanel';
import { LocalFineTune } from '../src/views/training/runsPanel';
import { TrainingView } from '../src/views/TrainingView';
import { fakeBackend, flush } from './fakeBackend';

const inspection = {
  source_sha256: 'a'.repeat(64),
  source_format: 'csv',
  field_names: ['text', 'label'],
  field_profiles: [],
  row_preview: [],
  detected_use_case: 'classification',
  task_kind: 'text_classification',
  evaluator: 'exact_label',
  ready: true,
  reasons: [],
  warnings: [],
  evidence: { total_rows: 40 },
};

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });

// Each case renders its group with the action's command pending forever and the field filled in;
// `complete` (when the group can be incomplete) supplies what the action still lacks.
const enterCases: {
  name: string;
  label: string;
  action: string;
  command: string;
  arrange: () => Promise<(() => void) | null>;
  args: Record<string, unknown>;
}[] = [
  {
    name: 'the local run id starts local fine-tuning once there is a plan',
    label: 'Local run id',
    action: 'Fine-tune locally',
    command: 'start_local_sft_training',
    arrange: async () => {
      const view = render(<LocalFineTune planPath="" />);
      type('Local run id', 'try-1');
      return () => view.rerender(<LocalFineTune planPath="/w/plan.json" />);
    },
    args: { planPath: '/w/plan.json', runId: 'try-1' },
  },
  {
    name: "the architect's slot proposes the environment on that slot",
    label: 'Slot',
    action: 'Propose environment',
    command: 'propose_training_environment_with_vesk',
    arrange: async () => {
      render(<TrainingView />);
      type('Dataset file', '/w/t.csv');
      fireEvent.click(screen.getByText('Inspect'));
      await flush();
      type('Route', 'local');
      type('Slot', '2');
      return null;
    },
    args: { route: 'local', slotId: 2 },
  },
  {
    name: 'the trained model path queues the comparison once the incumbent is named',
    label: 'Trained model path',
    action: 'Queue comparison',
    command: 'queue_benchmark_comparison_run',
    arrange: async () => {
      render(<LineagePanel planPath="/w/plan.json" manifestPath={null} artifactRoot="/w" runManifestPath={null} onExperiment={() => {}} />);
      fireEvent.click(screen.getByText('Check benchmark'));
      await flush();
      type('Trained model path', '/w/adapter');
      return () => type('Incumbent model', 'base-1');
    },
    args: { localArmRef: '/w/adapter', incumbentModel: 'base-1' },
  },
];

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Delete…
      </button>
      {open ? (
        <ConfirmDialog title="Delete it?" confirmLabel="Delete" onConfirm={() => setOpen(false)} onCancel={() => setOpen(false)}>
          <p>Gone for good.</p>
        </ConfirmDialog>
      ) : null}
    </>
  );
}

function SecretOpener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        New key
      </button>
      {open ? <SecretDialog title="Your new API key" secret="tq_secret" onClose={() => setOpen(false)} /> : null}
    </>
  );
}

// Every dialog of the window: how it is opened, the control that opens it, and what shows it open.
const dialogCases: { name: string; arrange: () => Promise<void>; opener: string }[] = [
  { name: 'a confirmation', arrange: async () => void render(<Opener />), opener: 'Delete…' },
  { name: "a new key's secret", arrange: async () => void render(<SecretOpener />), opener: 'New key' },
  {
    name: 'the comparison export',
    arrange: async () => {
      benchmarksBackend();
      render(<BenchmarksView />);
      await flush();
    },
    opener: 'Export comparison…',
  },
];

describe('keyboard', () => {
  it.each(dialogCases)('closes $name on Escape wherever the focus is, and gives the focus back to its opener', async ({ arrange, opener: name }) => {
    await arrange();
    const opener = screen.getByRole('button', { name });
    opener.focus();
    fireEvent.click(opener);
    await flush();
    expect(screen.getByRole('dialog')).toBeTruthy();
    // A click elsewhere took the focus out of the dialog; Escape still closes it.
    (document.activeElement as HTMLElement | null)?.blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole('button', { name }));
  });

  it('keeps a confirmation open on Escape while its action is under way', () => {
    render(
      <ConfirmDialog title="Revoke?" confirmLabel="Revoke" busy onConfirm={() => {}} onCancel={() => {}}>
        <p>x</p>
      </ConfirmDialog>,
    );
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBeTruthy();
  });

  // The Account forms that can work here: Enter does what their button does, and nothing while
  // the button cannot (empty, or busy).
  it.each([
    { label: 'E-mail', value: 'a@b.test', command: 'account_login_send', args: { email: 'a@b.test' } },
    { label: 'Code', value: '123456', command: 'account_login_code', args: { code: '123456' } },
  ])('submits the Account field $label on Enter, and not while it is empty', async ({ label, value, command, args }) => {
    const backend = fakeBackend({
      auth_session_status: () => ({ ok: true, configured: true, signed_in: false }),
      account_status: () => ({ ok: true, configured: false, signed_in: false, auth_mode: null, org_id: null, project_slug: null, api_key_suffix: null, gateway_url: 'https://g.test', source: 'app-native' }),
      setup_info: () => ({ connected: false, reason: 'x', gateway_url: 'https://g.test', org_id: null, api_key_suffix: null, keys_count: 0, projects: [], models: [] }),
      [command]: () => new Promise(() => {}),
    });
    render(<AccountView />);
    await flush();
    const form = field(label).form!;
    fireEvent.submit(form);
    await flush();
    expect(backend.called(command)).toEqual([]);
    type(label, value);
    fireEvent.submit(form);
    await flush();
    expect(backend.called(command).map((c) => c.args)).toEqual([args]);
    fireEvent.submit(form);
    await flush();
    expect(backend.called(command)).toHaveLength(1);
  });

  it('gives the focus back to the control that opened a dialog, however the dialog closes', () => {
    render(<Opener />);
    const opener = screen.getByRole('button', { name: 'Delete…' });
    for (const close of [
      () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })),
      () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })),
    ]) {
      opener.focus();
      fireEvent.click(opener);
      expect(document.activeElement?.textContent).toBe('Cancel');
      close();
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
    }
  });

  it('offers a first link that skips the side bar and puts the focus on the view', async () => {
    fakeBackend({});
    render(<App />);
    await flush();
    const skip = screen.getByRole('link', { name: 'Skip to the view' });
    const hash = window.location.hash;
    fireEvent.click(skip);
    expect(document.activeElement).toBe(document.querySelector('main'));
    expect(window.location.hash).toBe(hash);
    // It comes before the side bar's links.
    const links = screen.getAllByRole('link');
    expect(links[0]).toBe(skip);
  });

  it('runs the compile when Enter submits the plan fields, and not while they are incomplete', async () => {
    // A compile inspects the file first; the inspection never answers here.
    const backend = fakeBackend({ inspect_remote_training_recipe: () => new Promise(() => {}) });
    render(<TrainingView />);
    await flush();
    const source = screen.getByLabelText('Dataset file') as HTMLInputElement;
    fireEvent.change(source, { target: { value: '/home/u/tickets.csv' } });
    fireEvent.submit(source.form!);
    await flush();
    expect(backend.called('inspect_remote_training_recipe')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Workload folder'), { target: { value: '/home/u/w' } });
    // The form's submit button is Compile, so Enter in any of its fields compiles.
    expect((source.form!.querySelector('button[type="submit"]') as HTMLButtonElement).textContent).toBe('Compile');
    fireEvent.submit(source.form!);
    await flush();
    expect(backend.called('inspect_remote_training_recipe').map((c) => c.args)).toEqual([{ path: '/home/u/tickets.csv' }]);
  });

  it.each(enterCases)('on Enter, $name, and not while the action is unavailable', async ({ label, action, command, arrange, args }) => {
    const backend = fakeBackend({
      inspect_remote_training_recipe: () => inspection,
      benchmark_bridge_status: () => ({ schema_version: 'b', benchmark_dir: '/w/benchmark', benchmark_exists: true, from_dataset_available: true }),
      [command]: () => new Promise(() => {}),
    });
    const complete = await arrange();
    // Enter submits the field's form, and a browser presses the form's first submit button.
    const form = field(label).form!;
    expect((form.querySelector('button[type="submit"]') as HTMLButtonElement).textContent).toBe(action);
    if (complete) {
      fireEvent.submit(form);
      await flush();
      expect(backend.called(command)).toEqual([]);
      complete();
    }
    fireEvent.submit(field(label).form!);
    await flush();
    expect(backend.called(command).map((c) => c.args)).toEqual([expect.objectContaining(args)]);
    // The action is under way, so a second Enter does not start another.
    fireEvent.submit(field(label).form!);
    await flush();
    expect(backend.called(command)).toHaveLength(1);
  });
});
