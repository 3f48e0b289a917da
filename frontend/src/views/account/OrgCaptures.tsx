import { useState } from 'react';
import type { SetupProject } from '../../accountCommands';
import { captureGet, capturesList, type WorkloadSummary } from '../../orgCommands';
import { Button, InlineForm, LoadState, Section, SelectField } from '../../ui';
import { DataView, isPlainObject } from '../../ui/exploreData';
import { useCommand } from '../../useCommand';
import { projectOptions } from './OrgUsage';

/** A captures page: its rows and the cursor of the next page (null on the last). */
export function capturePage(page: unknown): { rows: Record<string, unknown>[]; next: string | null } {
  if (!isPlainObject(page)) return { rows: [], next: null };
  const rows = Array.isArray(page.captures) ? page.captures.filter(isPlainObject) : [];
  const next = typeof page.next_cursor === 'string' && page.next_cursor ? page.next_cursor : null;
  return { rows, next };
}

/** Captured requests of a project or workload, a page at a time; a request id opens it. */
export function OrgCaptures({ projects, workloads }: { projects: SetupProject[]; workloads: WorkloadSummary[] }) {
  const list = useCommand();
  const detail = useCommand();
  const [projectId, setProjectId] = useState(projects[0]?.id ?? '');
  const [workloadId, setWorkloadId] = useState('');
  // Cursors of the pages shown so far: the last one is the page on screen.
  const [cursors, setCursors] = useState<(string | undefined)[]>([]);
  const [page, setPage] = useState<unknown>(undefined);
  const [opened, setOpened] = useState<{ id: string; value: unknown } | null>(null);

  const fetchPage = async (cursor: string | undefined, trail: (string | undefined)[]) => {
    const result = await list.run(() => capturesList(projectId, { workloadId: workloadId || undefined, cursor }));
    if (result.ok) {
      setPage(result.value);
      setCursors(trail);
    }
  };
  const open = async (requestId: string) => {
    const result = await detail.run(() => captureGet(projectId, requestId, workloadId || undefined));
    if (result.ok) setOpened({ id: requestId, value: result.value });
  };

  if (projects.length === 0) return null;
  const { rows, next } = capturePage(page);
  const projectWorkloads = workloads.filter((w) => w.project_id === projectId);
  return (
    <Section title="Captures" description="Requests the gateway recorded for capture-enabled workloads.">
      <InlineForm onSubmit={() => void fetchPage(undefined, [undefined])}>
        <SelectField
          label="Project"
          value={projectId}
          onChange={(e) => {
            setProjectId(e.target.value);
            setWorkloadId('');
          }}
          options={projectOptions(projects)}
        />
        <SelectField
          label="Workload"
          value={workloadId}
          onChange={(e) => setWorkloadId(e.target.value)}
          options={[{ value: '', text: 'All workloads' }, ...projectWorkloads.map((w) => ({ value: w.workload_id, text: w.name }))]}
        />
        <Button type="submit" tone="primary" disabled={list.busy || !projectId}>
          Show captures
        </Button>
      </InlineForm>
      {list.error ? <LoadState error={list.error} what="Captures" /> : null}
      {page !== undefined ? (
        <>
          <DataView
            value={rows}
            label="Captures"
            openKeys={['request_id']}
            onOpen={(id) => void open(id)}
            empty="No captures."
          />
          <div className="tq-row">
            <Button tone="quiet" disabled={list.busy || cursors.length <= 1} onClick={() => void fetchPage(undefined, [undefined])}>
              First page
            </Button>
            <Button disabled={list.busy || !next} onClick={() => void fetchPage(next ?? undefined, [...cursors, next ?? undefined])}>
              Next page
            </Button>
            <span className="tq-muted tq-small">Page {cursors.length}</span>
          </div>
        </>
      ) : null}
      {detail.error ? <LoadState error={detail.error} what="Opening captures" /> : null}
      {opened ? (
        <>
          <h3>Capture {opened.id}</h3>
          <DataView value={opened.value} label={`Capture ${opened.id}`} />
        </>
      ) : null}
    </Section>
  );
}
