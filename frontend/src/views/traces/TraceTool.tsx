import { useState } from 'react';
import { installScarvane, stopScarvane, type StatusSnapshot } from '../../commands';
import { getScarvaneState, INSTALL_COMMAND, scarvaneStart, type StartResult } from '../../tracesCommands';
import { Button, LoadState, Notice, Output, Section, useBackendEvent, useLoad } from '../../ui';
import { ConfirmDialog } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';

/** The trace tool: installed or not, running or not, with its start, stop and install. */
export function TraceTool() {
  const [{ value: state, error: loadError }, refresh] = useLoad(getScarvaneState);
  const action = useCommand();
  const [started, setStarted] = useState<StartResult | null>(null);
  const [installed, setInstalled] = useState<string | null>(null);
  const [confirmInstall, setConfirmInstall] = useState(false);

  // A start or stop from anywhere (the tray, another view) re-reads the tool's state.
  useBackendEvent<StatusSnapshot>('status-changed', () => void refresh());

  const start = async () => {
    setStarted(null);
    setInstalled(null);
    const result = await action.run(scarvaneStart);
    if (result.ok) setStarted(result.value);
    await refresh();
  };
  const stop = async () => {
    setStarted(null);
    setInstalled(null);
    await action.run(stopScarvane);
    await refresh();
  };
  const install = async () => {
    setConfirmInstall(false);
    setStarted(null);
    setInstalled(null);
    const result = await action.run(installScarvane);
    if (result.ok) setInstalled(result.value);
    await refresh();
  };

  const word = !state ? '' : state.running ? 'Running' : state.installed ? 'Stopped' : 'Not installed';
  return (
    <Section
      title="Trace tool"
      description="Scarvane collects agent traces into a local warehouse. Start brings its services up; Stop takes them down."
      actions={
        <>
          {/* Until the tool is installed, installing is the step that can work; starting cannot. */}
          <Button
            tone={state && !state.installed ? 'default' : 'primary'}
            disabled={action.busy || !state || state.running || !state.installed}
            onClick={() => void start()}
          >
            Start
          </Button>
          <Button disabled={action.busy || !state?.running} onClick={() => void stop()}>
            Stop
          </Button>
          <Button tone={state && !state.installed ? 'primary' : 'quiet'} disabled={action.busy} onClick={() => setConfirmInstall(true)}>
            Install…
          </Button>
        </>
      }
    >
      {state ? (
        <p>
          <span className={`tq-state tq-state--${state.running ? 'ok' : 'idle'}`}>{word}</span>
          {!state.installed ? <span className="tq-muted tq-small"> · Install it to collect traces; Start works once it is installed.</span> : null}
        </p>
      ) : (
        <LoadState error={loadError} what="The trace tool's state" />
      )}
      {action.busy ? <p className="tq-muted">Working… a start waits up to 30 seconds for the services.</p> : null}
      {started ? (
        <Notice tone={started.running ? 'success' : 'error'}>
          {started.running ? 'The trace tool is running.' : 'The trace tool did not start.'}
          {started.detail ? ` ${started.detail}` : ''}
        </Notice>
      ) : null}
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {installed !== null ? (
        <>
          <Notice tone="success">Installed.</Notice>
          {installed.trim() ? <Output label="Installer output">{installed}</Output> : null}
        </>
      ) : null}
      {confirmInstall ? (
        <ConfirmDialog
          title="Install the trace tool?"
          confirmLabel="Install"
          tone="primary"
          onConfirm={() => void install()}
          onCancel={() => setConfirmInstall(false)}
        >
          <p>This runs the following command on this machine:</p>
          <Output label="Install command">{INSTALL_COMMAND}</Output>
        </ConfirmDialog>
      ) : null}
    </Section>
  );
}
