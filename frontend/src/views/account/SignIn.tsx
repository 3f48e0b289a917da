import { useState } from 'react';
import {
  accountCaptures,
  accountKeys,
  accountLoginCode,
  accountLoginSend,
  accountLogout,
  accountPlatforms,
  accountStatus,
  authLogin,
  authLogout,
  authSessionStatus,
} from '../../accountCommands';
import { Button, Facts, Failure, formatTime, InlineForm, LoadState, Notice, Output, Section, TextField, useLoad } from '../../ui';
import { DataView } from '../../ui/exploreData';
import { useCommand } from '../../useCommand';
import { redactSecrets } from './accountSecrets';

/** Seconds since the epoch as this machine's local time; the session's expiry. */
export function expiryText(seconds: number | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  return formatTime(seconds);
}

/** Desktop sign-in through the browser: the session's user, organisation, e-mail and expiry. */
export function DesktopSignIn({ onChanged, viaKey = false }: { onChanged: () => void; viaKey?: boolean }) {
  const [{ value: session, error: loadError }, refresh] = useLoad(authSessionStatus);
  const action = useCommand();
  const [waiting, setWaiting] = useState(false);

  const signIn = async () => {
    setWaiting(true);
    const result = await action.run(authLogin);
    setWaiting(false);
    await refresh();
    if (result.ok) onChanged();
  };
  const signOut = async () => {
    await action.run(authLogout);
    await refresh();
    onChanged();
  };

  return (
    <Section
      title="Desktop sign-in"
      description="Signs this desktop in through your browser; the tokens stay in the system keyring."
      actions={
        session?.signed_in ? (
          <Button disabled={action.busy} onClick={() => void signOut()}>
            Sign out
          </Button>
        ) : (
          <Button
            tone={session?.configured === false ? 'default' : 'primary'}
            disabled={action.busy || !session || !session.configured}
            onClick={() => void signIn()}
          >
            Sign in with browser
          </Button>
        )
      }
    >
      {session ? (
        session.signed_in ? (
          <Facts
            items={[
              ['User', session.name || session.user_id || '—'],
              ['Organisation', session.org_id ?? '—'],
              ['E-mail', session.email ?? '—'],
              ['Session expires', expiryText(session.access_token_expires_at)],
            ]}
          />
        ) : viaKey ? (
          <p className="tq-muted">Browser sign-in is not used: this desktop reaches the gateway with the API key above.</p>
        ) : session.configured ? (
          <p className="tq-muted">Not signed in.</p>
        ) : (
          <Notice tone="info">
            Not signed in. This build has no sign-in client id, so browser sign-in cannot work here; a build made with one
            (or <code>TARNQUIVER_WORKOS_CLIENT_ID</code> set, or <code>client_id</code> in{' '}
            <code>~/.tarnquiver/desktop-auth.json</code>) can sign in.
          </Notice>
        )
      ) : (
        <LoadState error={loadError} what="Desktop sign-in" />
      )}
      {waiting ? (
        <Notice tone="info">Waiting for the browser… finish signing in there; this gives up after two minutes.</Notice>
      ) : null}
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
    </Section>
  );
}

const LISTINGS = [
  { id: 'keys', label: 'Keys', run: accountKeys },
  { id: 'captures', label: 'Captures', run: accountCaptures },
  { id: 'platforms', label: 'Platforms', run: accountPlatforms },
] as const;

/** The command-line tool's account: its credentials, e-mail sign-in with a code, listings. */
export function CliAccount({ onChanged }: { onChanged: () => void }) {
  const [{ value: status, error: loadError }, refresh] = useLoad(accountStatus);
  const action = useCommand();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [output, setOutput] = useState<string | null>(null);
  const [listing, setListing] = useState<{ label: string; value: unknown } | null>(null);

  const perform = async (call: () => Promise<string>, clearCode = false) => {
    setOutput(null);
    const result = await action.run(call);
    if (result.ok) setOutput(result.value);
    if (clearCode) setCode('');
    await refresh();
    onChanged();
  };
  const show = async (label: string, call: () => Promise<unknown>) => {
    setListing(null);
    const result = await action.run(call);
    if (result.ok) setListing({ label, value: redactSecrets(result.value) });
  };

  return (
    <Section title="Command-line account" description="The API-key account the tarnquiver tool signs in with.">
      {status ? (
        <Facts
          items={[
            ['State', status.signed_in ? 'Signed in' : 'Not signed in'],
            ['How', status.auth_mode ?? '—'],
            ['Organisation', status.org_id ?? '—'],
            ['API key', status.api_key_suffix ? `…${status.api_key_suffix}` : '—'],
            ['Gateway', <code key="gw">{status.gateway_url}</code>],
          ]}
        />
      ) : (
        <LoadState error={loadError} what="The command-line account" />
      )}
      <InlineForm onSubmit={() => void perform(() => accountLoginSend(email))}>
        <TextField label="E-mail" type="email" value={email} onChange={(event) => setEmail(event.target.value)} />
        <Button type="submit" disabled={action.busy || !email.trim()}>
          Send code
        </Button>
      </InlineForm>
      <InlineForm onSubmit={() => void perform(() => accountLoginCode(code), true)}>
        <TextField label="Code" autoComplete="one-time-code" value={code} onChange={(event) => setCode(event.target.value)} />
        <Button type="submit" disabled={action.busy || !code.trim()}>
          Sign in
        </Button>
      </InlineForm>
      <div className="tq-row">
        {LISTINGS.map((item) => (
          <Button key={item.id} tone="quiet" disabled={action.busy} onClick={() => void show(item.label, item.run)}>
            {item.label}
          </Button>
        ))}
        <Button tone="quiet" disabled={action.busy || !status?.signed_in} onClick={() => void perform(accountLogout)}>
          Sign out
        </Button>
      </div>
      {action.error ? (
        <Failure
          what="The command-line tool"
          error={action.error}
          fix={/no hosted sign-in/.test(action.error) ? 'E-mail sign-in is not available with this copy of the tool; start the desktop with TARNQUIVER_API_KEY set instead.' : undefined}
        />
      ) : null}
      {output?.trim() ? <Output label="Account output">{output}</Output> : null}
      {listing ? (
        <>
          <h3>{listing.label}</h3>
          <DataView value={listing.value} label={listing.label} empty="The tool listed nothing." />
        </>
      ) : null}
    </Section>
  );
}
