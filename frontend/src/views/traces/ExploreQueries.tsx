import { useCallback, useEffect, useState } from 'react';
import { exploreClickhouseQuery, exploreReadJson, exploreSqliteQuery, exploreStatus } from '../../commands';
import { EXPLORE_DBS, parseJsonLines, parseJsonText, type ExploreDb, type ExploreStatus } from '../../tracesCommands';
import { Button, Facts, InlineForm, LoadState, Notice, Section, SelectField, TextField } from '../../ui';
import { DataView } from '../../ui/exploreData';
import { useCommand } from '../../useCommand';

const yes = (flag: boolean) => (flag ? 'yes' : 'no');

/** What exploration can reach now: the warehouse, the monitor and the explore databases. */
export function ExploreStatusPanel({ version }: { version: number }) {
  const load = useCommand();
  const { run } = load;
  const [status, setStatus] = useState<ExploreStatus | null>(null);
  const refresh = useCallback(async () => {
    const result = await run(async () => parseJsonText<ExploreStatus>(await exploreStatus(), 'explore status'));
    if (result.ok) setStatus(result.value);
  }, [run]);
  useEffect(() => void refresh(), [refresh, version]);
  return (
    <Section
      title="Exploration"
      actions={
        <Button tone="quiet" disabled={load.busy} onClick={() => void refresh()}>
          Refresh
        </Button>
      }
    >
      {status ? (
        <Facts
          items={[
            ['Warehouse (ClickHouse)', status.clickhouseUp ? 'answering' : 'not answering'],
            ['Trace tool', status.scarvaneUp ? 'running' : status.scarvaneInstalled ? 'installed, stopped' : 'not installed'],
            ['Data directory', <code key="dir">{status.dataDir}</code>],
            ['Databases', `scan ${yes(status.hasScan)} · commits ${yes(status.hasCommits)} · langs ${yes(status.hasLangs)}`],
          ]}
        />
      ) : (
        <LoadState error={load.error} what="Exploration" />
      )}
    </Section>
  );
}

/** Parameters typed one per line; each binds as text to ?1, ?2, … in order. */
export function paramsFrom(text: string): string[] {
  return text === '' ? [] : text.split('\n');
}

function SqlitePanel({ onOpen }: { onOpen: (id: string) => void }) {
  const query = useCommand();
  const [db, setDb] = useState<ExploreDb>('scan');
  const [sql, setSql] = useState('');
  const [params, setParams] = useState('');
  const [rows, setRows] = useState<{ value: unknown } | null>(null);
  const submit = async () => {
    setRows(null);
    const result = await query.run(async () =>
      parseJsonText<unknown>(await exploreSqliteQuery(db, sql, paramsFrom(params)), 'query'),
    );
    if (result.ok) setRows({ value: result.value });
  };
  return (
    <Section title="Explore databases" description="Read-only SELECT statements; at most 10,000 rows come back.">
      <InlineForm onSubmit={() => void submit()}>
        <SelectField
          label="Database"
          value={db}
          onChange={(event) => setDb(event.target.value as ExploreDb)}
          options={EXPLORE_DBS.map((name) => ({ value: name, text: name }))}
        />
        <div className="tq-field tq-field--wide">
          <label htmlFor="explore-sql">SQL</label>
          <textarea id="explore-sql" className="tq-input tq-code" rows={3} value={sql} onChange={(e) => setSql(e.target.value)} />
        </div>
        <div className="tq-field">
          <label htmlFor="explore-params">Parameters, one per line</label>
          <textarea id="explore-params" className="tq-input tq-code" rows={3} value={params} onChange={(e) => setParams(e.target.value)} />
        </div>
        <Button type="submit" tone="primary" disabled={query.busy || !sql.trim()}>
          Run query
        </Button>
      </InlineForm>
      {query.error ? <Notice tone="error">{query.error}</Notice> : null}
      {rows ? <DataView value={rows.value} label="Query rows" onOpen={onOpen} empty="No rows." /> : null}
    </Section>
  );
}

function ClickhousePanel({ onOpen }: { onOpen: (id: string) => void }) {
  const query = useCommand();
  const [sql, setSql] = useState('');
  const [rows, setRows] = useState<unknown[] | null>(null);
  const submit = async () => {
    setRows(null);
    const result = await query.run(async () => parseJsonLines(await exploreClickhouseQuery(sql), 'warehouse answer'));
    if (result.ok) setRows(result.value);
  };
  return (
    <Section title="Warehouse" description="Read-only SELECT, SHOW, DESCRIBE or WITH statements against the trace warehouse.">
      <InlineForm onSubmit={() => void submit()}>
        <div className="tq-field tq-field--wide">
          <label htmlFor="explore-ch">Statement</label>
          <textarea id="explore-ch" className="tq-input tq-code" rows={3} value={sql} onChange={(e) => setSql(e.target.value)} />
        </div>
        <Button type="submit" tone="primary" disabled={query.busy || !sql.trim()}>
          Run statement
        </Button>
      </InlineForm>
      {query.error ? <Notice tone="error">{query.error}</Notice> : null}
      {rows ? <DataView value={rows} label="Warehouse rows" onOpen={onOpen} empty="No rows." /> : null}
    </Section>
  );
}

function ArtifactPanel() {
  const read = useCommand();
  const [kind, setKind] = useState<'evals' | 'benchmarks'>('evals');
  const [name, setName] = useState('');
  const [artifact, setArtifact] = useState<{ name: string; value: unknown; missing: boolean } | null>(null);
  const submit = async () => {
    setArtifact(null);
    const result = await read.run(async () => {
      const text = await exploreReadJson(kind, name);
      return text === null ? null : parseJsonText<unknown>(text, name);
    });
    if (result.ok) setArtifact({ name, value: result.value, missing: result.value === null });
  };
  return (
    <Section title="Artifacts" description="Evaluation and benchmark results the scan stages left behind, by name.">
      <InlineForm onSubmit={() => void submit()}>
        <SelectField
          label="Kind"
          value={kind}
          onChange={(event) => setKind(event.target.value as 'evals' | 'benchmarks')}
          options={[
            { value: 'evals', text: 'evals' },
            { value: 'benchmarks', text: 'benchmarks' },
          ]}
        />
        <TextField label="Name" value={name} onChange={(event) => setName(event.target.value)} />
        <Button type="submit" disabled={read.busy || !name.trim()}>
          Read
        </Button>
      </InlineForm>
      {read.error ? <Notice tone="error">{read.error}</Notice> : null}
      {artifact ? (
        artifact.missing ? (
          <p className="tq-muted">There is no {kind} artifact named “{artifact.name}”.</p>
        ) : (
          <DataView value={artifact.value} label={`Artifact ${artifact.name}`} />
        )
      ) : null}
    </Section>
  );
}

export function ExploreQueries({ onOpen }: { onOpen: (id: string) => void }) {
  return (
    <>
      <SqlitePanel onOpen={onOpen} />
      <ClickhousePanel onOpen={onOpen} />
      <ArtifactPanel />
    </>
  );
}
