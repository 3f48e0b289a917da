import { useState } from 'react';
import {
  accountCaptures,
  accountKeys,
  accountLoginCode,
  accountLoginSend,
  accountLogout,
  accountPlatforms,
  authLogin,
  authLogout,
  type AccountStatus,
  type SessionStatus,
} from '../../accountCommands';
import { Button, Facts, Failure, formatTime, InlineForm, type Loaded, LoadState, Notice, Output, Section, TextField } from '../../ui';
import { errorText } from '../../bridge';
import { DataView } from '../../ui/exploreData';
import { useCommand } from '../../useCommand';
import { redactSecrets } from './accountSecrets';

/** Where the key comes from, in words. */
export function keySource(mode: string | null | undefined): string | null {
  if (mode === 'env_api_key') return 'the TARNQUIVER_API_KEY environment variable';
  if (mode === 'api_key') return '~/.tarnquiver/credentials.json';
  return null;
}

/** Seconds since the epoch as this machine's local time; the session's expiry. */
export function expiryText(seconds: number | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '—';
  return formatTime(seconds);
}

/** Desktop sign-in through the browser: the session's user, organisation, e-mail and expiry. */
export function DesktopSignIn({
  session: { value: session, error: loadError },
  onChanged,
  viaKey = false,
}: {
  session: Loaded<SessionStatus>;
  /** Reads the session and the account again. */
  onChanged: () => void;
  viaKey?: boolean;
}) {
  const action = useCommand();
  const [waiting, setWaiting] = useState(false);

  const signIn = async () => {
    setWaiting(true);
    await action.run(authLogin);
    setWaiting(false);
    onChanged();
  };
  const signOut = async () => {
    await action.run(authLogout);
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
        ) : session?.configured ? (
          // Offered only where this build can sign in through the browser.
          <Button tone="primary" disabled={action.busy} onClick={() => void signIn()}>
            Sign in with browser
          </Button>
        ) : null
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
            Not signed in. This build has no sign-in client id, so browser sign-in cannot work with it; a build made with one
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

/** The tool's own answer when the hosted e-mail sign-in is not in it. */
const NO_HOSTED = /no hosted sign-in/;

/**
 * The command-line tool's account: its credentials, e-mail sign-in with a code where the build
 * has hosted sign-in, listings. Only what can work here is offered.
 */
export function CliAccount({
  status: { value: status, error: loadError },
  hostedSignIn,
  onChanged,
}: {
  status: Loaded<AccountStatus>;
  hostedSignIn: boolean;
  /** Reads the account, the session and the organisation again. */
  onChanged: () => void;
}) {
  const action = useCommand();
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [output, setOutput] = useState<string | null>(null);
  const [listing, setListing] = useState<{ label: string; value: unknown } | null>(null);
  // The tool itself may say that it has no hosted sign-in: then its forms go too.
  const [toolLacksHosted, setToolLacksHosted] = useState(false);
  const emailSignIn = hostedSignIn && !toolLacksHosted;

  const perform = async (call: () => Promise<string>, clearCode = false) => {
    setOutput(null);
    const result = await action.run(async () => {
      try {
        return await call();
      } catch (error) {
        if (NO_HOSTED.test(errorText(error))) setToolLacksHosted(true);
        throw error;
      }
    });
    if (result.ok) setOutput(result.value);
    if (clearCode) setCode('');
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
            ['API key', status.signed_in ? (status.api_key_suffix ? `set, ending …${status.api_key_suffix}` : 'set') : 'none'],
            ['From', keySource(status.auth_mode) ?? '—'],
            ['Organisation', status.org_id ?? 'none named'],
            ['Gateway', <code key="gw">{status.gateway_url}</code>],
          ]}
        />
      ) : (
        <LoadState error={loadError} what="The command-line account" />
      )}
      {emailSignIn ? (
        <>
          <InlineForm disabled={action.busy || !email.trim()} onSubmit={() => void perform(() => accountLoginSend(email))}>
            <TextField label="E-mail" type="email" value={email} onChange={(event) => setEmail(event.target.value)} />
            <Button type="submit" disabled={action.busy || !email.trim()}>
              Send code
            </Button>
          </InlineForm>
          <InlineForm disabled={action.busy || !code.trim()} onSubmit={() => void perform(() => accountLoginCode(code), true)}>
            <TextField label="Code" autoComplete="one-time-code" value={code} onChange={(event) => setCode(event.target.value)} />
            <Button type="submit" disabled={action.busy || !code.trim()}>
              Sign in
            </Button>
          </InlineForm>
        </>
      ) : status ? (
        <p className="tq-muted tq-small">
          {status.signed_in
            ? 'The tool uses the API key above; e-mail sign-in needs hosted sign-in, which this build does not have.'
            : 'E-mail sign-in needs hosted sign-in, which this build does not have: start the desktop with TARNQUIVER_API_KEY set, or put a key in ~/.tarnquiver/credentials.json.'}
        </p>
      ) : null}
      <div className="tq-row">
        {LISTINGS.filter((item) => item.id !== 'captures' || emailSignIn).map((item) => (
          <Button key={item.id} tone="quiet" disabled={action.busy} onClick={() => void show(item.label, item.run)}>
            {item.label}
          </Button>
        ))}
        {/* Signing out forgets the credentials file; a key from the environment stays until the desktop restarts without it. */}
        {status?.auth_mode === 'api_key' ? (
          <Button tone="quiet" disabled={action.busy} onClick={() => void perform(accountLogout)}>
            Sign out
          </Button>
        ) : null}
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
