import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SetupInfo } from '../src/accountCommands';
import { formatTime } from '../src/ui/format';
import { AccountView } from '../src/views/account/AccountView';
import { createdSecret, redactSecrets } from '../src/views/account/accountSecrets';
import { seriesFields, seriesOf, topupAmountError } from '../src/views/account/OrgUsage';
import { CommandError, type Posted } from './fakeBackend';

afterEach(() => {
  cleanup();
  delete window.webkit;
});

const flush = async () => {
  for (let i = 0; i < 5; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
};

type Handler = (args: Record<string, unknown>) => unknown;

/** Like fakeBackend, but a handler may answer later through a promise (a sign-in that waits). */
function backend(handlers: Record<string, Handler>) {
  const calls: Posted[] = [];
  const postMessage = (text: string) => {
    const call = JSON.parse(text) as Posted;
    calls.push(call);
    const handler = handlers[call.cmd];
    void Promise.resolve(handler ? handler(call.args) : new CommandError(`command ${call.cmd} is not available in this build`)).then(
      (result) => {
        if (result instanceof CommandError) window.__tq!.reply(call.id, false, result.message);
        else window.__tq!.reply(call.id, true, result ?? null);
      },
    );
  };
  window.webkit = { messageHandlers: { tq: { postMessage } } };
  return { calls, called: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

const setup = (fields: Partial<SetupInfo> = {}): SetupInfo => ({
  connected: true,
  reason: null,
  gateway_url: 'https://gateway.test',
  org_id: 'org_1',
  api_key_suffix: 'wxyz',
  keys_count: 1,
  projects: [{ id: 'p1', slug: 'alpha', name: 'Alpha' }],
  models: [{ id: 'm-small', display_name: 'Small' }],
  ...fields,
});

const FULL_KEY = 'tq_live_0123456789abcdefwxyz';

const org: Record<string, Handler> = {
  auth_session_status: () => ({ ok: true, configured: true, signed_in: false }),
  account_status: () => ({ ok: true, configured: false, signed_in: false, auth_mode: null, org_id: null, project_slug: null, api_key_suffix: null, gateway_url: 'https://gateway.test', source: 'app-native' }),
  setup_info: () => setup(),
  workloads_list: () => [{ workload_id: 'w1', project_id: 'p1', name: 'Chat', health: 'degraded' }],
  api_keys_list: () => ({ keys: [{ id: 'k1', name: 'ci', prefix: 'tq_live_' }] }),
};

const section = (title: string) => screen.getByRole('heading', { name: title }).closest('section')!;

describe('sign-in', () => {
  it('waits for the browser, then shows user, organisation, e-mail and expiry', async () => {
    let finish!: (value: unknown) => void;
    let signedIn = false;
    backend({
      ...org,
      auth_session_status: () =>
        signedIn
          ? { ok: true, configured: true, signed_in: true, user_id: 'user_1', org_id: 'org_1', email: 'a@b.test', name: 'Ada L', access_token_expires_at: 1893456000 }
          : { ok: true, configured: true, signed_in: false },
      auth_login: () => new Promise((resolve) => (finish = resolve)),
    });
    render(<AccountView />);
    await flush();
    const panel = section('Desktop sign-in');
    fireEvent.click(within(panel).getByText('Sign in with browser'));
    await flush();
    expect(within(panel).getByText(/Waiting for the browser/)).toBeTruthy();
    expect((within(panel).getByText('Sign in with browser') as HTMLButtonElement).disabled).toBe(true);

    signedIn = true;
    finish({ ok: true, session: { user_id: 'user_1', org_id: 'org_1', email: 'a@b.test', name: 'Ada L', access_token_expires_at: 1893456000, gateway_url: 'https://gateway.test' } });
    await flush();
    expect(within(panel).queryByText(/Waiting for the browser/)).toBeNull();
    // The expiry in this machine's local time.
    for (const text of ['Ada L', 'org_1', 'a@b.test', formatTime(1893456000)]) expect(within(panel).getByText(text)).toBeTruthy();
    expect(within(panel).getByText('Sign out')).toBeTruthy();
  });

  it('shows a sign-in that gave up as the back end wrote it', async () => {
    backend({ ...org, auth_login: () => new CommandError('sign-in timed out after 120s') });
    render(<AccountView />);
    await flush();
    fireEvent.click(screen.getByText('Sign in with browser'));
    await flush();
    expect(screen.getByText('sign-in timed out after 120s')).toBeTruthy();
  });

  it('offers no browser sign-in in a build without a client id, and says what would make it work', async () => {
    const api = backend({
      ...org,
      auth_session_status: () => ({ ok: true, configured: false, signed_in: false }),
      setup_info: () => setup({ connected: false, reason: 'Sign in to connect your traffic to the gateway.', projects: [] }),
    });
    render(<AccountView />);
    await flush();
    const panel = section('Desktop sign-in');
    expect(within(panel).queryByRole('button', { name: 'Sign in with browser' })).toBeNull();
    expect(panel.textContent).toContain('This build has no sign-in client id');
    expect(api.called('auth_login')).toEqual([]);
    // One summary of the sign-in state, with the routes that work without it.
    expect(screen.getByText(/Not connected to the gateway/).textContent).toContain('TARNQUIVER_API_KEY');
    // Nor an e-mail sign-in that needs the hosted service this build lacks.
    const cli = section('Command-line account');
    expect(within(cli).queryByLabelText('E-mail')).toBeNull();
    expect(within(cli).queryByRole('button', { name: 'Captures' })).toBeNull();
    expect(cli.textContent).toContain('e-mail sign-in needs hosted sign-in'.replace(/^e/, 'E'));
  });
});

describe('command-line account', () => {
  it('sends the e-mail and code as typed, shows the tool\'s failure whole, and lists keys without their secrets', async () => {
    const api = backend({
      ...org,
      account_login_send: () => 'Code sent to a@b.test\n',
      account_login_code: () => new CommandError('Checking code…\nerror: code expired\n'),
      account_keys: () => [{ id: 'k1', token: FULL_KEY, label: 'laptop' }],
    });
    render(<AccountView />);
    await flush();
    const panel = section('Command-line account');
    fireEvent.change(within(panel).getByLabelText('E-mail'), { target: { value: 'a@b.test' } });
    fireEvent.click(within(panel).getByText('Send code'));
    await flush();
    expect(api.called('account_login_send')).toEqual([{ email: 'a@b.test' }]);
    expect(within(panel).getByLabelText('Account output').textContent).toBe('Code sent to a@b.test\n');

    fireEvent.change(within(panel).getByLabelText('Code'), { target: { value: '123456' } });
    fireEvent.click(within(panel).getByText('Sign in'));
    await flush();
    expect(api.called('account_login_code')).toEqual([{ code: '123456' }]);
    expect(within(panel).getByRole('alert').textContent).toBe('The command-line tool failed: Checking code…\nerror: code expired\n');

    fireEvent.click(within(panel).getByText('Keys'));
    await flush();
    expect(within(panel).getByRole('table', { name: 'Keys' }).textContent).toContain('…wxyz');
    expect(document.body.textContent).not.toContain(FULL_KEY);
  });
});

describe('command-line sign-in this copy of the tool lacks', () => {
  it('says so in a sentence and names the way that works here', async () => {
    const text = 'this build of the Tarnquiver CLI has no hosted sign-in; set TARNQUIVER_API_KEY or sign in from Tarnquiver Desktop';
    backend({ ...org, account_login_send: () => new CommandError(text) });
    render(<AccountView />);
    await flush();
    const panel = section('Command-line account');
    fireEvent.change(within(panel).getByLabelText('E-mail'), { target: { value: 'a@b.test' } });
    fireEvent.click(within(panel).getByText('Send code'));
    await flush();
    expect(within(panel).getByRole('alert').textContent).toBe(
      `The command-line tool failed: ${text}. E-mail sign-in is not available with this copy of the tool; start the desktop with TARNQUIVER_API_KEY set instead.`,
    );
  });
});

describe('gateway setup', () => {
  it.each([
    ['unavailable', undefined, 'The gateway setup is not available in this build', null],
    ['disconnected', setup({ connected: false, reason: 'Sign in to connect your traffic to the gateway.', projects: [] }), 'Not connected (see above).', ORG_WAITING],
    ['failing', new CommandError('api_keys returned 500 Internal Server Error'), 'Not connected (see above).', ORG_WAITING],
  ])('%s: says so, and the organisation sections keep their place without their controls', async (_, answer, text, placeholder) => {
    const handlers = { ...org };
    if (answer === undefined) delete handlers.setup_info;
    else handlers.setup_info = () => answer;
    backend(handlers);
    render(<AccountView />);
    await flush();
    expect(within(section('Gateway')).getByText(text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Show billing' })).toBeNull();
    if (placeholder === null) {
      expect(screen.queryByRole('heading', { name: 'API keys' })).toBeNull();
    } else {
      expect(within(section('Organisation')).getByText(placeholder)).toBeTruthy();
    }
  });

  // The key from the environment, the gateway down: one account of it, and only what works here.
  it.each([
    [
      'the gateway cannot be reached',
      'org_1',
      () => new CommandError('request to api_keys failed: Connection refused'),
      'The gateway at http://127.0.0.1:9 cannot be reached, so the organisation could not be loaded: request to api_keys failed: Connection refused. Press Refresh under Gateway to try again.',
    ],
    [
      'the key names no organisation',
      null,
      () => setup({ connected: false, reason: "Your credentials don't name a single organization. Run `tarnquiver login` again.", org_id: null, projects: [] }),
      'An API key is set (from the TARNQUIVER_API_KEY environment variable), but no organisation is named with it',
    ],
  ])('with a key from the environment and %s, the view agrees with itself', async (_, orgId, answer, said) => {
    backend({
      ...org,
      auth_session_status: () => ({ ok: true, configured: false, signed_in: false }),
      account_status: () => ({ ok: true, configured: true, signed_in: true, auth_mode: 'env_api_key', org_id: orgId, project_slug: null, api_key_suffix: 'wxyz', gateway_url: 'http://127.0.0.1:9', source: 'app-native' }),
      setup_info: answer,
    });
    render(<AccountView />);
    await flush();
    const text = document.body.textContent ?? '';
    expect(text).toContain(said);
    // Said once; nothing asks to set the key that is set, nor offers a login the tool lacks.
    expect(text.split('cannot be reached').length - 1).toBe(said.includes('cannot be reached') ? 1 : 0);
    expect(text).not.toContain('tarnquiver login');
    expect(text).not.toMatch(/Start the desktop with/);
    expect(text).not.toContain('Signed in');
    const cli = section('Command-line account');
    expect(within(cli).getByText('the TARNQUIVER_API_KEY environment variable')).toBeTruthy();
    expect(within(cli).queryByLabelText('E-mail')).toBeNull();
    expect(within(cli).queryByRole('button', { name: 'Sign out' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Sign in with browser' })).toBeNull();
  });
});

const ORG_WAITING =
  "The organisation's projects and workloads, reporting, billing, API keys and captures appear here once this desktop is connected to the gateway.";

describe('organisation', () => {
  it('lists keys by prefix only, shows a new secret once, and revokes after naming the key', async () => {
    const api = backend({
      ...org,
      api_keys_create: () => ({ id: 'k2', name: 'deploy', prefix: 'tq_live_', secret: 'tq_live_SECRET_ONCE_9999' }),
      api_keys_revoke: () => null,
    });
    render(<AccountView />);
    await flush();
    const keys = section('API keys');
    expect(within(keys).getByText('tq_live_… · k1')).toBeTruthy();

    fireEvent.change(within(keys).getByLabelText('New key name (optional)'), { target: { value: ' deploy ' } });
    fireEvent.click(within(keys).getByText('Create key'));
    await flush();
    expect(api.called('api_keys_create')).toEqual([{ name: 'deploy' }]);
    const dialog = screen.getByRole('dialog', { name: 'Your new API key' });
    expect(within(dialog).getByLabelText('Secret').textContent).toBe('tq_live_SECRET_ONCE_9999');
    fireEvent.click(within(dialog).getByText('Done'));
    expect(document.body.textContent).not.toContain('SECRET_ONCE');

    fireEvent.click(within(keys).getByText('Revoke'));
    const confirm = screen.getByRole('dialog', { name: 'Revoke key “ci”?' });
    expect(confirm.textContent).toContain('(tq_live_…)');
    fireEvent.click(within(confirm).getByText('Revoke key'));
    await flush();
    expect(api.called('api_keys_revoke')).toEqual([{ keyId: 'k1' }]);
  });

  it('renames and deletes a project by slug, deleting only after naming it', async () => {
    const api = backend({ ...org, settings_project_rename: () => ({ id: 'p1', slug: 'alpha', name: 'Alpha two' }), settings_project_delete: () => ({ deleted: true, id: 'p1' }) });
    render(<AccountView />);
    await flush();
    const project = screen.getByRole('listitem', { name: 'Project Alpha' });
    expect(within(project).getByText('degraded')).toBeTruthy();
    fireEvent.click(within(project).getByText('Rename'));
    fireEvent.change(within(project).getByLabelText('New name'), { target: { value: 'Alpha two' } });
    fireEvent.click(within(project).getByText('Save name'));
    await flush();
    expect(api.called('settings_project_rename')).toEqual([{ slug: 'alpha', name: 'Alpha two' }]);
    expect(api.called('setup_info').length).toBe(2);

    fireEvent.click(within(screen.getByRole('listitem', { name: 'Project Alpha' })).getByText('Delete'));
    const confirm = screen.getByRole('dialog', { name: 'Delete project “Alpha”?' });
    fireEvent.click(within(confirm).getByText('Cancel'));
    expect(api.called('settings_project_delete')).toHaveLength(0);
    fireEvent.click(within(screen.getByRole('listitem', { name: 'Project Alpha' })).getByText('Delete'));
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Delete project'));
    await flush();
    expect(api.called('settings_project_delete')).toEqual([{ slug: 'alpha' }]);
  });

  it('sends a routing update the back end refuses, shows why, then one it accepts', async () => {
    const api = backend({
      ...org,
      workload_config_load: () => ({ health: 'degraded', models: [{ id: 'm-small' }], workload: { id: 'w1', capture_enabled: false } }),
      workload_routing_apply: ({ body }) =>
        (body as { route_traffic_pct?: number }).route_traffic_pct === 150
          ? new CommandError('Traffic must be a whole number from 0 to 100.')
          : { id: 'w1', name: 'Chat', capture_enabled: false, model_id: 'm-small', route_traffic_pct: 50 },
      workload_capture_set: () => ({ id: 'w1', name: 'Chat', capture_enabled: true }),
    });
    render(<AccountView />);
    await flush();
    fireEvent.click(screen.getByText('Configure'));
    await flush();
    const panel = screen.getByLabelText('Configuration of Chat');
    fireEvent.change(within(panel).getByLabelText('Traffic %'), { target: { value: '150' } });
    fireEvent.click(within(panel).getByText('Apply routing'));
    await flush();
    expect(within(panel).getByText('Traffic must be a whole number from 0 to 100.')).toBeTruthy();

    fireEvent.change(within(panel).getByLabelText('Model'), { target: { value: 'm-small' } });
    fireEvent.change(within(panel).getByLabelText('Traffic %'), { target: { value: '50' } });
    fireEvent.click(within(panel).getByText('Apply routing'));
    await flush();
    expect(api.called('workload_routing_apply')).toEqual([
      { projectId: 'p1', workloadId: 'w1', body: { route_traffic_pct: 150 } },
      { projectId: 'p1', workloadId: 'w1', body: { model_id: 'm-small', route_traffic_pct: 50 } },
    ]);
    expect(within(panel).getByText('Routing updated.')).toBeTruthy();

    fireEvent.click(within(panel).getByRole('switch', { name: 'Capture requests' }));
    await flush();
    expect(api.called('workload_capture_set')).toEqual([{ projectId: 'p1', workloadId: 'w1', captureEnabled: true }]);
  });

  it('draws usage as bars with a table form, and shows a reporting failure with its request id', async () => {
    let fail = false;
    backend({
      ...org,
      reporting_usage_summary: ({ window }) =>
        fail
          ? { ok: false, error: 'HTTP 403: forbidden', request_id: 'req-9' }
          : { ok: true, data: { window, byDay: [{ day: '2026-01-01', requests: 3 }, { day: '2026-01-02', requests: 7 }], byWorkload: null } },
      reporting_workload_status: () => ({ ok: true, data: { window: '24h', workloads: [] } }),
    });
    render(<AccountView />);
    await flush();
    const reporting = section('Reporting');
    fireEvent.change(within(reporting).getByLabelText('Window'), { target: { value: '30d' } });
    fireEvent.click(within(reporting).getByText('Show usage'));
    await flush();
    expect(within(reporting).getByText('By day (30d)')).toBeTruthy();
    const chart = within(reporting).getByRole('table', { name: 'Usage by day: requests' }).closest('figure')!;
    expect(chart.querySelectorAll('.tq-chart__bar')).toHaveLength(2);
    expect(within(reporting).getByText('No figures to draw.')).toBeTruthy();
    fireEvent.click(within(chart).getByText('Show as table'));
    expect(chart.querySelector('svg')).toBeNull();
    const rows = within(within(chart).getByRole('table')).getAllByRole('row');
    expect(rows.map((row) => [...row.children].map((cell) => cell.textContent))).toEqual([
      ['Item', 'requests'],
      ['2026-01-01', '3'],
      ['2026-01-02', '7'],
    ]);

    fail = true;
    fireEvent.click(within(reporting).getByText('Show usage'));
    await flush();
    expect(within(reporting).getByText('HTTP 403: forbidden (request req-9)')).toBeTruthy();
  });

  it('shows the billing overview, hands an https checkout to the system opener after naming the amount, and refuses any other address', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    let url = 'https://pay.test/checkout/1';
    const api = backend({
      ...org,
      billing_overview: () => ({
        balance: { usd: 12.5 },
        summary: { total_usd: 3 },
        rows: [{ model: 'm-small', cost_usd: 3 }],
        points: [
          { date: '2026-01-01', cost_usd: 1 },
          { date: '2026-01-02', cost_usd: 2 },
        ],
      }),
      billing_topup_checkout: () => url,
    });
    render(<AccountView />);
    await flush();
    const billing = section('Billing');
    fireEvent.click(within(billing).getByText('Show billing'));
    await flush();
    expect(api.called('billing_overview')).toHaveLength(1);
    expect(within(billing).getByLabelText('Balance').textContent).toContain('12.5');
    expect(within(billing).getByRole('table', { name: 'Spend trend: cost_usd' })).toBeTruthy();
    expect(within(billing).getByRole('table', { name: 'Spend by model' }).textContent).toContain('m-small');
    fireEvent.change(within(billing).getByLabelText('Top-up (USD)'), { target: { value: '19.99' } });
    fireEvent.click(within(billing).getByText('Top up…'));
    const confirm = screen.getByRole('dialog', { name: 'Top up $19.99?' });
    fireEvent.click(within(confirm).getByText('Continue to checkout'));
    await flush();
    expect(api.called('billing_topup_checkout')).toEqual([{ amountUsd: 19.99 }]);
    expect(open).toHaveBeenCalledWith('https://pay.test/checkout/1', '_blank', 'noopener,noreferrer');

    url = 'http://pay.test/checkout/2';
    fireEvent.click(within(billing).getByText('Top up…'));
    fireEvent.click(within(screen.getByRole('dialog')).getByText('Continue to checkout'));
    await flush();
    expect(open).toHaveBeenCalledTimes(1);
    expect(within(billing).getByText(/not an https address/)).toBeTruthy();
  });

  it('pages captures by cursor and opens one by its request id', async () => {
    const api = backend({
      ...org,
      captures_list: ({ cursor }) =>
        cursor ? { captures: [{ request_id: 'r2' }], next_cursor: null } : { captures: [{ request_id: 'r1' }], next_cursor: 'c/2=' },
      capture_get: ({ requestId }) => ({ request_id: requestId, body: '<script>x</script>' }),
    });
    render(<AccountView />);
    await flush();
    const captures = section('Captures');
    fireEvent.change(within(captures).getByLabelText('Workload'), { target: { value: 'w1' } });
    fireEvent.click(within(captures).getByText('Show captures'));
    await flush();
    fireEvent.click(within(captures).getByText('Next page'));
    await flush();
    expect(api.called('captures_list')).toEqual([
      { projectId: 'p1', workloadId: 'w1' },
      { projectId: 'p1', workloadId: 'w1', cursor: 'c/2=' },
    ]);
    expect((within(captures).getByText('Next page') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(captures).getByRole('button', { name: 'r2' }));
    await flush();
    expect(api.called('capture_get')).toEqual([{ projectId: 'p1', requestId: 'r2', workloadId: 'w1' }]);
    expect(within(captures).getByText('"<script>x</script>"')).toBeTruthy();
  });
});

describe('series of gateway rows', () => {
  const rows = [
    { cost: 1, date: '2026-01-01', model: 'm', tokens: 3 },
    { cost: 'n/a', date: '2026-01-02', tokens: 4 },
    'not a row',
  ];

  it('labels by a date-like field and offers only numeric fields as measures', () => {
    expect(seriesFields(rows)).toEqual({ labelKey: 'date', valueKeys: ['cost', 'tokens'] });
    expect(seriesFields({ rows })).toEqual({ labelKey: null, valueKeys: [] });
  });

  it('leaves out rows without a figure in the measure, and numbers rows when nothing labels them', () => {
    expect(seriesOf(rows, 'cost', 'date')).toEqual([{ label: '2026-01-01', value: 1 }]);
    expect(seriesOf([{ n: 2 }, { n: 5 }], 'n', null)).toEqual([
      { label: '1', value: 2 },
      { label: '2', value: 5 },
    ]);
  });
});

describe('safe forms', () => {
  it.each([
    ['4.99', 'Amount must be between $5 and $10000.'],
    ['10000.01', 'Amount must be between $5 and $10000.'],
    ['12.345', 'Enter an amount in dollars, with at most two decimals.'],
    ['5', null],
    ['10000', null],
  ])('top-up amount %s', (amount, want) => {
    expect(topupAmountError(amount)).toBe(want);
  });

  it('cuts long secret-named texts to a suffix at any depth and finds a created key’s secret', () => {
    expect(redactSecrets({ keys: [{ id: 'k1', api_key: FULL_KEY, suffix: 'wxyz', name: 'a long enough name' }] })).toEqual({
      keys: [{ id: 'k1', api_key: '…wxyz', suffix: 'wxyz', name: 'a long enough name' }],
    });
    expect(createdSecret({ id: 'k2', prefix: 'tq_live_', secret: 's3cr3t' })).toBe('s3cr3t');
    // A listed key's prefix is not its secret.
    expect(createdSecret({ id: 'k2', prefix: 'tq_live_' })).toBeNull();
  });
});
