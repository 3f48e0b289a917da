import { useEffect } from 'react';
import { Button, EmptyState, Notice, PageHeader } from '../ui';
import './chat/chat.css';
import { Composer } from './chat/Composer';
import { Conversation } from './chat/Conversation';
import { defaultRoute, GATEWAY_KEY, isAnthropic, routeProblem, targetOf, useRoutes } from './chat/routes';
import { SessionList } from './chat/SessionList';
import {
  cancel,
  chooseRoute,
  getChatState,
  newChat,
  openLatest,
  openSession,
  send,
  sessionsChanged,
  useChatState,
} from './chat/store';

export { SESSION_LIST_LIMIT } from './chat/SessionList';

const NO_IMAGES_ON_ANTHROPIC = 'Image attachments need a local model or the Tarnquiver gateway.';

export function ChatView() {
  const chat = useChatState();
  const routes = useRoutes();
  const running = chat.turn?.status === 'running';

  // Opening the view shows the most recently updated session.
  useEffect(() => {
    void openLatest();
  }, []);

  // Until the user picks a route, follow the first warm slot. A slot that goes cold is not
  // swapped for the gateway unasked: that would send the conversation off this machine.
  useEffect(() => {
    if (routes.loading || chat.routeChosen) return;
    const next = defaultRoute(routes.residency.value);
    const current = getChatState().route;
    if (next === GATEWAY_KEY && current?.startsWith('local:')) return;
    chooseRoute(next, false);
  }, [routes.loading, routes.residency.value, chat.routeChosen]);

  // Escape stops a running turn wherever the focus is.
  useEffect(() => {
    if (!running) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        void cancel();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [running]);

  const transcriptHasImages = chat.entries.some((e) => (e.msg?.attachments?.length ?? 0) > 0);
  const anthropic = isAnthropic(chat.route);
  const waiting = chat.loading || routes.loading;
  const blocked = waiting
    ? null
    : routeProblem(chat.route, routes) ??
      (anthropic && transcriptHasImages ? `${NO_IMAGES_ON_ANTHROPIC} This conversation has images.` : null);

  return (
    <div className="tq-view tq-chat">
      <PageHeader title="Chat">Conversations are kept on this machine and can be archived and restored.</PageHeader>
      <div className="tq-chat__layout">
        <aside className="tq-chat__side">
          <Button tone="primary" disabled={running} onClick={() => newChat()}>
            New chat
          </Button>
          <SessionList
            currentId={chat.sessionId}
            revision={chat.revision}
            locked={running}
            onOpen={(id) => void openSession(id)}
            onArchived={(ids) => {
              // The open conversation leaves view when it is archived.
              if (ids === 'all' || ids.includes(getChatState().sessionId)) newChat();
            }}
            onChanged={sessionsChanged}
          />
        </aside>
        <section className="tq-chat__main" aria-label="Conversation area">
          {chat.loadError ? <Notice tone="error">{chat.loadError}</Notice> : null}
          {chat.loading && chat.entries.length === 0 ? (
            <p className="tq-muted">Loading…</p>
          ) : chat.entries.length === 0 && !chat.turn ? (
            <EmptyState title="No messages yet">Write a message below to start a conversation.</EmptyState>
          ) : (
            <Conversation sessionId={chat.sessionId} entries={chat.entries} turn={chat.turn} />
          )}
          {chat.sendError ? <Notice tone="error">{chat.sendError}</Notice> : null}
          {chat.cancelError ? <Notice tone="error">{`The turn could not be stopped: ${chat.cancelError}`}</Notice> : null}
          {chat.saveError ? <Notice tone="error">{chat.saveError}</Notice> : null}
          <Composer
            routes={routes}
            route={chat.route}
            onRoute={(key) => chooseRoute(key, true)}
            running={running}
            waiting={waiting}
            blocked={blocked}
            imagesRefused={anthropic ? NO_IMAGES_ON_ANTHROPIC : null}
            onSend={(text, images) => {
              const target = targetOf(getChatState().route);
              return target ? send(text, images, target) : Promise.resolve(false);
            }}
            onCancel={() => void cancel()}
          />
        </section>
      </div>
    </div>
  );
}
