import { useCallback, useEffect, useRef, useState } from 'react';
import {
  chatSessionArchive,
  chatSessionRestore,
  chatSessionsArchiveAll,
  chatSessionsList,
  type ChatSessionSummary,
} from '../commands';
import { Badge, Button, EmptyState, Notice, PageHeader, Section } from '../ui';
import { useCommand } from '../useCommand';

export const SESSION_LIST_LIMIT = 50;

function SessionRow({
  session,
  archived,
  busy,
  onToggle,
}: {
  session: ChatSessionSummary;
  archived: boolean;
  busy: boolean;
  onToggle: (session: ChatSessionSummary) => void;
}) {
  const when = archived ? session.archived_at : session.updated_at;
  return (
    <li className="tq-list__row">
      <div className="tq-list__main">
        <p className={session.title ? 'tq-list__title' : 'tq-list__title tq-muted'}>
          {session.title || 'Untitled session'}
        </p>
        <p className="tq-muted tq-small">
          {archived ? 'Archived' : 'Updated'} <time dateTime={when ?? undefined}>{when}</time>
        </p>
      </div>
      <Badge>
        {session.message_count} {session.message_count === 1 ? 'message' : 'messages'}
      </Badge>
      <Button tone="quiet" disabled={busy} onClick={() => onToggle(session)}>
        {archived ? 'Restore' : 'Archive'}
      </Button>
    </li>
  );
}

export function ChatView() {
  const [archived, setArchived] = useState(false);
  const [sessions, setSessions] = useState<ChatSessionSummary[] | null>(null);
  const list = useCommand();
  const change = useCommand();
  const [info, setInfo] = useState<string | null>(null);
  const { run: runList } = list;
  // Only the newest list request may fill the list (switching tabs while one is in flight).
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    const result = await runList(() => chatSessionsList({ limit: SESSION_LIST_LIMIT, archived }));
    if (result.ok && mine === generation.current) setSessions(result.value);
  }, [runList, archived]);

  useEffect(() => {
    setSessions(null);
    setInfo(null);
    void refresh();
  }, [refresh]);

  const toggle = async (session: ChatSessionSummary) => {
    setInfo(null);
    const result = await change.run(() =>
      archived ? chatSessionRestore(session.session_id) : chatSessionArchive(session.session_id),
    );
    if (!result.ok) return;
    if (!result.value) setInfo(archived ? 'That session was already live.' : 'That session was already archived.');
    await refresh();
  };

  const archiveAll = async () => {
    setInfo(null);
    const result = await change.run(() => chatSessionsArchiveAll());
    if (!result.ok) return;
    setInfo(result.value === 1 ? 'Archived 1 session.' : `Archived ${result.value} sessions.`);
    await refresh();
  };

  return (
    <div className="tq-view">
      <PageHeader title="Chat">Conversations are kept on this machine and can be archived and restored.</PageHeader>
      <Section
        title={archived ? 'Archived sessions' : 'Sessions'}
        actions={
          <>
            <div className="tq-segmented" role="group" aria-label="Which sessions">
              <Button tone={archived ? 'quiet' : 'default'} aria-pressed={!archived} onClick={() => setArchived(false)}>
                Live
              </Button>
              <Button tone={archived ? 'default' : 'quiet'} aria-pressed={archived} onClick={() => setArchived(true)}>
                Archived
              </Button>
            </div>
            {!archived ? (
              <Button disabled={change.busy || !sessions?.length} onClick={() => void archiveAll()}>
                Archive all
              </Button>
            ) : null}
          </>
        }
      >
        {list.error ? <Notice tone="error">{list.error}</Notice> : null}
        {change.error ? <Notice tone="error">{change.error}</Notice> : null}
        {info ? <Notice tone="info">{info}</Notice> : null}
        {sessions === null ? (
          list.busy ? <p className="tq-muted">Loading…</p> : null
        ) : sessions.length === 0 ? (
          <EmptyState title={archived ? 'No archived sessions' : 'No sessions yet'} />
        ) : (
          <ul className="tq-list">
            {sessions.map((session) => (
              <SessionRow
                key={session.session_id}
                session={session}
                archived={archived}
                busy={change.busy}
                onToggle={(s) => void toggle(s)}
              />
            ))}
          </ul>
        )}
      </Section>
    </div>
  );
}
