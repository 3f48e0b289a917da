import { useState } from 'react';
import { apiKeysCreate, apiKeysList, apiKeysRevoke } from '../../orgCommands';
import { Button, formatTime, InlineForm, LoadState, Notice, Section, TextField, useLoad } from '../../ui';
import { cellText, isPlainObject, isRowArray } from '../../ui/exploreData';
import { ConfirmDialog, SecretDialog } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';
import { createdSecret, listedPrefix, redactSecrets } from './accountSecrets';

interface KeyRow {
  id: string;
  name: string;
  prefix: string | null;
  created: string | null;
}

/** The keys of a listing, reduced to what the page may show: id, name, prefix and date. */
export function keyRows(answer: unknown): KeyRow[] {
  const rows = isPlainObject(answer) && isRowArray(answer.keys) ? answer.keys : [];
  return rows.flatMap((row) => {
    const id = typeof row.id === 'string' || typeof row.id === 'number' ? String(row.id) : null;
    if (!id) return [];
    const name = typeof row.name === 'string' && row.name ? row.name : '(unnamed)';
    const created = typeof row.created_at === 'string' ? row.created_at : null;
    return [{ id, name, prefix: listedPrefix(row), created }];
  });
}

/** The organisation's API keys: list, create (secret shown once) and revoke. */
export function OrgKeys() {
  const [{ value: keys, error: loadError }, refresh] = useLoad(() => apiKeysList().then(keyRows));
  const action = useCommand();
  const [name, setName] = useState('');
  const [secret, setSecret] = useState<string | null>(null);
  const [created, setCreated] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<KeyRow | null>(null);

  const create = async () => {
    setCreated(null);
    const result = await action.run(() => apiKeysCreate(name.trim() || undefined));
    if (!result.ok) return;
    setName('');
    const value = createdSecret(result.value);
    if (value) setSecret(value);
    // Without a secret to show, say what the gateway answered, minus anything secret-looking.
    else setCreated(`Key created: ${cellText(redactSecrets(result.value))}`);
    await refresh();
  };
  const revoke = async (key: KeyRow) => {
    const result = await action.run(() => apiKeysRevoke(key.id));
    setRevoking(null);
    if (result.ok) await refresh();
  };

  return (
    <Section title="API keys" description="Keys for the organisation's traffic to the gateway. Only their public start is shown.">
      <InlineForm onSubmit={() => void create()}>
        <TextField label="New key name (optional)" value={name} onChange={(event) => setName(event.target.value)} />
        <Button type="submit" tone="primary" disabled={action.busy}>
          Create key
        </Button>
      </InlineForm>
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {created ? <Notice tone="success">{created}</Notice> : null}
      {keys ? (
        keys.length ? (
          <ul className="tq-list" aria-label="API keys">
            {keys.map((key) => (
              <li key={key.id} className="tq-list__row">
                <div className="tq-list__main">
                  <p className="tq-list__title">{key.name}</p>
                  <p className="tq-muted tq-small">
                    {key.prefix ? `${key.prefix} · ` : ''}
                    {key.id}
                    {key.created ? ` · created ${formatTime(key.created)}` : ''}
                  </p>
                </div>
                <Button tone="danger" disabled={action.busy} onClick={() => setRevoking(key)}>
                  Revoke
                </Button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="tq-muted">No API keys.</p>
        )
      ) : (
        <LoadState error={loadError} what="API keys" />
      )}
      {revoking ? (
        <ConfirmDialog
          title={`Revoke key “${revoking.name}”?`}
          confirmLabel="Revoke key"
          busy={action.busy}
          onConfirm={() => void revoke(revoking)}
          onCancel={() => setRevoking(null)}
        >
          <p>
            Requests signed with <strong>{revoking.name}</strong>
            {revoking.prefix ? ` (${revoking.prefix})` : ''} stop working at once.
          </p>
        </ConfirmDialog>
      ) : null}
      {secret !== null ? <SecretDialog title="Your new API key" secret={secret} onClose={() => setSecret(null)} /> : null}
    </Section>
  );
}
