// Which view the window shows. The choice lives in the location hash, so reloading the
// page keeps it and every component reads the same value.
import { useSyncExternalStore } from 'react';

export const VIEWS = [
  { id: 'status', label: 'Status' },
  { id: 'chat', label: 'Chat' },
  { id: 'models', label: 'Models' },
  { id: 'residency', label: 'Slots' },
  { id: 'benchmarks', label: 'Benchmarks' },
  { id: 'training', label: 'Training' },
  { id: 'classifiers', label: 'Classifiers' },
  { id: 'evaluations', label: 'Evaluations' },
  { id: 'traces', label: 'Traces' },
  { id: 'account', label: 'Account' },
  { id: 'settings', label: 'Settings' },
] as const;

export type ViewId = (typeof VIEWS)[number]['id'];

const DEFAULT_VIEW: ViewId = 'chat';

export function viewFromHash(hash: string): ViewId {
  const id = hash.replace(/^#\/?/, '');
  return VIEWS.find((view) => view.id === id)?.id ?? DEFAULT_VIEW;
}

function subscribe(onChange: () => void): () => void {
  window.addEventListener('hashchange', onChange);
  return () => window.removeEventListener('hashchange', onChange);
}

export function useCurrentView(): ViewId {
  return useSyncExternalStore(subscribe, () => viewFromHash(window.location.hash));
}

export function hrefFor(view: ViewId): string {
  return `#/${view}`;
}

/** The "server-focus" payload an outside agent sends; every key is text or null. */
export interface ServerFocus {
  model?: unknown;
  pane?: unknown;
  session?: unknown;
  view?: unknown;
}

const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

/**
 * The view an outside agent's focus request points at: a named view or pane (by id or label,
 * in any case), else the chat for a session, else the models for a model. Anything else is
 * ignored, so a stray payload never moves the window.
 */
export function focusTarget(focus: ServerFocus | null | undefined): ViewId | null {
  if (!focus || typeof focus !== 'object') return null;
  // The explore pane lives in the Traces view, whatever view or session it names.
  if (text(focus.pane).toLowerCase() === 'explore') return 'traces';
  for (const name of [text(focus.view), text(focus.pane)]) {
    const wanted = name.toLowerCase();
    if (!wanted) continue;
    const found = VIEWS.find((view) => view.id === wanted || view.label.toLowerCase() === wanted);
    if (found) return found.id;
  }
  if (text(focus.session)) return 'chat';
  if (text(focus.model)) return 'models';
  return null;
}
