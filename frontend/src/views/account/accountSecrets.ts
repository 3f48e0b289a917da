// Keys and tokens never reach the page whole: listings show a public prefix, and a new key's secret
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

/** The secret of a created key, which the gateway answers once, under `secret`. */
export function createdSecret(answer: unknown): string | null {
  if (typeof answer !== 'object' || answer === null || Array.isArray(answer)) return null;
  const secret = (answer as Record<string, unknown>).secret;
  return typeof secret === 'string' && secret ? secret : null;
}

/** A listed key's public start: listings carry `prefix`, never the secret or its end. */
export function listedPrefix(row: Record<string, unknown>): string | null {
  const prefix = row.prefix;
  return typeof prefix === 'string' && prefix ? `${prefix.slice(0, 12)}…` : null;
}
