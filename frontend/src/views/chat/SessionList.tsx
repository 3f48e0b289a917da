// Live and archived sessions: open one, archive, restore, archive all.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  chatSessionArchive,
  chatSessionRestore,
  chatSessionsArchiveAll,
  chatSessionsList,
  type ChatSessionSummary,
} from '../../commands';
import { Badge, Button, EmptyState, formatTime, Notice } from '../../ui';
import { useCommand } from '../../useCommand';

export const SESSION_LIST_LIMIT = 50;

function SessionRow({
  session,
  archived,
  current,
  busy,
  locked,
  onOpen,
  onToggle,
}: {
  session: ChatSessionSummary;
  archived: boolean;
  current: boolean;
  busy: boolean;
  locked: boolean;
  onOpen: (session: ChatSessionSummary) => void;
  onToggle: (session: ChatSessionSummary) => void;
}) {
  const when = archived ? session.archived_at : session.updated_at;
  const title = session.title || 'Untitled session';
  return (
    <li className={current ? 'tq-list__row tq-chat-session tq-chat-session--current' : 'tq-list__row tq-chat-session'}>
      <div className="tq-list__main">
        {archived ? (
          <p className={session.title ? 'tq-list__title' : 'tq-list__title tq-muted'}>{title}</p>
        ) : (
          <button
            type="button"
            className="tq-chat-session__open tq-list__title"
            aria-current={current ? 'true' : undefined}
            disabled={locked}
            onClick={() => onOpen(session)}
          >
            {title}
          </button>
        )}
        <p className="tq-muted tq-small">
          {archived ? 'Archived' : 'Updated'} <time dateTime={when ?? undefined}>{formatTime(when)}</time>{' '}
          <Badge>
            {session.message_count} {session.message_count === 1 ? 'message' : 'messages'}
          </Badge>
        </p>
      </div>
      <Button
        tone="quiet"
        disabled={busy || (current && locked)}
        aria-label={`${archived ? 'Restore' : 'Archive'} ${title}`}
        onClick={() => onToggle(session)}
      >
        {archived ? 'Restore' : 'Archive'}
      </Button>
    </li>
  );
}

export function SessionList({
  currentId,
  revision,
  locked,
  onOpen,
  onArchived,
  onChanged,
}: {
  currentId: string;
  /** Changes whenever a session was saved, so the list reloads. */
  revision: number;
  /** True while a turn runs: no other session may be opened meanwhile. */
  locked: boolean;
  onOpen: (sessionId: string) => void;
  /** Called with the ids archived, so the view can leave the open one. */
  onArchived: (ids: string[] | 'all') => void;
  onChanged: () => void;
}) {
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
  }, [archived]);

  useEffect(() => {
    void refresh();
  }, [refresh, revision]);

  const toggle = async (session: ChatSessionSummary) => {
    setInfo(null);
    const result = await change.run(() =>
      archived ? chatSessionRestore(session.session_id) : chatSessionArchive(session.session_id),
    );
    if (!result.ok) return;
    if (!result.value) setInfo(archived ? 'That session was already live.' : 'That session was already archived.');
    else if (!archived) onArchived([session.session_id]);
    onChanged();
  };

  const archiveAll = async () => {
    setInfo(null);
    const result = await change.run(() => chatSessionsArchiveAll());
    if (!result.ok) return;
    setInfo(result.value === 1 ? 'Archived 1 session.' : `Archived ${result.value} sessions.`);
    if (result.value > 0) onArchived('all');
    onChanged();
  };

  return (
    <section className="tq-chat-sessions" aria-label="Sessions">
      <div className="tq-chat-sessions__bar">
        <div className="tq-segmented" role="group" aria-label="Which sessions">
          <Button tone={archived ? 'quiet' : 'default'} aria-pressed={!archived} onClick={() => setArchived(false)}>
            Live
          </Button>
          <Button tone={archived ? 'default' : 'quiet'} aria-pressed={archived} onClick={() => setArchived(true)}>
            Archived
          </Button>
        </div>
        {!archived ? (
          <Button tone="quiet" disabled={change.busy || locked || !sessions?.length} onClick={() => void archiveAll()}>
            Archive all
          </Button>
        ) : null}
      </div>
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
              current={!archived && session.session_id === currentId}
              busy={change.busy}
              locked={locked}
              onOpen={(s) => onOpen(s.session_id)}
              onToggle={(s) => void toggle(s)}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
