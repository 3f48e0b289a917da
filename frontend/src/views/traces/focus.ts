// Where an outside agent pointed the explore pane. The window's one "server-focus" listener
// records it here and switches to the Traces view, which reads it whether it was already open
// or opens because of it.
import { useSyncExternalStore } from 'react';
import type { ServerFocus } from '../../navigation';

export type ExploreTab = 'timeline' | 'tasks' | 'query';

export interface ExploreFocus {
  tab: ExploreTab | null;
  session: string | null;
  /** Grows with every request, so the same request twice still moves the view. */
  seq: number;
}

const text = (value: unknown) => (typeof value === 'string' && value.trim() ? value.trim() : null);

let current: ExploreFocus = { tab: null, session: null, seq: 0 };
const subscribers = new Set<() => void>();

/** True when the payload points at the explore pane. */
export function isExploreFocus(focus: ServerFocus | null | undefined): boolean {
  return !!focus && typeof focus === 'object' && text(focus.pane)?.toLowerCase() === 'explore';
}

/** Records an explore focus request; other payloads are ignored. */
export function noteExploreFocus(focus: ServerFocus | null | undefined): void {
  if (!isExploreFocus(focus)) return;
  const view = text(focus!.view)?.toLowerCase();
  const tab: ExploreTab | null = view === 'timeline' || view === 'tasks' ? view : null;
  current = { tab, session: text(focus!.session), seq: current.seq + 1 };
  for (const notify of [...subscribers]) notify();
}

let applied = 0;

/** True once per request: a view that returns later does not apply an old request again. */
export function takeExploreFocus(seq: number): boolean {
  if (seq <= applied) return false;
  applied = seq;
  return true;
}

function subscribe(notify: () => void) {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export function useExploreFocus(): ExploreFocus {
  return useSyncExternalStore(subscribe, () => current);
}
