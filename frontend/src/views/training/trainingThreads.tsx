import { useEffect, useState } from 'react';
import { trainingThreadGet, trainingThreadsList, type TrainingThread, type TrainingThreadSummary } from '../../trainingRunsCommands';
import { Button, EmptyState, formatTime, LoadState, Notice, Section } from '../../ui';
import { useCommand } from '../../useCommand';

/** The saved training threads: resume one, or start afresh. */
export function ThreadsPanel({
  currentId,
  version,
  onResume,
  onNew,
}: {
  currentId: string | null;
  /** Bumped after each save, so the list shows what was just written. */
  version: number;
  onResume: (thread: TrainingThread) => void;
  onNew: () => void;
}) {
  const [threads, setThreads] = useState<TrainingThreadSummary[] | null>(null);
  const list = useCommand();
  const open = useCommand();

  useEffect(() => {
    void list.run(() => trainingThreadsList()).then((r) => {
      if (r.ok) setThreads(r.value);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentId, version]);

  const resume = async (id: string) => {
    const result = await open.run(() => trainingThreadGet(id));
    if (result.ok && result.value) onResume(result.value);
  };

  return (
    <Section title="Training threads" actions={<Button onClick={onNew}>New thread</Button>}>
      {threads === null ? (
        <LoadState error={list.error} what="Training threads" />
      ) : threads.length === 0 ? (
        <EmptyState title="No training threads yet">Compile a dataset below to start one.</EmptyState>
      ) : (
        <ul className="tq-list">
          {threads.map((thread) => (
            <li key={thread.thread_id} className="tq-row">
              <span>
                {thread.title} <span className="tq-muted tq-small">{`${thread.status}, ${formatTime(thread.updated_at)}`}</span>
              </span>
              <Button tone="quiet" disabled={open.busy || thread.thread_id === currentId} onClick={() => resume(thread.thread_id)}>
                {thread.thread_id === currentId ? 'Open' : 'Resume'}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {open.error ? <Notice tone="error">{open.error}</Notice> : null}
    </Section>
  );
}
