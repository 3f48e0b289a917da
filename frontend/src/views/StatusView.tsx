import { useCallback, useEffect, useState } from 'react';
import {
  bootstrapStatus,
  conversationRuntimeRepair,
  conversationRuntimeStart,
  desktopHealth,
  getStatus,
  serverState,
  installAgentTools,
  installMlxRuntime,
  installUv,
  prepareDefaultLocalModel,
  type BootstrapStatus,
  type DesktopHealth,
  type RepairNeeded,
  type RepairProgress,
  type RuntimeStatus,
  type ServerState,
  type StatusSnapshot,
  type ToolStatus,
  type VersionHealth,
} from '../commands';
import { hrefFor } from '../navigation';
import { SlotFailureText } from './ResidencyView';
import { onMac } from '../ui/machine';
import {
  Badge,
  Bar,
  Button,
  Facts,
  endsSentence,
  Failure,
  formatGb,
  formatTime,
  formatNumber,
  LoadState,
  Notice,
  Output,
  PageHeader,
  Section,
  useBackendEvent,
} from '../ui';
import { useCommand } from '../useCommand';
import { DEFAULT_SERVER_PORT } from './SettingsView';

/** The port the local server uses from the stored setting, read as the server reads it. */
export function serverPortFrom(setting: string | null): number {
  if (setting !== null && /^\+?\d+$/.test(setting)) {
    const port = Number(setting.replace(/^\+/, ''));
    if (port <= 65535) return port;
  }
  return DEFAULT_SERVER_PORT;
}

/** A state word: green when good; a bad one red only when it needs the user (`alarm`). */
function State({ ok, alarm = true, children }: { ok: boolean; alarm?: boolean; children: string }) {
  const tone = ok ? 'ok' : alarm ? 'error' : 'idle';
  return <span className={`tq-state tq-state--${tone}`}>{children}</span>;
}

/**
 * A service's state word. The trace tool's "stopped" means nothing when its program is not
 * installed at all: then Status says what Toolchain says.
 */
export function serviceState(service: { id: string; state: string }, tools: BootstrapStatus | null): { word: string; hint: string | null } {
  const tool = service.id === 'scarvane' ? tools?.scarvane : undefined;
  if (tool && !tool.installed && !toolChecking(tool) && service.state !== 'running') {
    return { word: 'not installed', hint: 'Install the Scarvane CLI under Toolchain below to start it.' };
  }
  return { word: service.state, hint: null };
}

function Overview({ tools }: { tools: BootstrapStatus | null }) {
  const load = useCommand();
  const { run } = load;
  const [status, setStatus] = useState<StatusSnapshot | null>(null);
  const refresh = useCallback(async () => {
    const result = await run(getStatus);
    if (result.ok) setStatus(result.value);
  }, [run]);
  useEffect(() => void refresh(), [refresh]);
  useBackendEvent<StatusSnapshot>('status-changed', (next) => {
    if (next && Array.isArray(next.services)) setStatus(next);
  });

  const slots = status?.residency?.slots ?? [];
  const running = slots.filter((s) => s.state === 'running').length;
  const failed = slots.filter((s) => s.state === 'error');
  return (
    <Section
      title="This machine"
      description="Local services, load and model slots, as the desktop sees them now."
      actions={
        <Button tone="quiet" disabled={load.busy} onClick={() => void refresh()}>
          Refresh
        </Button>
      }
    >
      {status ? (
        <>
          <p>
            <State ok={status.connected} alarm={false}>{status.connected ? 'Connected' : 'Nothing running'}</State>
          </p>
          {failed.length > 0 ? (
            <ul className="tq-list" aria-label="Failed slots">
              {failed.map((slot) => (
                <li key={slot.id} className="tq-list__row">
                  <div className="tq-list__main">
                    <p className="tq-list__title">
                      Slot {slot.id}
                      {slot.model_id ? ` · ${slot.model_id}` : ''}
                    </p>
                    <SlotFailureText slot={slot} />
                    <p className="tq-muted tq-small">
                      <a href={hrefFor('residency')}>Open Slots</a> to see its output and warm it again.
                    </p>
                  </div>
                  <State ok={false}>Failed</State>
                </li>
              ))}
            </ul>
          ) : null}
          <Facts
            items={[
              ['Machine', `${status.machine.chip || 'Unknown processor'} · ${status.machine.memory_gb} GB`],
              ['Processor load', `${formatNumber(status.metrics.cpu_pct, 0)} %`],
              ['Model slots', `${running} of ${slots.length} running`],
              [
                'Local model server',
                running > 0 ? (
                  <code key="url">{status.local_base_url}</code>
                ) : (
                  <span key="url">
                    None running: no model slot is warm. <a href={hrefFor('residency')}>Warm a model under Slots</a>.
                  </span>
                ),
              ],
            ]}
          />
          <Bar
            kind="meter"
            label="Memory in use"
            value={status.metrics.mem_used_gb}
            max={status.metrics.mem_total_gb}
            text={`Memory: ${formatGb(status.metrics.mem_used_gb)} of ${formatGb(status.metrics.mem_total_gb)} in use`}
          />
          {status.services.length ? (
            <ul className="tq-list" aria-label="Services">
              {status.services.map((service) => {
                const shown = serviceState(service, tools);
                return (
                  <li key={service.id} className="tq-list__row">
                    <div className="tq-list__main">
                      <p className="tq-list__title">{service.name}</p>
                      <p className="tq-muted tq-small">{service.desc}</p>
                      {shown.hint ? <p className="tq-muted tq-small">{shown.hint}</p> : null}
                    </div>
                    <State ok={service.state === 'running'} alarm={false}>{shown.word}</State>
                  </li>
                );
              })}
            </ul>
          ) : (
            <p className="tq-muted tq-small">No local services are known.</p>
          )}
          {load.error ? <Notice tone="error">{load.error}</Notice> : null}
        </>
      ) : (
        <LoadState error={load.error} what="The status snapshot" />
      )}
    </Section>
  );
}

/**
 * Why nothing serves the local server's address, and what to do about it, from the reason the
 * server stopped with ("port_in_use (...)", "gave_up_after_5_attempts (last: ...)", ...).
 */
export function serverDownText(url: string, reason: string | null): { why: string; fix: string } {
  const port = /:(\d+)$/.exec(url)?.[1] ?? '';
  const choosePort = `choose another port (Settings → Local server → Port, or the TARNQUIVER_SERVER_PORT environment variable, which takes precedence), then quit and start Tarnquiver again`;
  const unreachable = 'Outside agents cannot reach the API or the MCP endpoint, and chat tools that call back into Tarnquiver fail.';
  if (reason === null) {
    return { why: `The local server is starting and does not answer at ${url} yet.`, fix: 'Wait a moment; this section updates by itself.' };
  }
  const last = /^gave_up_after_\d+_attempts \(last: (.*)\)$/s.exec(reason)?.[1] ?? reason;
  if (last.startsWith('port_in_use')) {
    return {
      why: `The local server is not running: another program holds port ${port}. ${unreachable}`,
      fix: `Stop the program that holds port ${port}, or ${choosePort}.`,
    };
  }
  if (last.startsWith('port_owned_by_other_instance')) {
    return {
      why: `The local server is not running: another Tarnquiver already serves port ${port}. ${unreachable}`,
      fix: `Quit the other Tarnquiver, or ${choosePort}.`,
    };
  }
  const bind = /^bind_failed: (.*)$/s.exec(last);
  if (bind) {
    return { why: `The local server is not running: it could not listen on port ${port} (${bind[1]}). ${unreachable}`, fix: `Choose another port: ${choosePort.replace(/^choose another port /, '')}.` };
  }
  return {
    why: `The local server is not running: it stopped (${last}). ${unreachable}`,
    fix: 'Quit and start Tarnquiver again; if it stops again, the application log says more.',
  };
}

/**
 * The address the running server listens on, as it reports it (an environment port or port 0
 * included); the port setting only says where the next start will listen. The token stays out.
 * An address nobody serves is never shown as if it worked.
 */
function LocalServer() {
  const load = useCommand();
  const { run } = load;
  const [server, setServer] = useState<ServerState | null>(null);
  useEffect(() => {
    // The server may stop or come back while the view is open: ask again now and then.
    const ask = () =>
      void run(serverState).then((result) => {
        if (result.ok) setServer(result.value);
      });
    ask();
    const timer = window.setInterval(ask, 3000);
    return () => window.clearInterval(timer);
  }, [run]);
  const down = server?.url && !server.running ? serverDownText(server.url, server.stoppedReason) : null;
  return (
    <Section
      title="Local server"
      description="Outside agents reach this machine's API and MCP endpoint here. The TARNQUIVER_SERVER_PORT environment variable, when set, takes precedence over the port setting; a changed port applies at the next start."
    >
      {server ? (
        <div role="group" aria-label="Local server address">
          {server.portNote ? <Notice tone="error">{server.portNote}</Notice> : null}
          {down ? (
            <Notice tone={server.stoppedReason === null ? 'info' : 'error'}>{`${down.why} ${down.fix}`}</Notice>
          ) : (
            <Facts
              items={[['Address', server.url ? <code key="address">{server.url}</code> : 'Not running: the local store could not be opened']]}
            />
          )}
        </div>
      ) : (
        <LoadState error={load.error} what="The server address" />
      )}
    </Section>
  );
}

function versionText(health: VersionHealth): string {
  const installed = health.installed_version ?? (health.available ? 'installed' : 'not found');
  return health.latest_version ? `${installed} · latest ${health.latest_version}` : installed;
}

function HealthRow({ health }: { health: VersionHealth }) {
  return (
    <li className="tq-list__row">
      <div className="tq-list__main">
        <p className="tq-list__title">{health.label}</p>
        <p className="tq-muted tq-small">{versionText(health)}</p>
        {health.detail ? <p className="tq-muted tq-small">{health.detail}</p> : null}
      </div>
      {health.update_available ? <Badge>Update available</Badge> : null}
      {!health.available && health.detail.startsWith('checking: ') ? (
        <State ok={false} alarm={false}>Checking</State>
      ) : (
        <State ok={health.available}>{health.available ? 'Available' : 'Missing'}</State>
      )}
    </li>
  );
}

function Health({
  health,
  busy,
  error,
  onRefresh,
}: {
  health: DesktopHealth | null;
  busy: boolean;
  error: string | null;
  onRefresh: () => void;
}) {
  return (
    <Section
      title="Desktop health"
      description="Installed and newest versions of the desktop's own software."
      actions={
        <Button tone="quiet" disabled={busy} onClick={onRefresh}>
          Check again
        </Button>
      }
    >
      {health ? (
        <>
          <p className="tq-muted tq-small">
            Checked <time dateTime={health.checked_at}>{formatTime(health.checked_at)}</time>
            {health.online ? '' : ' · the newest versions could not be looked up'}
          </p>
          <ul className="tq-list">
            <HealthRow health={health.desktop} />
            <HealthRow health={health.cli} />
            <HealthRow health={health.mlx_vlm} />
          </ul>
          {error ? <Notice tone="error">{error}</Notice> : null}
        </>
      ) : (
        <LoadState error={error} what="Desktop health" />
      )}
    </Section>
  );
}

function ConversationRuntime({
  health,
  healthError,
  onChanged,
}: {
  health: VersionHealth | null;
  healthError: string | null;
  onChanged: () => void;
}) {
  const action = useCommand();
  const [result, setResult] = useState<RuntimeStatus | null>(null);
  const [ready, setReady] = useState(false);
  useBackendEvent('conversation-runtime-ready', () => {
    setReady(true);
    onChanged();
  });

  const run = async (call: () => Promise<RuntimeStatus>) => {
    setResult(null);
    const outcome = await action.run(call);
    if (outcome.ok) setResult(outcome.value);
    onChanged();
  };

  // While it runs and answers, starting it is nothing to offer; repairing stays at hand.
  const running = health?.available === true;
  return (
    <Section
      title="Conversation runtime"
      description="Runs chat turns and agents. Start it when it is stopped; repair it when it is missing or unhealthy."
      actions={
        <>
          {running ? null : (
            <Button tone="primary" disabled={action.busy} onClick={() => void run(conversationRuntimeStart)}>
              Start runtime
            </Button>
          )}
          <Button tone={running ? 'quiet' : 'default'} disabled={action.busy} onClick={() => void run(conversationRuntimeRepair)}>
            Repair runtime
          </Button>
        </>
      }
    >
      {health ? (
        <ul className="tq-list">
          <HealthRow health={health} />
        </ul>
      ) : healthError ? (
        <p className="tq-muted">Its health could not be read (see Desktop health below).</p>
      ) : (
        <p className="tq-muted">Checking its health…</p>
      )}
      {ready ? <Notice tone="success">The conversation runtime is ready.</Notice> : null}
      {action.busy ? <p className="tq-muted">Working… starting or repairing can take a few minutes.</p> : null}
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {result ? (
        <Facts
          items={[
            ['Installed', result.installed ? 'yes' : 'no'],
            ['Running', result.running ? 'yes' : 'no'],
            ['Healthy', result.healthy ? 'yes' : 'no'],
            ['Version', result.runtime_version || '—'],
            ['Detail', result.detail || '—'],
          ]}
        />
      ) : null}
    </Section>
  );
}

/** Where to go after an installer failed. */
function fixFor(label: string | null, error: string): string | undefined {
  if (label === TOOL_ACTIONS.mlx.label) {
    return 'MLX serves models only on macOS with Apple silicon; on this machine, serve a model through a serving manifest in its folder and warm it under Slots.';
  }
  if (label === 'Prepare default model') {
    if (/is not downloaded yet$/.test(error)) {
      return onMac()
        ? 'Download it under Models first.'
        : 'Download it under Models first; on this machine it is then served only through a serving manifest in its folder.';
    }
    return 'Choose and warm a downloaded model under Slots instead.';
  }
  return undefined;
}

interface ToolAction {
  label: string;
  run: () => Promise<string>;
}

/** Which installer repairs which tool. */
const TOOL_ACTIONS: Record<string, ToolAction> = {
  uv: { label: 'Install uv', run: installUv },
  tarnquiver: { label: 'Check bundled CLI', run: installAgentTools },
  mlx: { label: 'Repair MLX runtime', run: installMlxRuntime },
};

/** A lookup failure ("No such file or directory") says only that the program is not there. */
const NOT_FOUND = /^(No such file or directory|not found|command not found)/i;

/** A tool whose check could not run yet (its places were busy): not known, so never "Missing". */
export function toolChecking(tool: ToolStatus): boolean {
  return !tool.installed && tool.detail.startsWith('checking: ');
}

function toolDetail(tool: ToolStatus): string {
  if (!tool.installed && (!tool.detail || NOT_FOUND.test(tool.detail))) return `${tool.command} is not installed on this machine`;
  return tool.detail || tool.command;
}

function ToolRow({ tool, busy, onAction }: { tool: ToolStatus; busy: boolean; onAction: (a: ToolAction) => void }) {
  const action = TOOL_ACTIONS[tool.id];
  return (
    <li className="tq-list__row">
      <div className="tq-list__main">
        <p className="tq-list__title">{tool.label}</p>
        <p className="tq-muted tq-small tq-list__title" title={tool.detail || undefined}>
          {toolDetail(tool)}
        </p>
        {tool.id === 'mlx' && !tool.installed && !onMac() ? (
          <p className="tq-muted tq-small">
            MLX runs only on macOS with Apple silicon; on this machine, models are served through a serving manifest instead.
          </p>
        ) : null}
      </div>
      {tool.update_available ? <Badge>Update required</Badge> : null}
      {toolChecking(tool) ? (
        <State ok={false} alarm={false}>Checking</State>
      ) : (
        <State ok={tool.installed}>{tool.installed ? 'Installed' : 'Missing'}</State>
      )}
      {action ? (
        <Button disabled={busy} onClick={() => onAction(action)}>
          {action.label}
        </Button>
      ) : null}
    </li>
  );
}

function Toolchain({ onInstalled, onStatus }: { onInstalled: () => void; onStatus: (status: BootstrapStatus) => void }) {
  const load = useCommand();
  const install = useCommand();
  const { run: runLoad } = load;
  const [status, setStatusHere] = useState<BootstrapStatus | null>(null);
  const setStatus = useCallback(
    (next: BootstrapStatus) => {
      setStatusHere(next);
      onStatus(next);
    },
    [onStatus],
  );
  const [output, setOutput] = useState<{ label: string; text: string } | null>(null);
  const [last, setLast] = useState<string | null>(null);
  const [progress, setProgress] = useState<RepairProgress | null>(null);
  const [repair, setRepair] = useState<RepairNeeded | null>(null);

  const refresh = useCallback(async () => {
    const result = await runLoad(bootstrapStatus);
    if (result.ok) setStatus(result.value);
  }, [runLoad, setStatus]);
  useEffect(() => void refresh(), [refresh]);
  useBackendEvent<BootstrapStatus>('bootstrap-changed', (next) => {
    if (next && next.uv) setStatus(next);
  });
  useBackendEvent<RepairProgress>('runtime-repair-progress', setProgress);
  useBackendEvent<RepairNeeded>('runtime-repair-needed', setRepair);

  const perform = async (label: string, call: () => Promise<string>) => {
    setOutput(null);
    setProgress(null);
    setLast(label);
    const result = await install.run(call);
    if (result.ok) {
      setOutput({ label, text: result.value });
      if (label === TOOL_ACTIONS.mlx.label) setRepair(null);
    }
    await refresh();
    onInstalled();
  };

  const prepare = async () =>
    perform('Prepare default model', async () => {
      const done = await prepareDefaultLocalModel();
      return `${done.model_id} is ${done.state} in slot ${done.slot_id}.`;
    });

  const tools = status ? [status.uv, status.tarnquiver, status.scarvane, status.scarvane_mcp, status.mlx] : [];
  return (
    <Section
      title="Toolchain"
      description="The local tools the desktop depends on. Installers run only when you ask; Install uv downloads and runs the installer script that the uv project publishes."
      actions={
        <>
          <Button tone="quiet" disabled={load.busy} onClick={() => void refresh()}>
            Check again
          </Button>
          <Button disabled={install.busy} onClick={() => void prepare()}>
            Prepare default model
          </Button>
        </>
      }
    >
      {repair ? (
        <Notice tone="error">
          The local model runtime needs repair: {repair.reason}
          {endsSentence(repair.reason) ? ' ' : '. '}
          {!onMac()
            ? 'It cannot be repaired on this machine; a model with a serving manifest in its folder is served without it (see Slots).'
            : `Use “${TOOL_ACTIONS.mlx.label}” below.`}
        </Notice>
      ) : null}
      {status ? (
        <>
          <ul className="tq-list" aria-label="Tools">
            {tools.map((tool) => (
              <ToolRow
                key={tool.id}
                tool={tool}
                busy={install.busy}
                onAction={(action) => void perform(action.label, action.run)}
              />
            ))}
          </ul>
          <Facts
            items={[
              ['Account', status.account_connected ? 'Signed in' : 'Not signed in'],
              ['Models directory', <code key="dir">{status.models_dir}</code>],
              ['Downloaded models', String(status.local_models.length)],
            ]}
          />
        </>
      ) : (
        <LoadState error={load.error} what="The toolchain status" />
      )}
      {status && load.error ? <Notice tone="error">{load.error}</Notice> : null}
      {install.busy ? (
        progress ? (
          <Bar label="Installer progress" value={progress.step} max={progress.total} text={progress.message} />
        ) : (
          <Bar label="Installer progress" value={null} max={null} text="Working…" />
        )
      ) : null}
      {install.error ? <Failure what={last ?? 'The installer'} error={install.error} fix={fixFor(last, install.error)} /> : null}
      {/* A success under a standing repair banner would contradict it: say what is still wrong. */}
      {output && repair && output.label !== TOOL_ACTIONS.mlx.label ? (
        <Notice tone="info">{`${output.label}: ${output.text.trim()} The local model runtime still needs repair (above).`}</Notice>
      ) : output ? (
        <>
          <Notice tone="success">{output.label}: done.</Notice>
          {output.text.trim() ? <Output label="Installer output">{output.text}</Output> : null}
        </>
      ) : null}
    </Section>
  );
}

export function StatusView() {
  const load = useCommand();
  const { run } = load;
  const [health, setHealth] = useState<DesktopHealth | null>(null);
  const [tools, setTools] = useState<BootstrapStatus | null>(null);
  const refreshHealth = useCallback(async () => {
    const result = await run(desktopHealth);
    if (result.ok) setHealth(result.value);
  }, [run]);
  useEffect(() => void refreshHealth(), [refreshHealth]);

  return (
    <div className="tq-view">
      <PageHeader title="Status">What runs on this machine, and what needs attention.</PageHeader>
      <Overview tools={tools} />
      <LocalServer />
      <ConversationRuntime
        health={health?.conversation_runtime ?? null}
        healthError={health ? null : load.error}
        onChanged={() => void refreshHealth()}
      />
      <Health health={health} busy={load.busy} error={load.error} onRefresh={() => void refreshHealth()} />
      <Toolchain onInstalled={() => void refreshHealth()} onStatus={setTools} />
    </div>
  );
}
