import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { BootstrapStatus, DesktopHealth, StatusSnapshot, ToolStatus, VersionHealth } from '../src/commands';
import { serverDownText, serverPortFrom, StatusView } from '../src/views/StatusView';
import { capturePosts, CommandError, emit, fakeBackend, flush } from './fakeBackend';

const status = (fields: Partial<StatusSnapshot> = {}): StatusSnapshot => ({
  connected: false,
  services: [{ id: 'scarvane', name: 'Scarvane', desc: 'Trace warehouse', state: 'stopped' }],
  machine: { chip: 'Test CPU', memory_gb: 64 },
  metrics: { cpu_pct: 12.4, mem_used_gb: 20, mem_total_gb: 64 },
  residency: { slots: [], used_gb: 0, usable_gb: 40 },
  local_base_url: 'http://127.0.0.1:8089',
  ...fields,
});

const tool = (id: string, label: string, installed: boolean, detail = ''): ToolStatus => ({
  id,
  label,
  installed,
  update_available: false,
  command: id,
  detail,
});

const bootstrap = (uvInstalled = false): BootstrapStatus => ({
  uv: tool('uv', 'uv', uvInstalled, uvInstalled ? 'uv 0.5.1' : 'No such file or directory'),
  tarnquiver: tool('tarnquiver', 'Tarnquiver agent tools', true, '0.6.41'),
  scarvane: tool('scarvane', 'Scarvane CLI', false),
  scarvane_mcp: tool('scarvane_mcp', 'Scarvane MCP', false),
  mlx: tool('mlx', 'MLX serving runtime', false),
  account_connected: false,
  models_dir: '/home/u/.tarnquiver/models',
  local_models: [],
  snapshots: [],
});

const version = (id: string, label: string): VersionHealth => ({
  id,
  label,
  available: true,
  installed_version: '0.3.44',
  latest_version: null,
  update_available: null,
  detail: '',
});

const health: DesktopHealth = {
  checked_at: '2026-01-02T03:04:05+00:00',
  online: false,
  desktop: version('desktop', 'Desktop app'),
  cli: version('cli', 'Tarnquiver CLI'),
  mlx_vlm: { ...version('mlx-vlm', 'Local model runtime'), available: false, installed_version: null },
  conversation_runtime: { ...version('conversation-runtime', 'Conversation runtime'), available: false },
};

function statusBackend(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let uv = false;
  return fakeBackend({
    get_status: () => status(),
    get_setting: ({ key }) => (key === 'server_port' ? '18000' : null),
    // The running server listens where the environment told it, not where the setting says.
    server_info: () => ({ base_url: 'http://127.0.0.1:47931', token: 'secret-token-never-shown' }),
    desktop_health: () => health,
    bootstrap_status: () => bootstrap(uv),
    install_uv: () => {
      uv = true;
      return 'installing uv...\n<b>done</b>';
    },
    ...extra,
  });
}

const section = (title: string) => screen.getByRole('heading', { name: title }).closest('section')!;

describe('status view', () => {
  it('shows the snapshot and follows "status-changed"', async () => {
    statusBackend();
    render(<StatusView />);
    expect(within(section('This machine')).getByText('Loading…')).toBeTruthy();
    await flush();
    const machine = section('This machine');
    expect(within(machine).getByText('Nothing running')).toBeTruthy();
    expect(within(machine).getByText('Test CPU · 64 GB')).toBeTruthy();
    // With no slot running there is no model server to name, whatever address the snapshot holds.
    expect(within(machine).queryByText('http://127.0.0.1:8089')).toBeNull();
    expect(machine.textContent).toContain('Local model serverNone running: no model slot is warm. Warm a model under Slots.');
    expect(within(machine).getByRole('link', { name: 'Warm a model under Slots' }).getAttribute('href')).toBe('#/residency');

    const running = status({
      connected: true,
      services: [{ id: 'scarvane', name: 'Scarvane', desc: 'Trace warehouse', state: 'running' }],
      residency: {
        slots: [{ id: 1, model_id: 'gemma', model_path: null, state: 'running', port: 8089, mem_gb: 3, load_ms: 10, thinking: false }],
        used_gb: 3,
        usable_gb: 40,
      },
    });
    await act(async () => emit('status-changed', running));
    expect(within(machine).getByText('Connected')).toBeTruthy();
    expect(within(machine).getByText('running')).toBeTruthy();
    expect(within(machine).getByText('http://127.0.0.1:8089')).toBeTruthy();
  });

  it('offers starting the runtime only while it is not running', async () => {
    const cases: [boolean, string[]][] = [
      [false, ['Start runtime', 'Repair runtime']],
      [true, ['Repair runtime']],
    ];
    for (const [available, buttons] of cases) {
      statusBackend({ desktop_health: () => ({ ...health, conversation_runtime: { ...health.conversation_runtime, available } }) });
      const { unmount } = render(<StatusView />);
      await flush();
      const runtime = section('Conversation runtime');
      const header = runtime.querySelector('header') ?? runtime;
      const offered = within(header).getAllByRole('button').map((b) => b.textContent);
      expect(offered).toEqual(buttons);
      // The main action, when there is one, is the start.
      const primary = within(header).getAllByRole('button').filter((b) => b.className.includes('tq-button--primary'));
      expect(primary.map((b) => b.textContent)).toEqual(available ? [] : ['Start runtime']);
      unmount();
    }
  });

  it('reads a failed repair as a sentence, names a failed slot, and never says done under a repair banner', async () => {
    const repairAnswer =
      '{"ok":false,"message":"cannot install the MLX/VLM runtime on linux (x64): MLX needs macOS on Apple silicon"}\n' +
      'tarnquiver: cannot install the MLX/VLM runtime on linux (x64): MLX needs macOS on Apple silicon';
    statusBackend({
      get_status: () =>
        status({
          residency: {
            slots: [{ id: 1, model_id: 'gemma', model_path: null, state: 'error', port: null, mem_gb: 0, load_ms: null, thinking: false }],
            used_gb: 0,
            usable_gb: 40,
          },
        }),
      install_mlx_runtime: () => new CommandError(repairAnswer),
      prepare_default_local_model: () => ({ model_id: 'gemma', state: 'loading', slot_id: 1 }),
    });
    render(<StatusView />);
    await flush();
    const failed = screen.getByRole('list', { name: 'Failed slots' });
    expect(failed.textContent).toContain('Slot 1 · gemma');
    expect(within(failed).getByRole('link', { name: /Open Slots/ }).getAttribute('href')).toBe('#/residency');

    await act(async () => emit('runtime-repair-needed', { command: 'x', reason: 'mlx-vlm is required to run local models but is unavailable: x', runtime: 'mlx' }));
    fireEvent.click(screen.getByRole('button', { name: 'Repair MLX runtime' }));
    await flush(3);
    const toolchain = section('Toolchain');
    const alerts = within(toolchain).getAllByRole('alert').map((a) => a.textContent);
    expect(alerts.some((t) => t?.startsWith('Repair MLX runtime failed: cannot install the MLX/VLM runtime on linux (x64): MLX needs macOS on Apple silicon'))).toBe(true);
    expect(alerts.join(' ')).not.toContain('{"ok"');
    // The tool's whole answer stays one click away.
    expect(within(toolchain).getByLabelText('Repair MLX runtime: full answer').textContent).toBe(repairAnswer);

    fireEvent.click(screen.getByRole('button', { name: 'Prepare default model' }));
    await flush(3);
    expect(within(toolchain).queryByText(/: done\./)).toBeNull();
    expect(within(toolchain).getByText(/gemma is loading in slot 1\. The local model runtime still needs repair/)).toBeTruthy();
  });

  it('shows the address the running server listens on, not the port setting, and never its token', async () => {
    statusBackend();
    const { container } = render(<StatusView />);
    await flush();
    expect(within(section('Local server')).getByText('http://127.0.0.1:47931')).toBeTruthy();
    expect(container.textContent).not.toContain('18000');
    expect(container.textContent).not.toContain('secret-token-never-shown');
  });

  it('says the local server is not running when it has no address', async () => {
    statusBackend({ server_info: () => null });
    render(<StatusView />);
    await flush();
    expect(within(section('Local server')).getByText(/^Not running/)).toBeTruthy();
  });

  it.each([
    {
      reason: 'port_in_use (no healthy owner; likely lingering socket)',
      why: 'The local server is not running: another program holds port 47931.',
      fix: 'Stop the program that holds port 47931, or choose another port',
    },
    {
      reason: 'gave_up_after_5_attempts (last: port_in_use (no healthy owner; likely lingering socket))',
      why: 'another program holds port 47931',
      fix: 'TARNQUIVER_SERVER_PORT environment variable, which takes precedence), then quit and start Tarnquiver again.',
    },
    {
      reason: 'port_owned_by_other_instance (healthy /health; token rejected)',
      why: 'another Tarnquiver already serves port 47931',
      fix: 'Quit the other Tarnquiver, or choose another port',
    },
    { reason: 'bind_failed: Permission denied', why: 'could not listen on port 47931 (Permission denied)', fix: 'Choose another port: (Settings' },
    { reason: 'health_check_failed', why: 'it stopped (health_check_failed)', fix: 'Quit and start Tarnquiver again' },
  ])('says why the server at an address is down and what to do: $reason', async ({ reason, why, fix }) => {
    const text = serverDownText('http://127.0.0.1:47931', reason);
    expect(text.why).toContain(why);
    expect(text.why).toContain('cannot reach the API or the MCP endpoint');
    expect(text.fix).toContain(fix);

    statusBackend({ server_info: () => ({ base_url: 'http://127.0.0.1:47931', token: 't', running: false, stopped_reason: reason }) });
    render(<StatusView />);
    await flush();
    const local = section('Local server');
    expect(local.textContent).toContain(why);
    expect(within(local).getByRole('alert')).toBeTruthy();
    // No address is offered as if something answered there.
    expect(within(local).queryByText('http://127.0.0.1:47931')).toBeNull();
  });

  it('names an ignored TARNQUIVER_SERVER_PORT beside the address the server took instead', async () => {
    const note = 'TARNQUIVER_SERVER_PORT="70000" is not a port (a whole number from 0 to 65535), so it was ignored and the local server took the built-in port 17790. Set it to a port number, or unset it, then quit and start Tarnquiver again.';
    statusBackend({ server_info: () => ({ base_url: 'http://127.0.0.1:17790', token: 't', running: true, stopped_reason: null, port_note: note }) });
    render(<StatusView />);
    await flush();
    const local = section('Local server');
    expect(within(local).getByRole('alert').textContent).toBe(note);
    expect(within(local).getByText('http://127.0.0.1:17790')).toBeTruthy();
  });

  it('says a server that has not listened yet is starting, and shows the address once it runs', async () => {
    let running = false;
    statusBackend({ server_info: () => ({ base_url: 'http://127.0.0.1:47931', token: 't', running, stopped_reason: null }) });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      render(<StatusView />);
      await flush();
      expect(section('Local server').textContent).toContain('is starting and does not answer at http://127.0.0.1:47931 yet');
      running = true;
      await act(async () => {
        vi.advanceTimersByTime(3500);
      });
      await flush();
      expect(within(section('Local server')).getByText('http://127.0.0.1:47931')).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { installed: false, state: 'stopped', word: 'not installed', hint: true },
    { installed: true, state: 'stopped', word: 'stopped', hint: false },
    { installed: false, state: 'running', word: 'running', hint: false },
  ])('agrees with Toolchain on the trace tool: installed $installed, $state', async ({ installed, state, word, hint }) => {
    statusBackend({
      get_status: () => status({ services: [{ id: 'scarvane', name: 'Scarvane', desc: 'Trace warehouse', state }] }),
      bootstrap_status: () => ({ ...bootstrap(), scarvane: tool('scarvane', 'Scarvane CLI', installed) }),
    });
    render(<StatusView />);
    await flush(2);
    const row = within(section('This machine')).getByRole('list', { name: 'Services' }).querySelector('li')!;
    expect(row.querySelector('.tq-state')!.textContent).toBe(word);
    expect(row.textContent!.includes('Install the Scarvane CLI under Toolchain')).toBe(hint);
  });

  it('shows a health check that could not run yet as being checked, never missing', async () => {
    const checking = 'checking: tarnquiver (health checks) is busy: 2 calls are running and 256 are waiting';
    statusBackend({ desktop_health: () => ({ ...health, cli: { ...health.cli, available: false, detail: checking } }) });
    render(<StatusView />);
    await flush(2);
    const row = within(section('Desktop health')).getByText('Tarnquiver CLI').closest('li')!;
    expect(within(row).getByText('Checking')).toBeTruthy();
    expect(within(row).queryByText('Missing')).toBeNull();
  });

  it('shows a tool whose check is busy as being checked, and advises no install', async () => {
    const checking = { ...tool('scarvane', 'Scarvane CLI', false), detail: 'checking: tarnquiver (health checks) is busy: 2 calls are running and 8 are waiting' };
    statusBackend({
      get_status: () => status({ services: [{ id: 'scarvane', name: 'Scarvane', desc: 'Trace warehouse', state: 'stopped' }] }),
      bootstrap_status: () => ({ ...bootstrap(), scarvane: checking }),
    });
    render(<StatusView />);
    await flush(2);
    const row = within(section('This machine')).getByRole('list', { name: 'Services' }).querySelector('li')!;
    expect(row.textContent!.includes('Install the Scarvane CLI')).toBe(false);
    const tools = within(section('Toolchain')).getByRole('list', { name: 'Tools' });
    const scarvaneRow = within(tools).getByText('Scarvane CLI').closest('li')!;
    expect(within(scarvaneRow).getByText('Checking')).toBeTruthy();
    expect(within(scarvaneRow).queryByText('Missing')).toBeNull();
  });

  it.each([
    ['18000', 18000],
    ['+8080', 8080],
    ['08080', 8080],
    [' 8080', 17790],
    ['65536', 17790],
    ['-1', 17790],
    [null, 17790],
  ])('reads the port setting %j as %i', (setting, port) => {
    expect(serverPortFrom(setting)).toBe(port);
  });

  it('runs an installer on request, shows its output as text and checks the tools again', async () => {
    const backend = statusBackend();
    const { container } = render(<StatusView />);
    await flush();
    const tools = within(section('Toolchain')).getByRole('list', { name: 'Tools' });
    const uvRow = within(tools).getByText('uv').closest('li')!;
    expect(within(uvRow).getByText('Missing')).toBeTruthy();
    expect(backend.called('install_uv')).toEqual([]);

    fireEvent.click(within(uvRow).getByRole('button', { name: 'Install uv' }));
    await flush();
    expect(backend.called('install_uv')).toHaveLength(1);
    expect(screen.getByLabelText('Installer output').textContent).toBe('installing uv...\n<b>done</b>');
    expect(container.querySelector('b')).toBeNull();
    expect(backend.called('bootstrap_status')).toHaveLength(2);
    expect(within(within(tools).getByText('uv').closest('li')!).getByText('Installed')).toBeTruthy();
  });

  it('shows the bundled CLI check step by step, and a failure as the tool wrote it', async () => {
    const { posted } = capturePosts();
    render(<StatusView />);
    const reply = (cmd: string, ok: boolean, value: unknown) =>
      act(async () => {
        for (const p of posted.filter((x) => x.cmd === cmd)) window.__tq!.reply(p.id, ok, value);
      });
    await reply('bootstrap_status', true, bootstrap(true));
    fireEvent.click(screen.getByRole('button', { name: 'Check bundled CLI' }));
    await act(async () =>
      emit('runtime-repair-progress', {
        operation: 'cli-update',
        phase: 'verify',
        message: 'Verifying the bundled CLI and runtime assets…',
        step: 2,
        total: 4,
      }),
    );
    const bar = screen.getByRole('progressbar', { name: 'Installer progress' }) as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([2, 4]);
    expect(screen.getByText('Verifying the bundled CLI and runtime assets…')).toBeTruthy();

    await reply('install_tarnquiver_agent_tools', false, 'Bundled CLI 0.6.40 is incompatible; Desktop requires 0.6.41+');
    expect(screen.queryByRole('progressbar', { name: 'Installer progress' })).toBeNull();
    expect(screen.getByRole('alert').textContent).toBe(
      'Check bundled CLI failed: Bundled CLI 0.6.40 is incompatible; Desktop requires 0.6.41+',
    );
  });

  it('starts the runtime and shows what it reported; a repair failure shows its message', async () => {
    statusBackend({
      conversation_runtime_start: () => ({
        base_url: 'http://127.0.0.1:7010',
        detail: 'ready',
        event_schema: 'v1',
        healthy: true,
        installed: true,
        running: true,
        runtime_version: '0.3.44',
        token_path: '/secret/runtime.token',
        tool_token_path: '/secret/tool.token',
      }),
      conversation_runtime_repair: () => new CommandError('Tarnquiver CLI not found: No such file or directory'),
    });
    const { container } = render(<StatusView />);
    await flush();
    const runtime = section('Conversation runtime');
    expect(within(runtime).getByText('Conversation runtime', { selector: 'p' })).toBeTruthy();

    fireEvent.click(within(runtime).getByRole('button', { name: 'Start runtime' }));
    await flush();
    expect(within(runtime).getByText('0.3.44', { selector: 'dd' })).toBeTruthy();
    expect(container.textContent).not.toContain('/secret/');

    fireEvent.click(within(runtime).getByRole('button', { name: 'Repair runtime' }));
    await flush();
    expect(within(runtime).getByRole('alert').textContent).toBe('Tarnquiver CLI not found: No such file or directory');
  });

  it('says which panels this build cannot fill, instead of leaving them blank', async () => {
    fakeBackend(
      Object.fromEntries(
        ['get_status', 'server_info', 'desktop_health', 'bootstrap_status'].map((cmd) => [
          cmd,
          () => new CommandError(`command ${cmd} is not available in this build`),
        ]),
      ),
    );
    render(<StatusView />);
    await flush();
    for (const text of [
      'The status snapshot is not available in this build',
      'The server address is not available in this build',
      'Desktop health is not available in this build',
      'The toolchain status is not available in this build',
    ]) {
      expect(screen.getByText(text)).toBeTruthy();
    }
    // The runtime panel does not keep saying it is checking once the check has failed.
    expect(screen.queryByText('Checking its health…')).toBeNull();
    expect(screen.getByText('Its health could not be read (see Desktop health below).')).toBeTruthy();
  });
});

describe('preparing the default model on a fresh machine', () => {
  it('says it is not downloaded and where to download it', async () => {
    fakeBackend({
      get_status: () => status(),
      get_setting: () => null,
      desktop_health: () => health,
      bootstrap_status: () => bootstrap(),
      prepare_default_local_model: () => new CommandError('gemma-4-e2b-it-qat-mlx-vlm-tarnquiver is not downloaded yet'),
    });
    render(<StatusView />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Prepare default model' }));
    await flush(3);
    expect(within(section('Toolchain')).getByRole('alert').textContent).toBe(
      'Prepare default model failed: gemma-4-e2b-it-qat-mlx-vlm-tarnquiver is not downloaded yet. ' +
        'Download it under Models first; on this machine it is then served only through a serving manifest in its folder.',
    );
  });
});
