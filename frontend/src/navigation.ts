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
