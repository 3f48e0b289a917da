import { useCallback, useEffect, useState } from 'react';
import { listTraces, openTrace, searchTraces } from '../../commands';
import { getScarvaneState } from '../../tracesCommands';
import { Button, endsSentence, InlineForm, isUnavailable, LoadState, Notice, Output, Section, TextField } from '../../ui';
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

/** What a trace call asked the tool, so that its failure can be said in the same terms. */
export type TraceAsk = { kind: 'list' } | { kind: 'search'; query: string } | { kind: 'open'; id: string };

const MCP_ERROR = 'MCP error: ';
// The tool's ways of saying that nothing matched ("no session matches: …", "session not found"):
// a session, trace or match that is not there. A text that names something else missing ("no
// traces database found …; run scarvane init first") or a step to take is a failure, said as one.
const NO_MATCH =
  /\bno (?:such )?(?:sessions?|traces?)\b(?!\s+(?:database|db|store|index|director(?:y|ies)|folders?|files?|tables?)\b)|\b(?:sessions?|traces?) not found\b|\bno (?:match(?:es)?|results?|hits?)\b/i;
const STEP = /\b(?:run|install|init|initiali[sz]e|start|configure|set up)\b/i;

function askedFor(ask: TraceAsk): string {
  switch (ask.kind) {
    case 'list':
      return 'list recent sessions';
    case 'search':
      return `search for “${ask.query}”`;
    case 'open':
      return `open session “${ask.id}”`;
  }
}

const sentence = (text: string) => (endsSentence(text) ? text : `${text}.`);

/**
 * A failed trace call in words: the headline says what happened in terms of what was asked, and
 * `raw` says whether the back end's text adds anything, to be shown as a detail. An answer that
 * only says nothing matched is a finding (`noMatch`), not a failure. Texts this window does not
 * know are the headline as they came.
 */
export function traceFailureWords(error: string, ask: TraceAsk): { headline: string; noMatch: boolean; raw: boolean } {
  if (error.startsWith(MCP_ERROR)) {
    let said = '';
    try {
      const value: unknown = JSON.parse(error.slice(MCP_ERROR.length));
      const message = value && typeof value === 'object' ? (value as { message?: unknown }).message : undefined;
      if (typeof message === 'string') said = message.trim();
    } catch {
      // an error member that is not JSON: nothing to quote
    }
    if (said && NO_MATCH.test(said) && !STEP.test(said)) {
      const headline =
        ask.kind === 'search'
          ? `No session matches “${ask.query}”.`
          : ask.kind === 'open'
            ? `No session has the id “${ask.id}”.`
            : 'The trace tool holds no sessions from the last 60 days.';
      return { headline, noMatch: true, raw: true };
    }
    const headline = said ? `The trace tool could not ${askedFor(ask)}: ${said}` : `The trace tool could not ${askedFor(ask)} and gave no reason`;
    return { headline: sentence(headline), noMatch: false, raw: true };
  }
  const words = (headline: string) => ({ headline, noMatch: false, raw: true });
  if (SPAWN_FAILED.test(error)) return words('The trace tool’s MCP server (scarvane-mcp) could not be started.');
  const late = /^scarvane-mcp timed out after (\d+)s and was killed$/.exec(error);
  if (late) return words(`The trace tool did not answer within ${late[1]} seconds, so its MCP server was stopped.`);
  if (error === 'no result from scarvane-mcp') return words('The trace tool’s MCP server ended without answering.');
  if (error === 'malformed MCP result content') return words('The trace tool answered in a form the window cannot read.');
  if (error.startsWith('trace task failed: ')) return words('The trace request stopped unexpectedly.');
  return { headline: error, noMatch: false, raw: false };
}

function ErrorInFull({ error, what }: { error: string; what: string }) {
  return (
    <details className="tq-raw">
      <summary>The error in full</summary>
      <Output label={`${what}: the error in full`}>{error}</Output>
    </details>
  );
}

/**
 * A trace tool failure in words with its next step, read against the tool's state at the time; a
 * command this build lacks is said as such. A tool that is simply not installed, or a search that
 * found nothing, is no alarm. The back end's text stays one click away.
 */
function TraceFailure({ error, what, ask }: { error: string | null; what: string; ask: TraceAsk }) {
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
  const words = traceFailureWords(error, ask);
  const headline = <Notice tone={words.noMatch ? 'info' : 'error'}>{words.headline}</Notice>;
  const full = words.raw ? <ErrorInFull error={error} what={what} /> : null;
  // Until the state for this failure is read, the words alone.
  if (!tool || tool.error !== error) {
    return (
      <>
        {headline}
        {full}
      </>
    );
  }
  const fix = traceToolFix(error, tool.known);
  if (fix.kind === 'not_installed') {
    return (
      <>
        <Notice tone="info">{fix.step}</Notice>
        <ErrorInFull error={error} what={what} />
      </>
    );
  }
  // Nothing matched: only a stopped (or unknown) tool leaves a step worth taking.
  const step = words.noMatch && fix.kind === 'tool_error' ? null : fix.step;
  return (
    <>
      {headline}
      {step ? <p className="tq-small">{step}</p> : null}
      {full}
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
      {trace ? <TraceTimeline value={trace.value} /> : <TraceFailure error={load.error} what="Opening traces" ask={{ kind: 'open', id }} />}
    </Section>
  );
}

/** Recent sessions by time, or the hits of a search; any id in them opens the trace. */
export function TraceBrowser({ onOpen }: { onOpen: (id: string) => void }) {
  const load = useCommand();
  const { run } = load;
  const [query, setQuery] = useState('');
  const [shown, setShown] = useState<{ value: unknown; search: string | null } | null>(null);
  const [ask, setAsk] = useState<TraceAsk>({ kind: 'list' });

  const list = useCallback(async () => {
    setAsk({ kind: 'list' });
    const result = await run(() => listTraces());
    if (result.ok) setShown({ value: result.value, search: null });
  }, [run]);
  useEffect(() => void list(), [list]);

  const search = async () => {
    if (!query.trim()) return void list();
    setAsk({ kind: 'search', query });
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
          {load.error ? <TraceFailure error={load.error} what="Trace listing" ask={ask} /> : null}
        </>
      ) : (
        <TraceFailure error={load.error} what="Trace listing" ask={ask} />
      )}
    </Section>
  );
}
