import { useCallback, useEffect, useState } from 'react';
import { listTraces, openTrace, searchTraces } from '../../commands';
import { getScarvaneState } from '../../tracesCommands';
import { Button, InlineForm, isUnavailable, LoadState, Notice, Output, Section, TextField } from '../../ui';
import { DataView, rowsIn } from '../../ui/exploreData';
import { BarChart } from '../../ui/charts';
import { useCommand } from '../../useCommand';
import { TraceTimeline } from './TraceTimeline';

const ISO_DAY = /^(\d{4}-\d{2}-\d{2})[T ]\d{2}:\d{2}/;

/**
 * Sessions per day, newest day first, from the first field whose values read as times in most
 * rows; null when no field does. The tool's field names are its own, so none is assumed.
 */
export function sessionsByDay(rows: Record<string, unknown>[]): { label: string; value: number }[] | null {
  if (rows.length === 0) return null;
  const keys = Object.keys(rows[0]);
  const key = keys.find((k) => rows.filter((row) => typeof row[k] === 'string' && ISO_DAY.test(row[k] as string)).length * 2 > rows.length);
  if (!key) return null;
  const counts = new Map<string, number>();
  for (const row of rows) {
    const day = typeof row[key] === 'string' ? ISO_DAY.exec(row[key] as string)?.[1] : undefined;
    if (day) counts.set(day, (counts.get(day) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[0].localeCompare(a[0])).map(([label, value]) => ({ label, value }));
}

/** What the window knows of the trace tool when one of its calls failed. */
export type TraceToolKnown = { installed: boolean; running: boolean } | null;

/** Our own words for an MCP server that could not be started at all (no program, no access). */
const SPAWN_FAILED = /^spawn scarvane-mcp failed/;

/**
 * What a failed trace call means and what to do next, decided by the tool's own state (a failure
 * text may say "not found" about anything): not installed, installed without its MCP server,
 * installed but stopped, or running and answering with an error of its own. With the state
 * unknown, both likely steps are named.
 */
export function traceToolFix(error: string, tool: TraceToolKnown): { kind: 'not_installed' | 'no_server' | 'stopped' | 'tool_error' | 'unknown'; step: string } {
  if (tool && !tool.installed) {
    return { kind: 'not_installed', step: 'The trace tool is not installed on this machine: use Install… under Trace tool above, then try again.' };
  }
  if (tool && SPAWN_FAILED.test(error)) {
    return {
      kind: 'no_server',
      step: 'The trace tool is installed, but its MCP server (scarvane-mcp) could not be started: use Install… under Trace tool above to install it again, then try again.',
    };
  }
  if (tool && !tool.running) {
    return { kind: 'stopped', step: 'The trace tool is installed but stopped: press Start under Trace tool above, then try again.' };
  }
  if (tool) {
    return {
      kind: 'tool_error',
      step: 'The trace tool is running and answered with the error above. Try again; if it keeps failing, press Stop and then Start under Trace tool above.',
    };
  }
  return { kind: 'unknown', step: 'If the trace tool is stopped, press Start under Trace tool above; if it is not installed, use Install… there.' };
}

/**
 * A trace tool failure with its next step, read against the tool's state at the time; a command
 * this build lacks is said as such. A tool that is simply not installed is no alarm: the step is
 * the message, the error in full one click away. Every other failure shows the tool's own words.
 */
function TraceFailure({ error, what }: { error: string | null; what: string }) {
  const [tool, setTool] = useState<{ error: string; known: TraceToolKnown } | null>(null);
  const failed = error !== null && !isUnavailable(error);
  useEffect(() => {
    if (!failed || error === null) return;
    let live = true;
    void getScarvaneState().then(
      (state) => live && setTool({ error, known: { installed: state.installed, running: state.running } }),
      () => live && setTool({ error, known: null }),
    );
    return () => {
      live = false;
    };
  }, [error, failed]);
  if (!failed || error === null) return <LoadState error={error} what={what} />;
  // Until the state for this failure is read, the words alone.
  if (!tool || tool.error !== error) return <Notice tone="error">{error}</Notice>;
  const fix = traceToolFix(error, tool.known);
  if (fix.kind === 'not_installed') {
    return (
      <>
        <Notice tone="info">{fix.step}</Notice>
        <details className="tq-raw">
          <summary>The error in full</summary>
          <Output label={`${what}: the error in full`}>{error}</Output>
        </details>
      </>
    );
  }
  return (
    <>
      <Notice tone="error">{error}</Notice>
      <p className="tq-small">{fix.step}</p>
    </>
  );
}

/** A trace opened by id: its timeline of turns and tool calls, the tool's answer one click away. */
export function OpenedTrace({ id, onClose }: { id: string; onClose: () => void }) {
  const load = useCommand();
  const { run } = load;
  const [trace, setTrace] = useState<{ value: unknown } | null>(null);
  useEffect(() => {
    setTrace(null);
    void run(() => openTrace(id)).then((result) => {
      if (result.ok) setTrace({ value: result.value });
    });
  }, [id, run]);
  return (
    <Section
      title={`Trace ${id}`}
      actions={
        <Button tone="quiet" onClick={onClose}>
          Close
        </Button>
      }
    >
      {trace ? <TraceTimeline value={trace.value} /> : <TraceFailure error={load.error} what="Opening traces" />}
    </Section>
  );
}

/** Recent sessions by time, or the hits of a search; any id in them opens the trace. */
export function TraceBrowser({ onOpen }: { onOpen: (id: string) => void }) {
  const load = useCommand();
  const { run } = load;
  const [query, setQuery] = useState('');
  const [shown, setShown] = useState<{ value: unknown; search: string | null } | null>(null);

  const list = useCallback(async () => {
    const result = await run(() => listTraces());
    if (result.ok) setShown({ value: result.value, search: null });
  }, [run]);
  useEffect(() => void list(), [list]);

  const search = async () => {
    if (!query.trim()) return void list();
    const result = await run(() => searchTraces(query));
    if (result.ok) setShown({ value: result.value, search: query });
  };

  const rows = shown ? rowsIn(shown.value) : null;
  const byDay = rows && !shown?.search ? sessionsByDay(rows) : null;
  return (
    <Section
      title={shown?.search ? `Traces matching “${shown.search}”` : 'Recent traces'}
      description="Sessions of the last 60 days, newest first."
      actions={
        <Button tone="quiet" disabled={load.busy} onClick={() => void list()}>
          Refresh
        </Button>
      }
    >
      <InlineForm onSubmit={() => void search()}>
        <TextField label="Search traces" value={query} onChange={(event) => setQuery(event.target.value)} />
        <Button type="submit" disabled={load.busy}>
          Search
        </Button>
      </InlineForm>
      {shown ? (
        <>
          {byDay ? <BarChart caption="Sessions by day" items={byDay.map((day) => ({ ...day, text: String(day.value) }))} unit="sessions" tableSwitch /> : null}
          <DataView
            value={rows ?? shown.value}
            label="Traces"
            onOpen={(value) => onOpen(value)}
            empty={shown.search ? 'No trace matches.' : 'No traces yet.'}
          />
          {load.error ? <TraceFailure error={load.error} what="Trace listing" /> : null}
        </>
      ) : (
        <TraceFailure error={load.error} what="Trace listing" />
      )}
    </Section>
  );
}
