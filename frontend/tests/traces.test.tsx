import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/app/App';
import type { ScanStatus } from '../src/tracesCommands';
import { DataView } from '../src/ui/exploreData';
import { SCAN_POLL_MS } from '../src/views/traces/ExploreScan';
import { sessionsByDay, traceFailureWords } from '../src/views/traces/TraceBrowser';
import { TracesView } from '../src/views/traces/TracesView';
import { CommandError, emit, fakeBackend } from './fakeBackend';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
  window.location.hash = '';
});

const flush = async () => {
  for (let i = 0; i < 4; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

const unavailable = (cmd: string) => new CommandError(`command ${cmd} is not available in this build`);
const scan = (fields: Partial<ScanStatus> = {}) =>
  JSON.stringify({ error: null, running: false, scannedSessions: 0, stage: null, ...fields });

const base = {
  get_scarvane_state: () => ({ installed: true, running: false }),
  list_traces: () => ({ sessions: [] }),
};

const section = (title: string) => screen.getByRole('heading', { name: title }).closest('section')!;
const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));

describe('trace tool', () => {
  it('shows a failed start with its detail and re-reads the state on "status-changed"', async () => {
    let running = false;
    const backend = fakeBackend({
      ...base,
      get_scarvane_state: () => ({ installed: true, running }),
      scarvane_start: () => ({ state: 'failed', running: false, detail: 'scarvane up exited with exit status: 1: boom' }),
    });
    render(<TracesView />);
    await flush();
    const tool = section('Trace tool');
    expect(within(tool).getByText('Stopped')).toBeTruthy();
    fireEvent.click(within(tool).getByText('Start'));
    await flush();
    expect(within(tool).getByText(/did not start\. scarvane up exited with exit status: 1: boom/)).toBeTruthy();

    running = true;
    await act(async () => emit('status-changed', { services: [] }));
    await flush();
    expect(within(tool).getByText('Running')).toBeTruthy();
    expect(backend.called('get_scarvane_state').length).toBe(3);
  });

  it('says what the install runs before running it, and shows its output as text', async () => {
    const backend = fakeBackend({ ...base, get_scarvane_state: () => ({ installed: false, running: false }), install_scarvane: () => 'installed <b>scarvane-cli</b>' });
    render(<TracesView />);
    await flush();
    // Not installed: starting cannot work, so it is off and installing is the step offered.
    const tool = section('Trace tool');
    expect((within(tool).getByRole('button', { name: 'Start' }) as HTMLButtonElement).disabled).toBe(true);
    expect(within(tool).getByText(/Install it to collect traces/)).toBeTruthy();
    fireEvent.click(screen.getByText('Install…'));
    const dialog = screen.getByRole('dialog', { name: 'Install the trace tool?' });
    expect(within(dialog).getByText('uv tool install scarvane-cli')).toBeTruthy();
    fireEvent.click(within(dialog).getByText('Cancel'));
    expect(backend.called('install_scarvane')).toHaveLength(0);

    fireEvent.click(screen.getByText('Install…'));
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Install'));
    await flush();
    expect(backend.called('install_scarvane')).toHaveLength(1);
    expect(screen.getByLabelText('Installer output').textContent).toBe('installed <b>scarvane-cli</b>');
    expect(document.querySelector('b')).toBeNull();
  });
});

describe('traces', () => {
  it('lists sessions, opens one by its id and renders its text as text only', async () => {
    const backend = fakeBackend({
      ...base,
      list_traces: () => ({ sessions: [{ session_id: 's-1', title: 'first' }, { session_id: 's-2', title: 'second' }] }),
      search_traces: () => [],
      open_trace: ({ id }) => ({ id, messages: [{ role: 'user', content: '<img src=x onerror=alert(1)>' }] }),
    });
    render(<TracesView />);
    await flush();
    expect(backend.called('list_traces')[0].args).toEqual({});
    fireEvent.click(screen.getByRole('button', { name: 's-2' }));
    await flush();
    expect(backend.called('open_trace')[0].args).toEqual({ id: 's-2' });
    // The trace reads as a timeline, its text as text only.
    expect(within(screen.getByRole('list', { name: 'Trace timeline' })).getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();

    fireEvent.change(screen.getByLabelText('Search traces'), { target: { value: 'nothing here' } });
    fireEvent.click(screen.getByText('Search'));
    await flush();
    expect(backend.called('search_traces')[0].args).toEqual({ query: 'nothing here' });
    expect(screen.getByText('No trace matches.')).toBeTruthy();
  });

  it('counts sessions by day from whichever field holds their times', () => {
    const rows = [
      { id: 'a', start: '2026-12-01T23:59:00Z', n: '2026-x' },
      { id: 'b', start: '2026-12-02T00:00:00+00:00', n: '2026-x' },
      { id: 'c', start: '2026-12-02T08:00:00Z', n: '2026-x' },
      { id: 'd', start: null, n: '2026-x' },
    ];
    expect(sessionsByDay(rows)).toEqual([
      { label: '2026-12-02', value: 2 },
      { label: '2026-12-01', value: 1 },
    ]);
    expect(sessionsByDay([{ id: 'a', n: 1 }])).toBeNull();
  });

  const notFound = 'MCP error: {"code":-32603,"message":"session index not found: rebuild it with scarvane reindex"}';
  const notFoundWords = 'The trace tool could not list recent sessions: session index not found: rebuild it with scarvane reindex.';
  const spawnFailed = 'spawn scarvane-mcp failed (Scarvane installed?): No such file or directory';
  it.each([
    { name: 'unavailable', state: { installed: true, running: true }, answer: unavailable('list_traces'), text: 'Trace listing is not available in this build', raw: null, step: null, alarm: false },
    {
      name: 'not installed',
      state: { installed: false, running: false },
      answer: new CommandError(spawnFailed),
      text: 'The trace tool is not installed on this machine: use Install… under Trace tool above, then try again.',
      raw: spawnFailed,
      step: null,
      alarm: false,
    },
    {
      name: 'installed without its MCP server',
      state: { installed: true, running: true },
      answer: new CommandError(spawnFailed),
      text: 'The trace tool’s MCP server (scarvane-mcp) could not be started.',
      raw: spawnFailed,
      step: 'The trace tool is installed, but its MCP server (scarvane-mcp) could not be started: use Install… under Trace tool above to install it again, then try again.',
      alarm: true,
    },
    // "not found" in the tool's own words says nothing about the tool being installed.
    {
      name: 'installed and stopped',
      state: { installed: true, running: false },
      answer: new CommandError(notFound),
      text: notFoundWords,
      raw: notFound,
      step: 'The trace tool is installed but stopped: press Start under Trace tool above, then try again.',
      alarm: true,
    },
    {
      name: 'running, with an error of its own',
      state: { installed: true, running: true },
      answer: new CommandError(notFound),
      text: notFoundWords,
      raw: notFound,
      step: 'The trace tool is running and answered with the error above. Try again; if it keeps failing, press Stop and then Start under Trace tool above.',
      alarm: true,
    },
    {
      name: 'in a state that cannot be read',
      state: new CommandError('scarvane --version timed out after 30 s'),
      answer: new CommandError(notFound),
      text: notFoundWords,
      raw: notFound,
      step: 'If the trace tool is stopped, press Start under Trace tool above; if it is not installed, use Install… there.',
      alarm: true,
    },
    { name: 'empty', state: { installed: true, running: true }, answer: { sessions: [] }, text: 'No traces yet.', raw: null, step: null, alarm: false },
  ])('shows a listing of a tool $name in words, with the step that mends it', async ({ name, state, answer, text, raw, step, alarm }) => {
    fakeBackend({ ...base, get_scarvane_state: () => state, list_traces: () => answer });
    render(<TracesView />);
    await flush();
    expect(screen.getByText(text)).toBeTruthy();
    if (step) expect(screen.getByText(step)).toBeTruthy();
    expect(screen.queryByText(/is not installed on this machine/) !== null).toBe(name === 'not installed');
    // Only a failure raises an alarm; a tool that is only not installed does not.
    const alarmed = screen.queryAllByRole('alert').some((a) => a.textContent === text);
    expect(alarmed).toBe(alarm);
    // The back end's text waits one click away, never as the headline.
    const full = screen.queryByLabelText('Trace listing: the error in full');
    expect(full?.textContent ?? null).toBe(raw);
    if (raw) expect(full!.closest('details')).toBeTruthy();
  });

  it.each([
    // The tool's "nothing matched", said in terms of what was asked.
    [
      'MCP error: {"code":-32602,"message":"no session matches: {\\"n_hits\\":20,\\"query\\":\\"refund\\"} (session not found)"}',
      { kind: 'search', query: 'refund' },
      { headline: 'No session matches “refund”.', noMatch: true, raw: true },
    ],
    ['MCP error: {"code":-32602,"message":"session not found"}', { kind: 'open', id: 'sess-9' }, { headline: 'No session has the id “sess-9”.', noMatch: true, raw: true }],
    ['MCP error: {"code":-32603,"message":"No sessions"}', { kind: 'list' }, { headline: 'The trace tool holds no sessions from the last 60 days.', noMatch: true, raw: true }],
    // A missing store, or a text that names a step to take, is a failure with that step in view.
    [
      'MCP error: {"code":-32603,"message":"no traces database found at /home/u/.scarvane; run scarvane init first"}',
      { kind: 'search', query: 'refund' },
      {
        headline: 'The trace tool could not search for “refund”: no traces database found at /home/u/.scarvane; run scarvane init first.',
        noMatch: false,
        raw: true,
      },
    ],
    [
      'MCP error: {"code":-32603,"message":"No sessions yet: start the collector to record some"}',
      { kind: 'list' },
      { headline: 'The trace tool could not list recent sessions: No sessions yet: start the collector to record some.', noMatch: false, raw: true },
    ],
    // A missing tool or index is a failure, whatever "not found" it says.
    [
      'MCP error: {"code":-32601,"message":"tool search_sessions not found in the answers file"}',
      { kind: 'search', query: 'flaky' },
      { headline: 'The trace tool could not search for “flaky”: tool search_sessions not found in the answers file.', noMatch: false, raw: true },
    ],
    ['MCP error: null', { kind: 'list' }, { headline: 'The trace tool could not list recent sessions and gave no reason.', noMatch: false, raw: true }],
    ['MCP error: {"code":-32000}', { kind: 'open', id: 'x' }, { headline: 'The trace tool could not open session “x” and gave no reason.', noMatch: false, raw: true }],
    [
      'scarvane-mcp timed out after 30s and was killed',
      { kind: 'list' },
      { headline: 'The trace tool did not answer within 30 seconds, so its MCP server was stopped.', noMatch: false, raw: true },
    ],
    ['no result from scarvane-mcp', { kind: 'list' }, { headline: 'The trace tool’s MCP server ended without answering.', noMatch: false, raw: true }],
    ['malformed MCP result content', { kind: 'list' }, { headline: 'The trace tool answered in a form the window cannot read.', noMatch: false, raw: true }],
    ['trace task failed: task panicked', { kind: 'list' }, { headline: 'The trace request stopped unexpectedly.', noMatch: false, raw: true }],
    // A text the window does not know is the headline itself.
    ['something else went wrong', { kind: 'list' }, { headline: 'something else went wrong', noMatch: false, raw: false }],
  ] as const)('says %j in words', (error, ask, words) => {
    expect(traceFailureWords(error, ask)).toEqual(words);
  });

  it.each([
    { running: false, step: 'The trace tool is installed but stopped: press Start under Trace tool above, then try again.' },
    { running: true, step: null },
  ])('says a search that matched nothing as a finding (tool running: $running), the tool state read again', async ({ running, step }) => {
    const said =
      'MCP error: {"code":-32602,"message":"no session matches: {\\"n_hits\\":20,\\"query\\":\\"refund\\"} (session not found)"}';
    let up = true;
    const backend = fakeBackend({
      ...base,
      get_scarvane_state: () => ({ installed: true, running: up }),
      list_traces: () => ({ sessions: [{ id: 'sess-1' }] }),
      search_traces: () => new CommandError(said),
    });
    render(<TracesView />);
    await flush();
    up = running;
    fireEvent.change(screen.getByLabelText('Search traces'), { target: { value: 'refund' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    await flush();
    expect(backend.called('search_traces')).toHaveLength(1);
    const headline = screen.getByText('No session matches “refund”.');
    expect(headline.getAttribute('role')).toBe('status');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText(/press Start|press Stop/)?.textContent ?? null).toBe(step);
    expect(screen.getByLabelText('Trace listing: the error in full').textContent).toBe(said);
    expect(screen.queryByText(said)?.closest('details')).toBeTruthy();
  });

  it('says a tool that has no store yet as a failure, with its own next step in the headline', async () => {
    const said = 'MCP error: {"code":-32603,"message":"no traces database found at /home/u/.scarvane; run scarvane init first"}';
    fakeBackend({
      ...base,
      get_scarvane_state: () => ({ installed: true, running: true }),
      list_traces: () => ({ sessions: [{ id: 'sess-1' }] }),
      search_traces: () => new CommandError(said),
    });
    render(<TracesView />);
    await flush();
    fireEvent.change(screen.getByLabelText('Search traces'), { target: { value: 'refund' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    await flush();
    expect(screen.queryByText(/No session matches/)).toBeNull();
    const headline = screen.getByText(
      'The trace tool could not search for “refund”: no traces database found at /home/u/.scarvane; run scarvane init first.',
    );
    expect(headline.getAttribute('role')).toBe('alert');
  });
});

describe('explore', () => {
  it('polls a running scan through its stages, cancels only after naming the stage, and re-reads the tables', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const statuses = [
      scan(),
      scan({ running: true, stage: 'scan' }),
      scan({ running: true, stage: 'cluster', scannedSessions: 12 }),
      scan({ scannedSessions: 12 }),
    ];
    let polls = 0;
    const backend = fakeBackend({
      ...base,
      explore_status: () => JSON.stringify({ clickhouseUp: true, dataDir: '/h/.tarnquiver/explore', hasCommits: false, hasLangs: false, hasScan: false, scarvaneInstalled: true, scarvaneUp: true }),
      explore_scan_status: () => statuses[Math.min(polls++, statuses.length - 1)],
      explore_scan_start: () => 'started',
      explore_scan_cancel: () => null,
      explore_sqlite_query: () => (polls >= 4 ? JSON.stringify([{ name: 'session_scan' }]) : '[]'),
    });
    render(<TracesView />);
    await flush();
    tab('Tasks');
    await flush();
    expect(screen.getByText('No scan yet')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('Sessions to scan (optional)'), { target: { value: '50' } });
    fireEvent.click(screen.getByText('Start scan'));
    await flush();
    expect(backend.called('explore_scan_start')[0].args).toEqual({ limit: 50 });
    expect(screen.getByText(/Stage 1 of 4: scan/)).toBeTruthy();

    await act(async () => vi.advanceTimersByTime(SCAN_POLL_MS));
    await flush();
    expect(screen.getByText(/Stage 2 of 4: cluster · 12 sessions scanned/)).toBeTruthy();

    fireEvent.click(screen.getByText('Cancel scan'));
    const dialog = screen.getByRole('dialog', { name: 'Cancel the scan?' });
    expect(dialog.textContent).toContain('stage “cluster”');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel scan' }));
    await flush();
    expect(backend.called('explore_scan_cancel')).toHaveLength(1);
    expect(screen.getByText('12 sessions scanned so far.')).toBeTruthy();
    expect(screen.getByText('session_scan')).toBeTruthy();

    const before = backend.calls.length;
    await act(async () => vi.advanceTimersByTime(SCAN_POLL_MS * 3));
    await flush();
    expect(backend.calls.length).toBe(before);
  });

  it('refuses a limit that is not a whole number without starting', async () => {
    const backend = fakeBackend({ ...base, explore_status: () => '{}', explore_scan_status: () => scan(), explore_sqlite_query: () => '[]' });
    render(<TracesView />);
    tab('Tasks');
    await flush();
    fireEvent.change(screen.getByLabelText('Sessions to scan (optional)'), { target: { value: '-1' } });
    expect(screen.getByText('The limit is a whole number of sessions.')).toBeTruthy();
    expect((screen.getByText('Start scan') as HTMLButtonElement).disabled).toBe(true);
    expect(backend.called('explore_scan_start')).toHaveLength(0);
  });

  it('runs SQL with its parameters, shows rows as a table, and the back end refusal as written', async () => {
    let refuse = false;
    const backend = fakeBackend({
      ...base,
      explore_sqlite_query: () =>
        refuse ? new CommandError('only SELECT queries are allowed') : JSON.stringify([{ id: 'sess-7', n: 3 }]),
      explore_clickhouse_query: () => '{"model":"m1","calls":2}\n{"model":"m2","calls":5}\n',
    });
    render(<TracesView />);
    tab('Query');
    fireEvent.change(screen.getByLabelText('Database'), { target: { value: 'langs' } });
    fireEvent.change(screen.getByLabelText('SQL'), { target: { value: 'SELECT * FROM t WHERE a = ?1 AND b = ?2' } });
    fireEvent.change(screen.getByLabelText('Parameters, one per line'), { target: { value: 'x y\n' } });
    fireEvent.click(screen.getByText('Run query'));
    await flush();
    expect(backend.called('explore_sqlite_query')[0].args).toEqual({
      db: 'langs',
      sql: 'SELECT * FROM t WHERE a = ?1 AND b = ?2',
      params: ['x y', ''],
    });
    const rows = screen.getByRole('table', { name: 'Query rows' });
    expect(within(rows).getByRole('button', { name: 'sess-7' })).toBeTruthy();

    refuse = true;
    fireEvent.click(screen.getByText('Run query'));
    await flush();
    expect(screen.getByText('only SELECT queries are allowed')).toBeTruthy();

    fireEvent.change(screen.getByLabelText('Statement'), { target: { value: 'SELECT model, count() AS calls FROM runs' } });
    fireEvent.click(screen.getByText('Run statement'));
    await flush();
    const warehouse = screen.getByRole('table', { name: 'Warehouse rows' });
    expect(within(warehouse).getAllByRole('row')).toHaveLength(3);
    expect(within(warehouse).getByText('m2')).toBeTruthy();
  });

  it('says when an artifact does not exist rather than failing', async () => {
    const backend = fakeBackend({ ...base, explore_read_json: () => null });
    render(<TracesView />);
    tab('Query');
    fireEvent.change(screen.getByLabelText('Kind'), { target: { value: 'benchmarks' } });
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: '../x' } });
    fireEvent.click(screen.getByText('Read'));
    await flush();
    expect(backend.called('explore_read_json')[0].args).toEqual({ kind: 'benchmarks', name: '../x' });
    expect(screen.getByText('There is no benchmarks artifact named “../x”.')).toBeTruthy();
  });
});

describe('server focus on the explore pane', () => {
  it('lands on the tasks list, then on a session transcript', async () => {
    const backend = fakeBackend({
      ...base,
      explore_status: () => '{}',
      explore_scan_status: () => scan(),
      explore_sqlite_query: () => JSON.stringify([{ name: 'session_scan' }]),
      open_trace: ({ id }) => ({ id, messages: [] }),
    });
    window.location.hash = '#/chat';
    render(<App />);
    await act(async () => emit('server-focus', { model: null, pane: 'explore', session: null, view: 'tasks' }));
    await flush();
    expect(window.location.hash).toBe('#/traces');
    expect(screen.getByRole('tab', { name: 'Tasks' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByText('session_scan')).toBeTruthy();

    await act(async () => emit('server-focus', { model: null, pane: 'explore', session: 's-42', view: null }));
    await flush();
    expect(screen.getByRole('tab', { name: 'Timeline' }).getAttribute('aria-selected')).toBe('true');
    expect(backend.called('open_trace').map((c) => c.args)).toEqual([{ id: 's-42' }]);
    expect(screen.getByRole('heading', { name: 'Trace s-42' })).toBeTruthy();
  });
});

describe('generic data', () => {
  it('keeps ten thousand rows out of the page but the window, and follows the scroll', () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => ({ n: i, session_id: `s-${i}` }));
    render(<DataView value={rows} label="Rows" onOpen={() => {}} />);
    const table = screen.getByRole('table', { name: 'Rows' });
    expect(table.getAttribute('aria-rowcount')).toBe('10001');
    expect(table.querySelectorAll('tbody tr[aria-rowindex]').length).toBeLessThan(60);
    const scroller = table.parentElement!;
    Object.defineProperty(scroller, 'scrollTop', { value: 30 * 5000, configurable: true });
    fireEvent.scroll(scroller);
    expect(within(table).getByRole('button', { name: 's-5000' })).toBeTruthy();
    expect(within(table).queryByRole('button', { name: 's-0' })).toBeNull();
  });

  it('shows an object as a card of labelled values, its raw tree one click away, all as text', () => {
    render(<DataView value={{ nested: { html: '<i>x</i>', n: 2 }, list: [1, 'a'], balance_usd: 12.5, updated_at: '2026-01-02T03:04:05.123456789Z' }} label="Answer" />);
    const card = screen.getByLabelText('Answer');
    const facts = [...card.querySelectorAll(':scope > dl > div')].map((item) => item.querySelector('dt')!.textContent);
    expect(facts).toEqual(['Nested', 'List', 'Balance usd', 'Updated at']);
    expect(card.textContent).toContain('1, a');
    expect(card.querySelector(':scope > dl')!.textContent).not.toContain('123456789');
    expect(screen.getAllByText('"<i>x</i>"').length).toBeGreaterThan(0);
    expect(document.querySelector('i')).toBeNull();
    expect(card.querySelector('details.tq-raw')!.textContent).toContain('list: [2]');
  });
});

describe('trace timeline', () => {
  it('reads turns and tool calls with their local times and durations, and keeps the raw answer', async () => {
    const { traceTimeline, TraceTimeline } = await import('../src/views/traces/TraceTimeline');
    const trace = {
      session_id: 's-1',
      started_at: '2026-12-14T17:00:00.123456789Z',
      events: [
        { type: 'user', content: 'Find the routing code', timestamp: '2026-12-14T17:00:00Z' },
        { type: 'tool_call', name: 'repo_search', arguments: { q: 'route' }, timestamp: '2026-12-14T17:00:01Z', duration_ms: 850 },
        { type: 'assistant', content: [{ type: 'text', text: 'It is in chat/routes.' }], timestamp: '2026-12-14T17:00:04Z' },
      ],
    };
    const timeline = traceTimeline(trace)!;
    expect(timeline.steps.map((s) => [s.kind, s.name, s.text, s.durationMs])).toEqual([
      ['user', null, 'Find the routing code', null],
      ['tool_call', 'repo_search', '{"q":"route"}', 850],
      ['assistant', null, 'It is in chat/routes.', null],
    ]);
    expect([timeline.turns, timeline.toolCalls, timeline.spanMs]).toEqual([2, 1, 4000]);
    expect(traceTimeline({ id: 'x', note: 'no steps' })).toBeNull();

    render(<TraceTimeline value={trace} />);
    expect(screen.getByText('3 steps · 2 turns · 1 tool call · over 4.0 s')).toBeTruthy();
    expect(screen.getByText('850 ms')).toBeTruthy();
    expect(document.querySelector('.tq-trace > dl')!.textContent).not.toContain('123456789');
    expect(screen.getByLabelText('Trace: raw answer').textContent).toContain('"repo_search"');
  });
});

describe('scan stage failure', () => {
  it('names the stage that stopped the scan in words, and leaves other errors alone', async () => {
    const { scanStageFailure } = await import('../src/views/traces/ExploreScan');
    expect(scanStageFailure('`tarnquiver explore scan` exited with exit status: 2')).toBe(
      'The scan stopped at its first stage, “scan”: the command-line tool did not finish it (exit status: 2). ' +
        'The tool bundled with this build has no explore stages, so a scan needs a command-line tool that has them (see the README).',
    );
    expect(scanStageFailure('`tarnquiver explore languages` exited with signal: 9 (SIGKILL)')).toMatch(/^The scan stopped at its third stage, “languages”/);
    expect(scanStageFailure('no local model is serving')).toBeNull();
  });
});
