import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { expect, it } from 'vitest';
import type { OracleReport } from '../src/oracleCommands';
import { OraclePanel } from '../src/views/evaluations/OraclePanel';
import { ToolProofPanel } from '../src/views/evaluations/ToolProofPanel';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

it('proposes a custom task within the prompt bound and says approval is made in the task file', async () => {
  const backend = fakeBackend({
    propose_oracle_task: () => ({ schema_version: 'tarnquiver.oracle_task.v1', task_id: 't1', kind: 'custom', status: 'proposed', task_path: '/w/oracle-tasks/t1.json' }),
  });
  render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Kind'), { target: { value: 'custom' } });
  fireEvent.change(screen.getByLabelText('Workload folder'), { target: { value: '/w' } });
  const propose = screen.getByRole('button', { name: 'Propose' }) as HTMLButtonElement;
  fireEvent.change(screen.getByLabelText('Question'), { target: { value: 'é'.repeat(4001) } });
  expect(propose.disabled).toBe(true);
  fireEvent.change(screen.getByLabelText('Question'), { target: { value: 'é'.repeat(4000) } });
  expect(propose.disabled).toBe(false);
  fireEvent.click(propose);
  await flush(3);
  expect(backend.called('propose_oracle_task')[0].args).toEqual({ kind: 'custom', artifactRoot: '/w', customPrompt: 'é'.repeat(4000) });
  expect(screen.getByText(/open \/w\/oracle-tasks\/t1\.json, set its status to "approved"/)).toBeTruthy();
  expect(screen.getByLabelText('Task file')).toHaveProperty('value', '/w/oracle-tasks/t1.json');
});

it('streams the agent lines, then shows the final status and the report', async () => {
  let args: Record<string, unknown> = {};
  let finish!: (report: OracleReport) => void;
  fakeBackend({
    run_oracle_task: (a) => {
      args = a;
      return new Promise<OracleReport>((r) => (finish = r));
    },
  });
  render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Task file'), { target: { value: '/w/oracle-tasks/t1.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
  await flush(3);
  const channel = driveChannel(args);
  act(() =>
    channel.send(
      { type: 'status', status: 'running' },
      { type: 'line', line: 'reading outcome.json' },
      { type: 'line', line: '<i>token [REDACTED]</i>' },
    ),
  );
  expect(screen.getByLabelText('Agent output').textContent).toBe('reading outcome.json\n<i>token [REDACTED]</i>');
  expect(screen.getByText('running')).toBeTruthy();
  // Lines sent together while the page was busy come in order, and the page keeps its newest 2000.
  act(() =>
    channel.send({ type: 'line', line: 'line 2999', earlier: Array.from({ length: 2999 }, (_, i) => `line ${i}`) }),
  );
  const shown = screen.getByLabelText('Agent output').textContent!.split('\n');
  expect(shown).toHaveLength(2000);
  expect(shown[0]).toBe('line 1000');
  expect(shown[1999]).toBe('line 2999');
  act(() => channel.send({ type: 'status', status: 'completed' }));
  await act(async () =>
    finish({ task_id: 't1', status: 'completed', exit_code: 0, result: { answer: 'ok' }, report_path: '/w/oracle-tasks/t1.report.json' }),
  );
  await flush(3);
  expect(screen.getByText('/w/oracle-tasks/t1.report.json')).toBeTruthy();
  expect(JSON.parse(screen.getByLabelText('Answer').textContent!)).toEqual({ answer: 'ok' });
});

it('shows why a task cannot run, unchanged', async () => {
  fakeBackend({
    run_oracle_task: () => new CommandError("The oracle task is 'proposed', not 'approved'. Approve it first — the runner never self-approves."),
  });
  render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Task file'), { target: { value: '/t.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
  await flush(3);
  expect(screen.getByRole('alert').textContent).toBe("The oracle task is 'proposed', not 'approved'. Approve it first — the runner never self-approves.");
});

it('lists proofs and runs a suite on the two warm slots chosen', async () => {
  const backend = fakeBackend({
    desktop_tool_proof_list: () => ({
      proofs: [{ proof_id: 'p1', created_at: 't', suite: 'core', passed: false, candidates: [{ label: 'local-main', passed: 3, total: 4 }] }],
    }),
    get_residency: () => ({
      slots: [
        { id: 1, model_id: 'big', state: 'running' },
        { id: 2, model_id: 'small', state: 'running' },
        { id: 3, model_id: 'cold', state: 'stopped' },
      ],
    }),
    desktop_tool_proof_run: () => ({ proof_id: 'p2', passed: true }),
  });
  render(<ToolProofPanel />);
  await flush(3);
  const table = screen.getByRole('table', { name: 'Tool proofs' });
  expect(within(table).getAllByRole('row')[1].textContent).toBe('p1coretnolocal-main: 3/4');
  expect([...(screen.getByLabelText('Main slot') as HTMLSelectElement).options].map((o) => o.value)).toEqual(['', '1', '2']);

  const run = screen.getByRole('button', { name: 'Run proof' }) as HTMLButtonElement;
  fireEvent.change(screen.getByLabelText('Main slot'), { target: { value: '1' } });
  fireEvent.change(screen.getByLabelText('Fast slot'), { target: { value: '1' } });
  expect(run.disabled).toBe(true);
  fireEvent.change(screen.getByLabelText('Suite'), { target: { value: 'hard' } });
  fireEvent.change(screen.getByLabelText('Fast slot'), { target: { value: '2' } });
  fireEvent.click(run);
  await flush(3);
  expect(backend.called('desktop_tool_proof_run')[0].args).toEqual({
    request: { suite: 'hard', candidates: [{ label: 'local-main', slotId: 1 }, { label: 'local-fast', slotId: 2 }] },
  });
  expect(backend.called('desktop_tool_proof_list')).toHaveLength(2);
});
