import { useEffect } from 'react';
import { Button, EmptyState, Notice, PageHeader } from '../ui';
import './chat/chat.css';
import { Composer } from './chat/Composer';
import { Conversation } from './chat/Conversation';
import { hrefFor } from '../navigation';
import { onMac } from '../ui/machine';
import {
  defaultRoute,
  GATEWAY_KEY,
  isAnthropic,
  routeProblem,
  routeReadiness,
  targetOf,
  useRoutes,
  type RouteReadiness,
} from './chat/routes';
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

/**
 * Before the first message: what can answer on this machine now, and what would make the other
 * routes work. With every route blocked it says so plainly, since a message could not be sent.
 */
function FirstRun({ readiness }: { readiness: RouteReadiness | null }) {
  if (!readiness || (!readiness.local && !readiness.anthropic && !readiness.gateway)) {
    return <EmptyState title="No messages yet">Write a message below to start a conversation.</EmptyState>;
  }
  const none = readiness.local && readiness.anthropic && readiness.gateway;
  return (
    <div className="tq-first-run" aria-label="What can answer here">
      <p className="tq-list__title">{none ? 'Nothing can answer a message on this machine yet' : 'No messages yet'}</p>
      <p className="tq-muted tq-small">A turn runs on one of three routes; each says what it needs.</p>
      <ul className="tq-list">
        <li className="tq-list__row">
          <div className="tq-list__main">
            <p className="tq-list__title">Local slot</p>
            <p className="tq-small">
              {readiness.local ? (
                <>
                  {readiness.local}{' '}
                  {onMac()
                    ? 'Download a model under Models and warm it under Slots.'
                    : 'On this machine a model is served through a serving manifest in its folder (see the README, "Local model servers"); then warm it under Slots.'}{' '}
                  <a href={hrefFor('residency')}>Open Slots</a>
                </>
              ) : (
                'Ready: a slot is warm.'
              )}
            </p>
          </div>
        </li>
        <li className="tq-list__row">
          <div className="tq-list__main">
            <p className="tq-list__title">Anthropic</p>
            <p className="tq-small">
              {readiness.anthropic ? (
                <>
                  {readiness.anthropic} <a href={hrefFor('settings')}>Add one in Settings</a>
                </>
              ) : (
                'Ready: a key is set.'
              )}
            </p>
          </div>
        </li>
        <li className="tq-list__row">
          <div className="tq-list__main">
            <p className="tq-list__title">Tarnquiver gateway</p>
            <p className="tq-small">
              {readiness.gateway ? (
                <>
                  {readiness.gateway} <a href={hrefFor('account')}>See Account for what this build offers</a>
                </>
              ) : (
                'Ready: signed in.'
              )}
            </p>
          </div>
        </li>
      </ul>
    </div>
  );
}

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
    const next = defaultRoute(routes.residency.value, {
      signedIn: routes.account ? routes.account.signed_in : null,
      anthropicModel: routes.anthropicKey?.present ? (routes.anthropic.value?.[0]?.id ?? null) : null,
    });
    const current = getChatState().route;
    if (next === GATEWAY_KEY && current?.startsWith('local:')) return;
    chooseRoute(next, false);
  }, [routes.loading, routes.residency.value, routes.account, routes.anthropicKey, routes.anthropic.value, chat.routeChosen]);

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
            <FirstRun readiness={routeReadiness(routes)} />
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
