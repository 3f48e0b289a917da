import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { BenchmarkRow } from '../src/benchmarksCommands';
import { heatTone } from '../src/ui/charts';
import { noteWords, readinessAdvice, readinessSentence, storedGrid } from '../src/views/benchmarks/matrix';
import { BenchmarksView } from '../src/views/benchmarks/BenchmarksView';
import { benchmarksBackend, emptyRuns, emptySummary, matrixTranscript, storedRow } from './benchmarksFixtures';
import { CommandError, driveChannel, flush } from './fakeBackend';



const table = (name: string) => screen.getByRole('table', { name }) as HTMLTableElement;
const cellText = (t: HTMLTableElement, row: string, column: number) =>
  within(t).getByRole('rowheader', { name: row }).parentElement!.children[column].textContent;

describe('benchmarks view', () => {
  it('shows the back end message where the catalogue failed, and says when no rows are stored', async () => {
    benchmarksBackend({ fusion_benchmark_matrix: () => new CommandError('store is locked') });
    render(<BenchmarksView />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('store is locked');
    expect(screen.getByText('No benchmark rows yet')).toBeTruthy();
    expect(screen.getByText('No runs recorded yet')).toBeTruthy();
  });

  it('runs a dry matrix live: request from the form, progress and grid from the replayed events', async () => {
    let events: ReturnType<typeof driveChannel> | null = null;
    let finish: (() => void) | null = null;
    const backend = benchmarksBackend({
      run_fusion_benchmark_matrix_live: (args) => {
        events = driveChannel(args);
        return new Promise((resolve) => {
          finish = () => resolve({ schema_version: 'x', run_id: 'm1', suite: 'local-fusion-smoke', dry_run: true, candidates: [], rows: 4, recorded_skips: 0 });
        });
      },
    });
    // The fake answers synchronously; a pending promise lets the transcript play first.
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByLabelText('GLM 5.2 gateway'));
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush();
    expect(backend.called('run_fusion_benchmark_matrix_live')[0].args.request).toEqual({
      suite: 'local-fusion-smoke',
      candidates: ['local-main'],
      modes: ['main-only'],
      task_ids: ['repo-search-summary', 'runtime-status-check'],
      dry_run: true,
      record_skips: false,
    });

    const transcript = matrixTranscript('m1', ['gateway-glm', 'local-main'], ['repo-search-summary', 'runtime-status-check']);
    act(() => events!.send(...transcript.slice(0, 5)));
    expect(screen.getByText('1 of 4 rows')).toBeTruthy();
    expect(screen.getByText('gateway-glm · runtime-status-check: prompt of runtime-status-check')).toBeTruthy();
    const live = table('Live matrix: tasks by candidate');
    expect(cellText(live, 'repo-search-summary', 1)).toBe('skipped');
    expect(cellText(live, 'runtime-status-check', 1)).toBe('running');

    act(() => events!.send(...transcript.slice(5)));
    expect(screen.getByText('4 of 4 rows')).toBeTruthy();
    expect(cellText(live, 'runtime-status-check', 2)).toBe('skipped');
    expect(screen.getByText(/Finished: 4 of 4 rows ran, 0 skipped rows recorded/)).toBeTruthy();
    const reloads = backend.called('fusion_benchmark_results').length;
    await act(async () => finish!());
    await flush();
    expect(backend.called('fusion_benchmark_results').length).toBe(reloads + 1);
  });

  it('settles a live run: rows of a candidate that is not ready stop running and say why', async () => {
    let events: ReturnType<typeof driveChannel> | null = null;
    let finish: ((value: unknown) => void) | null = null;
    benchmarksBackend({
      run_fusion_benchmark_matrix_live: (args) => {
        events = driveChannel(args);
        return new Promise((resolve) => (finish = resolve));
      },
    });
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush();
    const row = (candidate: string, task_id: string) => ({ run_id: 'm3', candidate, task_id, mode: 'main-only', route: 'local', model: 'm' });
    // The local candidate has no warm model: its rows start and never finish.
    act(() =>
      events!.send(
        { type: 'RunStarted', run_id: 'm3', suite: 'local-fusion-smoke', candidates: ['local-main', 'gateway-glm'], rows: 2 },
        { type: 'CandidateStarted', run_id: 'm3', candidate: 'local-main' },
        { ...row('local-main', 't1'), type: 'RowStarted', prompt: 'p', expected_signal: '' },
        { type: 'CandidateFinished', run_id: 'm3', candidate: 'local-main', rows: 1 },
        { type: 'CandidateStarted', run_id: 'm3', candidate: 'gateway-glm' },
        { ...row('gateway-glm', 't1'), type: 'RowStarted', prompt: 'p', expected_signal: '' },
        { ...row('gateway-glm', 't1'), type: 'RowFinished', status: 'ok', score: 1, elapsed_ms: 40, sidekick_runs: 0, sidekick_tool_calls: 0, output: '', reason: '' },
        { type: 'RunFinished', run_id: 'm3', suite: 'local-fusion-smoke', rows: 2, recorded_skips: 0, avg_score: 1 },
      ),
    );
    const live = table('Live matrix: tasks by candidate');
    // A row passed over without a finish was not ready: before the run's answer, its route says why.
    expect(cellText(live, 't1', 1)).toBe('not run: no local model slot is warm, so the local candidate has nothing to run on');
    expect(screen.getByText(/Finished: 1 of 2 rows ran/)).toBeTruthy();

    const planRow = (ready: boolean, reason: string) => ({
      run_id: 'x', route: 'local', task_id: 't1', mode: 'main-only', model: 'm', prompt: 'p', expected_signal: '', ready, reason,
    });
    await act(async () =>
      finish!({
        schema_version: 'x', run_id: 'm3', suite: 'local-fusion-smoke', dry_run: false, rows: 2, recorded_skips: 0,
        candidates: [
          { candidate: 'local-main', run: { run_id: 'm3-local-main', dry_run: false, recorded_skips: 0, rows: [planRow(false, 'no_warm_main_model; policy_reason=fixed_route')] } },
          { candidate: 'gateway-glm', run: { run_id: 'm3-gateway-glm', dry_run: false, recorded_skips: 0, rows: [planRow(true, 'live_ready; policy_reason=fixed_route')] } },
        ],
      }),
    );
    await flush();
    expect(cellText(live, 't1', 1)).toBe('not run: no local model slot is warm, so the local candidate has nothing to run on');
    expect(cellText(live, 't1', 2)).toBe('ok · score 1 · 40 ms');
    const notRun = screen.getByRole('list', { name: 'Rows that did not run' });
    expect(notRun.textContent).toContain('1 row did not run: no local model slot is warm, so the local candidate has nothing to run on');
    expect(notRun.textContent).not.toContain('policy_reason');
    expect(notRun.textContent).toContain('Warm a local model under Slots, then run the matrix again.');
    expect(screen.getByText(/Live matrix: tasks by candidate: /).textContent).not.toContain('amber running');
  });

  it('says why the rows of a failed run did not run: no warm slot, not an early end', async () => {
    let events: ReturnType<typeof driveChannel> | null = null;
    let refuse: ((error: unknown) => void) | null = null;
    benchmarksBackend({
      run_fusion_benchmark_matrix_live: (args) => {
        events = driveChannel(args);
        return new Promise((_, reject) => (refuse = reject));
      },
    });
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush();
    const started = (task_id: string) => ({
      type: 'RowStarted', run_id: 'm5', candidate: 'local-main', task_id, mode: 'main-only', route: 'local', model: 'unassigned', prompt: 'p', expected_signal: '',
    });
    act(() =>
      events!.send(
        { type: 'RunStarted', run_id: 'm5', suite: 'local-fusion-smoke', candidates: ['local-main'], rows: 3 },
        { type: 'CandidateStarted', run_id: 'm5', candidate: 'local-main' },
        started('t1'),
        started('t2'),
        started('t3'),
        { type: 'Error', run_id: 'm5', message: 'benchmark run cancelled: m5-local-main' },
      ),
    );
    await act(async () => refuse!(new CommandError('benchmark run cancelled: m5-local-main')));
    await flush();
    const live = table('Live matrix: tasks by candidate');
    for (const [task, row] of [['t1', 1], ['t2', 1], ['t3', 1]] as const) {
      expect(cellText(live, task, row)).toBe('not run: no local model slot is warm, so the local candidate has nothing to run on');
    }
    expect(screen.queryByText(/the run ended before this row finished/)).toBeNull();
    expect(screen.getByRole('list', { name: 'Rows that did not run' }).textContent).toContain('Warm a local model under Slots, then run the matrix again.');
  });

  it('ends a run whose rows failed with a banner that counts them, never a green "Finished"', async () => {
    let events: ReturnType<typeof driveChannel> | null = null;
    benchmarksBackend({
      run_fusion_benchmark_matrix_live: (args) => {
        events = driveChannel(args);
        return new Promise(() => {});
      },
    });
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush();
    const row = (task_id: string, status: string) => ({
      type: 'RowFinished' as const, run_id: 'm4', candidate: 'local-main', task_id, mode: 'main-only', route: 'local', model: 'm',
      status, score: null, elapsed_ms: null, sidekick_runs: 0, sidekick_tool_calls: 0, output: '', reason: '',
    });
    const cases = [
      { statuses: ['ok', 'ok'], banner: 'Finished: 2 of 2 rows ran', tone: 'success' },
      { statuses: ['ok', 'error'], banner: 'Finished with failures: 2 of 2 rows ran, 1 row failed', tone: 'error' },
      { statuses: ['cancelled', 'empty_final'], banner: 'Finished with failures: 2 of 2 rows ran, 2 rows failed', tone: 'error' },
      { statuses: ['skipped', 'error'], banner: 'Finished with failures: 2 of 2 rows ran, 1 row failed', tone: 'error' },
    ];
    for (const c of cases) {
      act(() =>
        events!.send(
          { type: 'RunStarted', run_id: 'm4', suite: 'local-fusion-smoke', candidates: ['local-main'], rows: 2 },
          row('t1', c.statuses[0]),
          row('t2', c.statuses[1]),
          { type: 'RunFinished', run_id: 'm4', suite: 'local-fusion-smoke', rows: 2, recorded_skips: 0, avg_score: null },
        ),
      );
      const banner = screen.getByText(new RegExp(`^Finished`));
      expect(banner.textContent).toContain(c.banner);
      expect(banner.className).toContain(`tq-notice--${c.tone}`);
    }
  });

  it('reads the stored rows again after a run that fails, since the rows it stored before failing stay', async () => {
    let stored: BenchmarkRow[] = [];
    const backend = benchmarksBackend({
      fusion_benchmark_results: () => stored,
      run_fusion_benchmark_matrix_live: () => {
        stored = [storedRow({ run_id: 'm5', task_id: 'repo-search-summary', elapsed_ms: 700, status: 'ok' })];
        return new CommandError('candidate gateway-glm: gateway not signed in');
      },
    });
    render(<BenchmarksView />);
    await flush();
    expect(screen.getByText('No benchmark rows yet')).toBeTruthy();
    const before = ['fusion_benchmark_summary', 'fusion_benchmark_run_summary'].map((cmd) => backend.called(cmd).length);
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush(2);
    expect(screen.getByText('candidate gateway-glm: gateway not signed in')).toBeTruthy();
    expect(cellText(table('Stored rows by latency'), 'repo-search-summary', 1)).toBe('700 ms');
    expect(['fusion_benchmark_summary', 'fusion_benchmark_run_summary'].map((cmd) => backend.called(cmd).length)).toEqual(
      before.map((n) => n + 1),
    );
  });

  it('shows a failed candidate and keeps the outside text as text', async () => {
    let events: ReturnType<typeof driveChannel> | null = null;
    benchmarksBackend({
      run_fusion_benchmark_matrix_live: (args) => {
        events = driveChannel(args);
        return new Promise(() => {});
      },
    });
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByText('Plan matrix'));
    await flush();
    act(() =>
      events!.send(
        { type: 'RunStarted', run_id: 'm2', suite: 'local-fusion-smoke', candidates: ['gateway-glm'], rows: 2 },
        { type: 'CandidateStarted', run_id: 'm2', candidate: 'gateway-glm' },
        { type: 'RowStarted', run_id: 'm2', candidate: 'gateway-glm', task_id: 't', mode: 'main-only', route: 'gateway', model: 'g', prompt: '<img src=x onerror=alert(1)>', expected_signal: '' },
        { type: 'Error', run_id: 'm2', message: 'candidate gateway-glm: <b>gateway not signed in</b>' },
      ),
    );
    expect(screen.getByText('candidate gateway-glm: <b>gateway not signed in</b>')).toBeTruthy();
    expect(cellText(table('Live matrix: tasks by candidate'), 't', 1)).toBe('not run: the run ended before this row finished');
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('b')).toBeNull();
  });

  it('colours stored rows by the chosen measure and offers score only when rows have one', async () => {
    const rows = [
      storedRow({ run_id: 'r1', task_id: 'a', elapsed_ms: 900, prompt_tokens: 10, completion_tokens: 5, status: 'error' }),
      storedRow({ run_id: 'r1', task_id: 'b', elapsed_ms: 100, status: 'ok' }),
    ];
    benchmarksBackend({ fusion_benchmark_results: () => rows });
    render(<BenchmarksView />);
    await flush();
    const measure = screen.getByLabelText('Colour by') as HTMLSelectElement;
    expect([...measure.options].map((o) => o.value)).toEqual(['latency', 'tokens', 'status']);
    expect(cellText(table('Stored rows by latency'), 'a', 1)).toBe('900 ms');
    fireEvent.change(measure, { target: { value: 'tokens' } });
    expect(cellText(table('Stored rows by tokens'), 'a', 1)).toBe('15 tokens');
    expect(cellText(table('Stored rows by tokens'), 'b', 1)).toBe('ok, no tokens');
    fireEvent.change(measure, { target: { value: 'status' } });
    expect(cellText(table('Stored rows by status'), 'a', 1)).toBe('error');
  });

  it('asks before the comparison export, says the packet holds prompt excerpts, and keeps input on error', async () => {
    let fail = true;
    const backend = benchmarksBackend({
      export_fusion_benchmark_comparison: () =>
        fail ? new CommandError('output_path must stay inside the exports root') : { schema_version: 'x', path: '/home/u/out.json', packet: {} },
    });
    render(<BenchmarksView />);
    await flush();
    fireEvent.click(screen.getByText('Export comparison…'));
    const dialog = screen.getByRole('dialog', { name: 'Export comparison packet' });
    expect(dialog.textContent).toContain('prompt excerpts');
    fireEvent.change(within(dialog).getByLabelText('Comparison file (optional)'), { target: { value: '/tmp/x.json' } });
    fireEvent.change(within(dialog).getByLabelText('Rows to include (optional)'), { target: { value: 'ten' } });
    fireEvent.click(within(dialog).getByText('Write packet'));
    await flush();
    expect(backend.called('export_fusion_benchmark_comparison')[0].args.request).toEqual({ limit: 'ten', output_path: '/tmp/x.json' });
    expect(within(dialog).getByRole('alert').textContent).toBe('output_path must stay inside the exports root');
    expect((within(dialog).getByLabelText('Comparison file (optional)') as HTMLInputElement).value).toBe('/tmp/x.json');
    fail = false;
    fireEvent.change(within(dialog).getByLabelText('Rows to include (optional)'), { target: { value: '20' } });
    fireEvent.click(within(dialog).getByText('Write packet'));
    await flush();
    expect(backend.called('export_fusion_benchmark_comparison')[1].args.request).toEqual({ limit: 20, output_path: '/tmp/x.json' });
    expect(screen.getByText('Comparison packet written to /home/u/out.json')).toBeTruthy();
  });
});

describe('stored grid', () => {
  const rows: BenchmarkRow[] = [
    // Newest first, as the store answers.
    storedRow({ run_id: 'm1-local-main', task_id: 'a', elapsed_ms: 50 }),
    storedRow({ run_id: 'other', task_id: 'z', elapsed_ms: 10 }),
    storedRow({ run_id: 'm1-gateway-glm', task_id: 'a', elapsed_ms: 400 }),
    storedRow({ run_id: 'm1-local-main', task_id: 'a', elapsed_ms: 999 }),
  ];

  it('keeps one matrix run by candidate, newest row per cell, in run order', () => {
    const grid = storedGrid(rows, 'latency', 'm1');
    expect(grid.columns).toEqual(['local-main', 'gateway-glm']);
    expect(grid.rows).toEqual(['a']);
    expect(grid.cells.get('local-main\u0000a')).toEqual({ text: '50 ms', tone: 0 });
    expect(grid.cells.get('gateway-glm\u0000a')).toEqual({ text: '400 ms', tone: 4 });
    expect(storedGrid(rows, 'latency', null).columns).toEqual(['m1-local-main', 'm1-gateway-glm', 'other']);
  });

  it.each([
    [10, 10, 100, false, 0],
    [100, 10, 100, false, 4],
    [100, 10, 100, true, 0],
    [5, 5, 5, false, 2],
    [null, 0, 1, false, null],
  ])('heat tone of %s in %s..%s (higher better: %s) is %s', (value, min, max, higher, want) => {
    expect(heatTone(value, min, max, higher)).toBe(want);
  });
});

const GATEWAY_DOWN =
  'The Tarnquiver gateway (route cloud) could not be reached: provider request failed: connect ECONNREFUSED 127.0.0.1:443. ' +
  'Try again once the gateway answers (its address and key are shown under Account).';

describe('words, not codes', () => {
  it('says the socket failure of a stored row in words, its sentence kept', async () => {
    benchmarksBackend({
      fusion_benchmark_results: () => [storedRow({ run_id: 'r1', task_id: 'a', status: 'error', notes: `error:gateway; status=error; error=${GATEWAY_DOWN}` })],
    });
    render(<BenchmarksView />);
    await flush();
    const text = document.body.textContent!;
    expect(text).toContain('could not be reached: provider request failed: nothing answered at 127.0.0.1:443. Try again once the gateway answers');
    expect(text).not.toContain('ECONNREFUSED');
  });

  it.each([
    // [stored notes, chips, error]
    [null, [], null],
    [
      'executed:local; status=ok; policy_reason=fixed_route; main_tool_calls=1; output_chars=412; reasoning_tokens=0',
      ['ran on a local slot', '1 tool call', '412 characters of output'],
      null,
    ],
    [`error:gateway; status=error; policy_reason=fixed_route; error=${GATEWAY_DOWN}`, ['failed on the Tarnquiver gateway'], GATEWAY_DOWN],
    ['executed:local; policy_reason=cheapest_first; reasoning_tokens=12', ['ran on a local slot', 'route policy: cheapest first', '12 reasoning tokens'], null],
    // The error runs to the end: a ";" of its own does not split it.
    ['cancelled:local; status=cancelled; error=stopped; by the user', ['cancelled on a local slot'], 'stopped; by the user'],
    ['skipped:no_warm_main_model; policy_reason=fixed_route', ['not run: no local model slot is warm, so the local candidate has nothing to run on'], null],
    ['executed:anthropic; custom_note=7; flag', ['ran on Anthropic', 'custom_note 7', 'flag'], null],
    // A custom evaluation's row: its name, its rule and its score in words.
    [
      'custom-eval:support-triage; rule=contains; score=1; output_chars=12',
      ['evaluation support-triage', 'passes when the answer contains the expected text', 'passed (score 1 of 1)', '12 characters of output'],
      null,
    ],
    ['custom-eval:e; rule=exact; score=0', ['evaluation e', 'passes on an exact match', 'did not pass (score 0 of 1)'], null],
    ['custom-eval:e; rule=regex; score=0.5', ['evaluation e', 'passes when the answer matches the pattern', 'scored 0.5 of 1'], null],
  ])('stored notes %j read as words', (notes, facts, error) => {
    expect(noteWords(notes)).toEqual({ facts, error });
  });

  it.each([
    ['no_warm_main_model; policy_reason=fixed_route', 'no local model slot is warm', 'Warm a local model under Slots'],
    ['gateway_not_signed_in; policy_reason=fixed_route', 'the gateway candidate needs an API key', 'TARNQUIVER_API_KEY'],
    ['dry_run_ready', 'a dry run only plans its rows', 'Untick Dry run'],
    ['the run ended before this row finished', 'the run ended before this row finished', null],
  ])('a row that did not run for %j says why in a sentence, with an action this build has', (reason, sentence, advice) => {
    const said = readinessSentence(reason);
    expect(said.startsWith(sentence)).toBe(true);
    expect(said).not.toMatch(/[a-z]+_[a-z]+|policy_reason/);
    const action = readinessAdvice(reason);
    if (advice === null) expect(action).toBeNull();
    else expect(action).toContain(advice);
    // Nothing offers a sign-in this build has no way to do.
    expect(action ?? '').not.toMatch(/Sign in/);
  });

  it('names each mode by its catalogue label wherever a stored row names it, and keeps notes inside the card', async () => {
    benchmarksBackend({
      fusion_benchmark_results: () => [storedRow({ run_id: 'r1', task_id: 't', status: 'error', notes: 'executed:local; status=error; error=boom' })],
      fusion_benchmark_summary: () => ({ ...emptySummary, rows: 1, executed: 1, groups: [{ route: 'local', mode: 'main-only', model: 'm', rows: 1, ok_rows: 0, speed_index: 2, avg_elapsed_ms: 10 }] }),
      fusion_benchmark_run_summary: () => ({ ...emptyRuns, runs: [{ run_id: 'r1', rows: 1, ok_rows: 0, error_rows: 1, skipped_rows: 0, avg_score: null, best_mode: 'main-only' }] }),
    });
    render(<BenchmarksView />);
    await flush();
    await flush();
    expect(document.body.textContent).not.toContain('main-only');
    expect(within(table('Benchmark results')).getAllByText('Canonical runtime')).toHaveLength(1);
    expect(within(table('Run summaries')).getByText('Canonical runtime')).toBeTruthy();
    // The row's error is in the first column, not in a last one scrolled out of the card, as the
    // sentence it is, under chips that speak in words.
    const first = within(table('Benchmark results')).getAllByRole('row')[1].children[0];
    expect([...first.querySelectorAll('.tq-badge')].map((b) => b.textContent)).toEqual(['ran on a local slot']);
    expect(first.querySelector('.tq-table__error')!.textContent).toBe('boom');
    expect(first.textContent).not.toMatch(/status error|policy_reason/);
    // Long ids wrap inside the card instead of being cut at its edge.
    const cells = within(table('Benchmark results')).getAllByRole('row')[1].children;
    expect([cells[7].className, cells[8].className]).toEqual(['tq-table__id', 'tq-table__id']);
  });
});
