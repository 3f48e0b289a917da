// The open chat session and its running turn. They live outside the view so that a turn goes
// on, and its answer is saved, when the user looks at another view meanwhile.
import { useSyncExternalStore } from 'react';
import { Channel, errorText } from '../../bridge';
import {
  chatAttachmentsStore,
  chatSessionGet,
  chatSessionLatest,
  chatSessionSave,
  chatStream,
  conversationRuntimeCancel,
  type ChatAttachmentRef,
  type ChatEvent,
  type ChatMsg,
} from '../../chatCommands';
import { toUpload, type PendingImage } from './attachments';
import { applyEvent, finishTurn, newTurn, type TurnState } from './turn';

/** One entry of the conversation as shown. Only entries with a message are saved. */
export interface Entry {
  key: number;
  msg: ChatMsg | null;
  /** Previews of images sent from this window (blob: addresses). */
  previews?: string[];
  /** The turn that produced this answer, when it ran in this window. */
  turn?: TurnState;
}

export interface ChatState {
  sessionId: string;
  loading: boolean;
  loadError: string | null;
  entries: Entry[];
  /** The turn in progress, shown below the entries until it ends. */
  turn: TurnState | null;
  sendError: string | null;
  saveError: string | null;
  cancelError: string | null;
  /** The chosen route key (see routes.ts); null until one is chosen or defaulted. */
  route: string | null;
  routeChosen: boolean;
  /** Bumped after every save, archive or restore so session lists reload. */
  revision: number;
}

/** Retry delay while the back end has not registered the run yet (cancel answered "idle"). */
export const CANCEL_RETRY_MS = 500;

function newSessionId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return `chat-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

const initial = (): ChatState => ({
  sessionId: newSessionId(),
  loading: false,
  loadError: null,
  entries: [],
  turn: null,
  sendError: null,
  saveError: null,
  cancelError: null,
  route: null,
  routeChosen: false,
  revision: 0,
});

let state: ChatState = initial();
let nextKey = 1;
let loadGeneration = 0;
let active: { channel: Channel<ChatEvent>; retry: ReturnType<typeof setTimeout> | null } | null = null;
const listeners = new Set<() => void>();

// Previews of images sent from this window live until their conversation leaves view.
function releaseEntries(entries: Entry[]): void {
  if (typeof URL.revokeObjectURL !== 'function') return;
  for (const entry of entries) entry.previews?.forEach((url) => URL.revokeObjectURL(url));
}

function set(patch: Partial<ChatState> | ((s: ChatState) => Partial<ChatState>)): void {
  const next = typeof patch === 'function' ? patch(state) : patch;
  state = { ...state, ...next };
  for (const listener of [...listeners]) listener();
}

export function getChatState(): ChatState {
  return state;
}

export function subscribeChat(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useChatState(): ChatState {
  return useSyncExternalStore(subscribeChat, getChatState);
}

/** Forgets everything; for tests, which share this module. */
export function resetChat(): void {
  if (active?.retry) clearTimeout(active.retry);
  active?.channel.close();
  active = null;
  loadGeneration++;
  failures.clear();
  state = initial();
}

const isRef = (v: unknown): v is ChatAttachmentRef =>
  !!v && typeof v === 'object' && ['id', 'filename', 'mediaType'].every((k) => typeof (v as Record<string, unknown>)[k] === 'string');

/** The messages of a stored transcript; the store checks nothing, so we do. */
export function readTranscript(value: unknown): ChatMsg[] {
  if (!Array.isArray(value)) return [];
  const out: ChatMsg[] = [];
  for (const item of value) {
    if (!item || typeof item !== 'object') continue;
    const { role, content, attachments } = item as Record<string, unknown>;
    if (typeof role !== 'string') continue;
    const refs = Array.isArray(attachments) ? attachments.filter(isRef) : [];
    out.push({ role, content: typeof content === 'string' ? content : '', attachments: refs });
  }
  return out;
}

const transcript = (entries: Entry[]): ChatMsg[] =>
  entries.flatMap((e) => (e.msg ? [e.msg] : []));

// Turns that failed in this window, by session: how many saved messages came before each, and
// what it showed. A failure is never saved with the transcript, so this keeps its reason and next
// step beside the question when the user leaves Chat and comes back, for as long as the window
// lives.
const failures = new Map<string, { after: number; turn: TurnState }[]>();

function rememberFailure(sessionId: string, after: number, turn: TurnState): void {
  if (turn.status !== 'failed') return;
  const kept = failures.get(sessionId) ?? [];
  kept.push({ after, turn });
  failures.set(sessionId, kept);
}

/** The entries of a stored transcript, with this window's failed turns where they happened. */
function toEntries(sessionId: string, messages: ChatMsg[]): Entry[] {
  const kept = failures.get(sessionId) ?? [];
  const entries: Entry[] = [];
  for (let i = 0; i <= messages.length; i++) {
    const msg = i < messages.length ? messages[i] : null;
    for (const failure of kept) {
      if (failure.after !== i) continue;
      // An answer that came before the failure is the message at that place; one that did not
      // leaves the failure standing alone after the question.
      const answered = failure.turn.text.length > 0;
      if (!answered) entries.push({ key: nextKey++, msg: null, turn: failure.turn });
    }
    if (!msg) continue;
    const answeredHere = kept.find((f) => f.after === i && f.turn.text.length > 0 && msg.role === 'assistant');
    entries.push(answeredHere ? { key: nextKey++, msg, turn: answeredHere.turn } : { key: nextKey++, msg });
  }
  return entries;
}

const running = () => state.turn?.status === 'running';

async function load(fetch: () => Promise<{ session_id: string; messages: unknown } | null>, fallbackNew: boolean) {
  const mine = ++loadGeneration;
  set({ loading: true, loadError: null, sendError: null, saveError: null, cancelError: null });
  try {
    const session = await fetch();
    if (mine !== loadGeneration) return;
    if (session) {
      releaseEntries(state.entries);
      set({ sessionId: session.session_id, entries: toEntries(session.session_id, readTranscript(session.messages)), turn: null, loading: false });
    } else {
      if (fallbackNew) releaseEntries(state.entries);
      set(fallbackNew ? { ...freshSession(), loading: false } : { loading: false, loadError: 'That session no longer exists.' });
    }
  } catch (error) {
    if (mine === loadGeneration) set({ loading: false, loadError: errorText(error) });
  }
}

const freshSession = () => ({ sessionId: newSessionId(), entries: [], turn: null });

/**
 * Called when the view opens: shows the most recently updated session, unless a turn is
 * running, whose session stays in view.
 */
export function openLatest(): Promise<void> {
  if (running()) return Promise.resolve();
  return load(chatSessionLatest, true);
}

export function openSession(sessionId: string): Promise<void> {
  if (running()) return Promise.resolve();
  return load(() => chatSessionGet(sessionId), false);
}

export function newChat(): void {
  if (running()) return;
  loadGeneration++;
  releaseEntries(state.entries);
  set({ ...freshSession(), loading: false, loadError: null, sendError: null, saveError: null, cancelError: null });
}

export function chooseRoute(route: string | null, byUser: boolean): void {
  set({ route, routeChosen: byUser || state.routeChosen });
}

/** Lets session lists know a session changed elsewhere (archive, restore). */
export function sessionsChanged(): void {
  set((s) => ({ revision: s.revision + 1 }));
}

async function save(sessionId: string, messages: ChatMsg[]): Promise<void> {
  try {
    await chatSessionSave(sessionId, messages);
    if (state.sessionId === sessionId) set((s) => ({ saveError: null, revision: s.revision + 1 }));
    else sessionsChanged();
  } catch (error) {
    if (state.sessionId === sessionId) set({ saveError: `This conversation was not saved: ${errorText(error)}` });
  }
}

export interface Target {
  /** The route name chat_stream takes: "local", "cloud" or "anthropic:<model>". */
  route: string;
  slotId?: number;
}

/**
 * Sends a message and runs the turn. Resolves true once the turn has started (the composer
 * may then clear), false when it was refused before starting.
 */
export async function send(text: string, images: PendingImage[], target: Target): Promise<boolean> {
  if (running() || state.loading) return false;
  if (!text.trim() && images.length === 0) return false;
  const sessionId = state.sessionId;
  set({ sendError: null, cancelError: null });

  let refs: ChatAttachmentRef[] = [];
  if (images.length > 0) {
    try {
      refs = await chatAttachmentsStore(sessionId, await Promise.all(images.map(toUpload)));
    } catch (error) {
      if (state.sessionId === sessionId) set({ sendError: errorText(error) });
      return false;
    }
    // The session may have changed while the images were stored.
    if (state.sessionId !== sessionId || running()) return false;
  }

  const user: ChatMsg = { role: 'user', content: text, attachments: refs };
  const previews = images.map((i) => i.previewUrl).filter((u): u is string => !!u);
  const entries = [...state.entries, { key: nextKey++, msg: user, previews }];
  const messages = transcript(entries);
  set({ entries, turn: newTurn() });
  // Kept before the turn runs, so the question survives a turn that never ends.
  void save(sessionId, messages);

  const channel = new Channel<ChatEvent>();
  active = { channel, retry: null };
  const mine = active;
  channel.onmessage = (record) => {
    if (active !== mine) return;
    const turn = applyEvent(state.turn!, record);
    if (turn.status !== 'running') finish(mine, sessionId, turn);
    else set({ turn });
  };
  chatStream({ messages, route: target.route, slotId: target.slotId, sessionId, onEvent: channel }).then(
    () => {
      if (active === mine) finish(mine, sessionId, finishTurn(state.turn!));
    },
    (error) => {
      if (active === mine) finish(mine, sessionId, finishTurn(state.turn!, errorText(error)));
    },
  );
  return true;
}

function finish(mine: NonNullable<typeof active>, sessionId: string, turn: TurnState): void {
  mine.channel.close();
  if (mine.retry) clearTimeout(mine.retry);
  active = null;
  const answered = turn.text.length > 0;
  // The turn stays in view even without an answer: its steps, errors, or that none came.
  const entry: Entry = { key: nextKey++, msg: answered ? { role: 'assistant', content: turn.text, attachments: [] } : null, turn };
  if (state.sessionId === sessionId) rememberFailure(sessionId, transcript(state.entries).length, turn);
  const entries = [...state.entries, entry];
  set({ entries, turn: null });
  if (answered) void save(sessionId, transcript(entries));
}

/** Asks the back end to stop the running turn; it ends with its usual last record. */
export async function cancel(): Promise<void> {
  if (!running() || !active) return;
  const mine = active;
  if (!state.turn!.cancelRequested) set({ turn: { ...state.turn!, cancelRequested: true }, cancelError: null });
  if (mine.retry) {
    clearTimeout(mine.retry);
    mine.retry = null;
  }
  try {
    const reply = await conversationRuntimeCancel(state.sessionId);
    // "idle": the run has not registered yet; ask again until it has, or the turn is over.
    if (reply?.status === 'idle' && active === mine && running()) {
      mine.retry = setTimeout(() => {
        mine.retry = null;
        if (active === mine) void cancel();
      }, CANCEL_RETRY_MS);
    }
  } catch (error) {
    if (active === mine) set({ cancelError: errorText(error) });
  }
}
