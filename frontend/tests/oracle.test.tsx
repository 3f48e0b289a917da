import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, expect, it } from 'vitest';
import type { OracleReport } from '../src/oracleCommands';
import { OraclePanel } from '../src/views/evaluations/OraclePanel';
import { OUTPUT_LIMIT, resetOracleRun, TextTail } from '../src/views/evaluations/oracleRun';
import { ToolProofPanel } from '../src/views/evaluations/ToolProofPanel';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

// The page shows new output once a frame.
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

beforeEach(() => resetOracleRun());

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
  const output = () => screen.getByLabelText('Agent output');
  act(() =>
    channel.send(
      { type: 'status', status: 'running' },
      { type: 'line', line: 'reading outcome.json' },
      { type: 'line', line: '<i>token [REDACTED]</i>' },
    ),
  );
  await nextFrame();
  expect(output().textContent).toBe('reading outcome.json\n<i>token [REDACTED]</i>\n');
  expect(screen.getByText('running')).toBeTruthy();
  // Lines sent together while the page was busy come in order, each record added to what is
  // shown rather than the whole text built again.
  act(() => channel.send({ type: 'line', line: 'line 2', earlier: ['line 0', 'line 1'] }));
  await nextFrame();
  expect(output().textContent).toBe('reading outcome.json\n<i>token [REDACTED]</i>\nline 0\nline 1\nline 2\n');
  expect(output().childNodes).toHaveLength(3);
  act(() => channel.send({ type: 'status', status: 'completed' }));
  await act(async () =>
    finish({ task_id: 't1', status: 'completed', exit_code: 0, result: { answer: 'ok' }, report_path: '/w/oracle-tasks/t1.report.json' }),
  );
  await flush(3);
  expect(screen.getByText('/w/oracle-tasks/t1.report.json')).toBeTruthy();
  expect(JSON.parse(screen.getByLabelText('Answer').textContent!)).toEqual({ answer: 'ok' });
});

it('keeps the newest output within its bound in characters, however long the lines', async () => {
  let args: Record<string, unknown> = {};
  fakeBackend({
    run_oracle_task: (a) => {
      args = a;
      return new Promise<OracleReport>(() => {});
    },
  });
  render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Task file'), { target: { value: '/t.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
  await flush(3);
  const channel = driveChannel(args);
  const long = 'x'.repeat(65536);
  // Records that come within one frame are drawn once: what they pushed out is never laid out.
  let blocks = 0;
  const count = (records: MutationRecord[]) => records.forEach((r) => (blocks += r.addedNodes.length));
  const added = new MutationObserver(count);
  added.observe(screen.getByLabelText('Agent output'), { childList: true });
  act(() => {
    for (let i = 0; i < 40; i++) channel.send({ type: 'line', line: `${i} ${long}` });
  });
  await nextFrame();
  count(added.takeRecords());
  added.disconnect();
  expect(blocks).toBe(screen.getByLabelText('Agent output').childNodes.length);
  expect(blocks).toBeLessThan(17);
  const shown = screen.getByLabelText('Agent output').textContent!;
  expect(shown.length).toBeLessThanOrEqual(OUTPUT_LIMIT);
  expect(shown.length).toBeGreaterThan(OUTPUT_LIMIT - 65600);
  expect(shown.endsWith(`39 ${long}\n`)).toBe(true);
  // Whole lines only: the oldest kept line is one of those sent, from its start.
  expect(shown.slice(0, -1).split('\n').every((line) => /^\d+ x+$/.test(line))).toBe(true);
  expect(screen.getByText(/Earlier output is left out/)).toBeTruthy();
});

it('shows a long answer within the bound and says where the rest is', async () => {
  fakeBackend({
    run_oracle_task: () => ({ task_id: 't1', status: 'completed', exit_code: 0, result: { detail: 'd'.repeat(3 << 20) }, report_path: '/w/t1.report.json' }),
  });
  render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Task file'), { target: { value: '/t.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
  await flush(3);
  const shown = screen.getByLabelText('Answer').textContent!;
  expect(shown.length).toBeLessThan(OUTPUT_LIMIT + 200);
  expect(shown.endsWith('characters in all; the whole answer is in /w/t1.report.json)')).toBe(true);
});

it('shows a run that went on, and its report, after a look at another view', async () => {
  let args: Record<string, unknown> = {};
  let finish!: (report: OracleReport) => void;
  fakeBackend({
    run_oracle_task: (a) => {
      args = a;
      return new Promise<OracleReport>((r) => (finish = r));
    },
  });
  const first = render(<OraclePanel />);
  fireEvent.change(screen.getByLabelText('Task file'), { target: { value: '/w/oracle-tasks/t1.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run task' }));
  await flush(3);
  const channel = driveChannel(args);
  act(() => channel.send({ type: 'status', status: 'running' }, { type: 'line', line: 'before leaving' }));
  first.unmount();
  // Away from the view: the run goes on and ends.
  channel.send({ type: 'line', line: 'while away' }, { type: 'status', status: 'completed' });
  finish({ task_id: 't1', status: 'completed', exit_code: 0, result: { answer: 'found' }, report_path: '/w/oracle-tasks/t1.report.json' });
  await flush(3);
  render(<OraclePanel />);
  expect(screen.getByLabelText('Task file')).toHaveProperty('value', '/w/oracle-tasks/t1.json');
  expect(screen.getAllByText('completed').length).toBeGreaterThan(0);
  expect(screen.getByLabelText('Agent output').textContent).toBe('before leaving\nwhile away\n');
  expect(JSON.parse(screen.getByLabelText('Answer').textContent!)).toEqual({ answer: 'found' });
});

it('keeps a tail of whole lines in pieces that are added and dropped, never rebuilt', () => {
  const cases: { name: string; records: string[][]; limit: number; lineCost?: number; text: string; dropped: boolean }[] = [
    { name: 'within the bound', records: [['a', 'b'], ['c']], limit: 10, text: 'a\nb\nc\n', dropped: false },
    { name: 'oldest pieces dropped', records: [['aaaa'], ['bbbb'], ['cccc']], limit: 10, text: 'bbbb\ncccc\n', dropped: true },
    { name: 'a piece cut at a line', records: [['aaaa', 'bbbb', 'cccc']], limit: 10, text: 'bbbb\ncccc\n', dropped: true },
    { name: 'one line past the bound keeps its end', records: [['abcdefghijkl']], limit: 10, text: 'defghijkl\n', dropped: true },
    { name: 'empty lines count', records: [Array(20).fill('')], limit: 10, text: '\n'.repeat(10), dropped: true },
    // A line costs more than its characters: a flood of empty lines keeps few of them.
    { name: 'empty lines cost their line', records: [Array(20).fill('')], limit: 10, lineCost: 4, text: '\n\n', dropped: true },
    { name: 'pieces dropped by cost', records: [['aa'], ['bb'], ['cc']], limit: 8, lineCost: 1, text: 'bb\ncc\n', dropped: true },
    { name: 'a piece cut by cost', records: [['aa', 'bb', 'cc']], limit: 12, lineCost: 3, text: 'bb\ncc\n', dropped: true },
    { name: 'a long last line with its cost', records: [['abcdefghij']], limit: 10, lineCost: 2, text: 'defghij\n', dropped: true },
  ];
  for (const c of cases) {
    const tail = new TextTail(c.limit, c.lineCost);
    for (const r of c.records) tail.add(r);
    expect(tail.text(), c.name).toBe(c.text);
    expect(tail.units, c.name).toBe(c.text.length + (c.lineCost ?? 0) * c.text.split('\n').length - (c.lineCost ?? 0));
    expect(tail.dropped, c.name).toBe(c.dropped);
  }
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
