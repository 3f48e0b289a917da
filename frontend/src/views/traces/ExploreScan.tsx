import { useCallback, useEffect, useRef, useState } from 'react';
import { exploreScanCancel, exploreScanStart, exploreScanStatus, exploreSqliteQuery } from '../../commands';
import { parseJsonText, SCAN_STAGES, type ScanStatus } from '../../tracesCommands';
import { Bar, Button, EmptyState, InlineForm, LoadState, Notice, Output, plural, Section, TextField, useInterval } from '../../ui';
import { DataView } from '../../ui/exploreData';
import { ConfirmDialog } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';

export const SCAN_POLL_MS = 1000;

const readStatus = async () => parseJsonText<ScanStatus>(await exploreScanStatus(), 'scan status');

/** A table name from sqlite_master as an SQL identifier, so any name reads as one. */
export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

const ORDINALS = ['first', 'second', 'third', 'fourth'];

/**
 * A stage that ended badly, in words: which stage stopped the scan and why that is likely, with
 * the tool's own text one click away; null for any other error.
 */
export function scanStageFailure(error: string): string | null {
  const found = /^`tarnquiver explore (\w+)` exited with (.*)$/s.exec(error);
  if (!found) return null;
  const [, stage, how] = found;
  const index = SCAN_STAGES.indexOf(stage as (typeof SCAN_STAGES)[number]);
  const which = index >= 0 ? `its ${ORDINALS[index]} stage, “${stage}”` : `the stage “${stage}”`;
  return (
    `The scan stopped at ${which}: the command-line tool did not finish it (${how}). ` +
    'The tool bundled with this build has no explore stages, so a scan needs a command-line tool that has them (see the README).'
  );
}

function ScanError({ error }: { error: string }) {
  const words = scanStageFailure(error);
  if (!words) return <Notice tone="error">{error}</Notice>;
  return (
    <div className="tq-failure">
      <Notice tone="error">{words}</Notice>
      <details className="tq-raw">
        <summary>Full answer</summary>
        <Output label="Scan error">{error}</Output>
      </details>
    </div>
  );
}

/** The scan: start with an optional session limit, its stage while it runs, and cancel. */
export function ExploreScan({ onFinished }: { onFinished: () => void }) {
  const poll = useCommand();
  const action = useCommand();
  const { run } = poll;
  const [status, setStatus] = useState<ScanStatus | null>(null);
  const [limit, setLimit] = useState('');
  const [confirmCancel, setConfirmCancel] = useState(false);

  const wasRunning = useRef(false);
  const refresh = useCallback(async () => {
    const result = await run(readStatus);
    if (!result.ok) return;
    setStatus(result.value);
    if (wasRunning.current && !result.value.running) onFinished();
    wasRunning.current = result.value.running;
  }, [run, onFinished]);
  useEffect(() => void refresh(), [refresh]);
  useInterval(() => void refresh(), SCAN_POLL_MS, !!status?.running);

  const limitError = limit.trim() && !/^\d+$/.test(limit.trim()) ? 'The limit is a whole number of sessions.' : null;
  const start = async () => {
    if (limitError) return;
    const result = await action.run(() => exploreScanStart(limit.trim() ? Number(limit.trim()) : undefined));
    if (result.ok) await refresh();
  };
  const cancel = async () => {
    setConfirmCancel(false);
    await action.run(exploreScanCancel);
    await refresh();
  };

  const stageIndex = status?.stage ? SCAN_STAGES.indexOf(status.stage as (typeof SCAN_STAGES)[number]) : -1;
  return (
    <Section
      title="Scan"
      description="Reads the collected sessions into the explore databases with the local model that is serving. Four stages: scan, cluster, languages, commits."
    >
      <InlineForm onSubmit={() => void start()}>
        <TextField
          label="Sessions to scan (optional)"
          inputMode="numeric"
          value={limit}
          onChange={(event) => setLimit(event.target.value)}
          disabled={status?.running}
        />
        <Button type="submit" tone="primary" disabled={action.busy || !status || status.running || !!limitError}>
          Start scan
        </Button>
        <Button tone="danger" disabled={action.busy || !status?.running} onClick={() => setConfirmCancel(true)}>
          Cancel scan
        </Button>
      </InlineForm>
      {limitError ? <Notice tone="error">{limitError}</Notice> : null}
      {status ? (
        <>
          {status.running ? (
            <Bar
              label="Scan progress"
              value={Math.max(stageIndex, 0)}
              max={SCAN_STAGES.length}
              text={`Stage ${stageIndex + 1} of ${SCAN_STAGES.length}: ${status.stage ?? 'between stages'} · ${plural(status.scannedSessions, 'session')} scanned`}
            />
          ) : (
            <p className="tq-muted tq-small">{plural(status.scannedSessions, 'session')} scanned so far.</p>
          )}
          {status.error ? <ScanError error={status.error} /> : null}
        </>
      ) : (
        <LoadState error={poll.error} what="The explore scan" />
      )}
      {status && poll.error ? <Notice tone="error">{poll.error}</Notice> : null}
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {confirmCancel ? (
        <ConfirmDialog
          title="Cancel the scan?"
          confirmLabel="Cancel scan"
          onConfirm={() => void cancel()}
          onCancel={() => setConfirmCancel(false)}
        >
          <p>
            The running scan{status?.stage ? ` (stage “${status.stage}”)` : ''} stops now; the stages after it do not run.
          </p>
        </ConfirmDialog>
      ) : null}
    </Section>
  );
}

/** The tables the scan wrote, found through sqlite_master, each opened as rows. */
export function ScanTables({ version, onOpen }: { version: number; onOpen: (id: string) => void }) {
  const load = useCommand();
  const rowsLoad = useCommand();
  const { run } = load;
  const [tables, setTables] = useState<string[] | null>(null);
  const [open, setOpen] = useState<{ name: string; rows: unknown } | null>(null);

  useEffect(() => {
    void run(async () =>
      parseJsonText<{ name: string }[]>(
        await exploreSqliteQuery('scan', "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
        'tables',
      ),
    ).then((result) => {
      if (result.ok) setTables(result.value.map((row) => row.name).filter((name) => typeof name === 'string'));
    });
  }, [run, version]);

  const show = async (name: string) => {
    const result = await rowsLoad.run(async () =>
      parseJsonText<unknown>(await exploreSqliteQuery('scan', `SELECT * FROM ${quoteIdent(name)} LIMIT 10000`), name),
    );
    if (result.ok) setOpen({ name, rows: result.value });
  };

  return (
    <Section title="Tasks" description="The tables of the scan database.">
      {tables === null ? (
        <LoadState error={load.error} what="The scan database" />
      ) : tables.length === 0 ? (
        <EmptyState title="No scan yet">Run a scan to fill the explore databases.</EmptyState>
      ) : (
        <ul className="tq-list" aria-label="Scan tables">
          {tables.map((name) => (
            <li key={name} className="tq-list__row">
              <div className="tq-list__main">
                <p className="tq-list__title">{name}</p>
              </div>
              <Button tone="quiet" disabled={rowsLoad.busy} onClick={() => void show(name)}>
                Show rows
              </Button>
            </li>
          ))}
        </ul>
      )}
      {rowsLoad.error ? <Notice tone="error">{rowsLoad.error}</Notice> : null}
      {open ? (
        <>
          <h3>{open.name}</h3>
          <DataView value={open.rows} label={`Rows of ${open.name}`} onOpen={(value) => onOpen(value)} empty="The table is empty." />
        </>
      ) : null}
    </Section>
  );
}
