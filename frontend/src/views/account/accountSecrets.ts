// Keys and tokens never reach the page whole: listings show a suffix, and a new key's secret
// goes only to the dialog that shows it once.

const SECRET_NAME = /(^|_)(key|secret|token|api_key|password)$/i;
/** Short values under such names are already suffixes or ids, not secrets. */
const SECRET_MIN_LENGTH = 12;

export const suffixOf = (secret: string) => `…${secret.slice(-4)}`;

/** A copy of any answer with every long text under a secret-looking name cut to its suffix. */
export function redactSecrets(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redactSecrets);
  if (typeof value !== 'object' || value === null) return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    out[key] =
      typeof item === 'string' && SECRET_NAME.test(key) && item.length >= SECRET_MIN_LENGTH
        ? suffixOf(item)
        : redactSecrets(item);
  }
  return out;
}

const SECRET_FIELDS = ['secret', 'key', 'api_key', 'token', 'value', 'plaintext'];

/** The secret of a created key: the first text under a secret name, here or in `key`/`api_key`. */
export function createdSecret(answer: unknown): string | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const record = answer as Record<string, unknown>;
  for (const field of SECRET_FIELDS) {
    const item = record[field];
    if (typeof item === 'string' && item) return item;
  }
  for (const field of ['key', 'api_key', 'data']) {
    const nested = createdSecret(record[field]);
    if (nested) return nested;
  }
  return null;
}

/** The suffix a key listing carries under one of its usual names, if any. */
export function listedSuffix(row: Record<string, unknown>): string | null {
  for (const field of ['suffix', 'key_suffix', 'last4', 'last_four']) {
    const item = row[field];
    if (typeof item === 'string' && item) return suffixOf(item);
  }
  // A key's public start, as some listings give it instead.
  for (const field of ['prefix', 'key_prefix']) {
    const item = row[field];
    if (typeof item === 'string' && item) return `${item.slice(0, 12)}…`;
  }
  return null;
}
