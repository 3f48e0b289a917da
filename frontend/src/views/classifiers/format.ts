// Small texts shared by the classifier panels.

export const pct = (value: number | null | undefined) =>
  typeof value === 'number' && Number.isFinite(value) ? `${(value * 100).toFixed(1)}%` : '—';

export const usd = (value: number | null | undefined) =>
  typeof value === 'number' && Number.isFinite(value) ? `$${value.toFixed(2)}` : '—';

/** The folder that holds a file, from its path text. */
export function folderOf(path: string): string {
  const cut = path.replace(/[/\\]+$/, '').replace(/[/\\][^/\\]*$/, '');
  return cut === '' ? '/' : cut;
}

export const VERDICTS: Record<string, string> = {
  promising: 'Promising',
  improved_not_ready: 'Improved, not ready',
  not_better: 'Not better than the baseline',
};
