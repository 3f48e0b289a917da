// Number and size texts shared by the views.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in binary units with one decimal above bytes: 1536 gives "1.5 KB". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return unit === 0 ? `${value} B` : `${value.toFixed(1)} ${UNITS[unit]}`;
}

/** A figure in GB as the back end gives it, to one decimal. */
export function formatGb(gb: number | null | undefined): string {
  return typeof gb === 'number' && Number.isFinite(gb) ? `${gb.toFixed(1)} GB` : '—';
}

/** An optional number with `digits` decimals, or a dash. */
export function formatNumber(value: number | null | undefined, digits = 1): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : '—';
}

/** "command … is not available in this build": the subsystem behind a command has not landed. */
export function isUnavailable(message: string | null | undefined): boolean {
  return typeof message === 'string' && /^command \S+ is not available in this build$/.test(message);
}
