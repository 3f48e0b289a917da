// The conversation: stored messages, and what each turn run here showed (tool calls, their
// results, supervision notes, errors). Everything from outside is shown as text.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge';
import { chatAttachmentsHydrate, type ChatAttachmentRef } from '../../chatCommands';
import { Badge, Notice } from '../../ui';
import type { Entry } from './store';
import type { NoteStep, ToolStep, TurnState } from './turn';

/** Tool payloads can be large; this much is plenty to read in the window. */
export const MAX_PAYLOAD_CHARS = 20_000;

export function payloadText(value: unknown): string {
  if (value === undefined) return '';
  let text: string;
  if (typeof value === 'string') text = value;
  else {
    try {
      text = JSON.stringify(value, null, 2) ?? String(value);
    } catch {
      text = String(value);
    }
  }
  if (text.length <= MAX_PAYLOAD_CHARS) return text;
  return `${text.slice(0, MAX_PAYLOAD_CHARS)}\n… ${text.length - MAX_PAYLOAD_CHARS} more characters`;
}

const ROLE_LABEL: Record<string, string> = { user: 'You', assistant: 'Assistant', system: 'System' };

function ToolCard({ step }: { step: ToolStep }) {
  const state = !step.outcome ? 'running' : step.outcome.ok ? 'ok' : 'failed';
  return (
    <details className={`tq-chat-tool tq-chat-tool--${state}`}>
      <summary>
        <span className="tq-chat-tool__name">{step.name || 'tool'}</span>{' '}
        <Badge>{state === 'running' ? 'running…' : state === 'ok' ? 'done' : 'failed'}</Badge>
      </summary>
      {step.args !== undefined ? (
        <>
          <p className="tq-muted tq-small">Arguments</p>
          <pre className="tq-chat-pre">{payloadText(step.args)}</pre>
        </>
      ) : null}
      {step.outcome ? (
        <>
          <p className="tq-muted tq-small">Result</p>
          <pre className="tq-chat-pre">{payloadText(step.outcome.result)}</pre>
        </>
      ) : null}
    </details>
  );
}

function SupervisionNote({ step }: { step: NoteStep }) {
  return (
    <p className="tq-chat-note" role="note">
      <span className="tq-chat-note__label">Supervision · {step.stage || step.mode}</span>
      {step.detail ? <span> {step.detail}</span> : null}
    </p>
  );
}

/** Reasoning, steps and errors of a turn; the answer text is shown by the caller. */
export function TurnDetails({ turn }: { turn: TurnState }) {
  return (
    <>
      {turn.reasoning ? (
        <details className="tq-chat-reasoning">
          <summary>Reasoning</summary>
          <p className="tq-chat-text tq-muted">{turn.reasoning}</p>
        </details>
      ) : null}
      {turn.steps.map((step, i) =>
        step.kind === 'tool' ? <ToolCard key={i} step={step} /> : <SupervisionNote key={i} step={step} />,
      )}
      {turn.errors.map((message, i) => (
        <Notice key={i} tone="error">
          {message}
        </Notice>
      ))}
      {turn.status === 'cancelled' ? <p className="tq-muted tq-small">Stopped.</p> : null}
      {turn.status === 'done' && !turn.text && turn.steps.length === 0 ? (
        <p className="tq-muted tq-small">No answer came back.</p>
      ) : null}
    </>
  );
}

// Images already fetched, by session and content id, so scrolling back needs no new call.
const hydrated = new Map<string, string>();

function StoredImages({ sessionId, refs }: { sessionId: string; refs: ChatAttachmentRef[] }) {
  const [urls, setUrls] = useState<Record<string, string>>(() =>
    Object.fromEntries(refs.flatMap((r) => {
      const url = hydrated.get(`${sessionId}/${r.id}`);
      return url ? [[r.id, url]] : [];
    })),
  );
  const [error, setError] = useState<string | null>(null);
  const missing = refs.filter((r) => !urls[r.id]);

  useEffect(() => {
    if (missing.length === 0) return;
    let live = true;
    chatAttachmentsHydrate(sessionId, missing).then(
      (found) => {
        for (const image of found) hydrated.set(`${sessionId}/${image.id}`, image.dataUrl);
        if (live) setUrls((u) => ({ ...u, ...Object.fromEntries(found.map((f) => [f.id, f.dataUrl])) }));
      },
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
    // Fetched once per message: the references of a stored message never change.
  }, [sessionId]);

  return (
    <div className="tq-chat-images">
      {refs.map((ref) =>
        urls[ref.id] ? (
          <img key={ref.id} src={urls[ref.id]} alt={ref.filename} className="tq-chat-image" />
        ) : (
          <span key={ref.id} className="tq-chat-image tq-chat-image--missing">
            {ref.filename}
          </span>
        ),
      )}
      {error ? <p className="tq-muted tq-small">Images unavailable: {error}</p> : null}
    </div>
  );
}

function Message({ entry, sessionId }: { entry: Entry; sessionId: string }) {
  const { msg, turn, previews } = entry;
  const role = msg?.role ?? 'assistant';
  const refs = msg?.attachments ?? [];
  return (
    <li className={`tq-chat-msg tq-chat-msg--${role === 'user' ? 'user' : 'other'}`}>
      <p className="tq-chat-msg__role">{ROLE_LABEL[role] ?? role}</p>
      {turn ? <TurnDetails turn={turn} /> : null}
      {msg?.content ? <div className="tq-chat-text">{msg.content}</div> : null}
      {previews && previews.length > 0 ? (
        <div className="tq-chat-images">
          {previews.map((url, i) => (
            <img key={url} src={url} alt={refs[i]?.filename ?? 'image'} className="tq-chat-image" />
          ))}
        </div>
      ) : refs.length > 0 ? (
        <StoredImages sessionId={sessionId} refs={refs} />
      ) : null}
    </li>
  );
}

/** The turn still streaming: its steps so far, then its answer as it grows. */
function LiveTurn({ turn }: { turn: TurnState }) {
  return (
    <li className="tq-chat-msg tq-chat-msg--other" aria-busy="true">
      <p className="tq-chat-msg__role">Assistant</p>
      <TurnDetails turn={turn} />
      {turn.text ? <div className="tq-chat-text">{turn.text}</div> : null}
      <p className="tq-muted tq-small" role="status">
        {turn.cancelRequested ? 'Stopping…' : turn.text ? 'Writing…' : 'Thinking…'}
      </p>
    </li>
  );
}

export function Conversation({
  sessionId,
  entries,
  turn,
}: {
  sessionId: string;
  entries: Entry[];
  turn: TurnState | null;
}) {
  const end = useRef<HTMLDivElement>(null);
  const textLength = turn?.text.length ?? 0;
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [entries.length, textLength, turn?.steps.length]);

  return (
    <div className="tq-chat-log" aria-label="Conversation" role="log">
      <ol className="tq-chat-msgs">
        {entries.map((entry) => (
          <Message key={entry.key} entry={entry} sessionId={sessionId} />
        ))}
        {turn ? <LiveTurn turn={turn} /> : null}
      </ol>
      <div ref={end} />
    </div>
  );
}
