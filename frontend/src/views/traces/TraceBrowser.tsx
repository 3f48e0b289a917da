import { useCallback, useEffect, useState } from 'react';
import { listTraces, openTrace, searchTraces } from '../../commands';
import { Button, InlineForm, LoadState, Notice, Section, TextField } from '../../ui';
import { DataView, rowsIn } from '../../ui/exploreData';
import { useCommand } from '../../useCommand';

/** A trace opened by id, shown as the tool answered it. */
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
      {trace ? (
        <DataView value={trace.value} label="Trace" empty="The trace is empty." />
      ) : (
        <LoadState error={load.error} what="Opening traces" />
      )}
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
          <DataView
            value={rows ?? shown.value}
            label="Traces"
            onOpen={(value) => onOpen(value)}
            empty={shown.search ? 'No trace matches.' : 'No traces yet.'}
          />
          {load.error ? <Notice tone="error">{load.error}</Notice> : null}
        </>
      ) : (
        <LoadState error={load.error} what="Trace listing" />
      )}
    </Section>
  );
}
