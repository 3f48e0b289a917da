import { useCallback, useEffect, useState } from 'react';
import { accountStatus, authSessionStatus, setupInfo, type AccountStatus, type SetupInfo } from '../../accountCommands';
import { workloadsList, type WorkloadSummary } from '../../orgCommands';
import { hrefFor } from '../../navigation';
import { endsSentence, isUnavailable, Notice, PageHeader, Section, useLoad } from '../../ui';
import { useCommand } from '../../useCommand';
import { OrgCaptures } from './OrgCaptures';
import { OrgKeys } from './OrgKeys';
import { OrgProjects, SetupPanel } from './OrgProjects';
import { OrgBilling, OrgReporting } from './OrgUsage';
import { CliAccount, DesktopSignIn, keySource } from './SignIn';

export function AccountView() {
  const setupLoad = useCommand();
  const workloadLoad = useCommand();
  const { run: runSetup } = setupLoad;
  const { run: runWorkloads } = workloadLoad;
  const [setup, setSetup] = useState<SetupInfo | null>(null);
  const [workloads, setWorkloads] = useState<WorkloadSummary[] | null>(null);
  const [account, refreshAccount] = useLoad(accountStatus);
  const [session, refreshSession] = useLoad(authSessionStatus);

  // Signing in or out, and every change to projects, re-reads the organisation.
  const refresh = useCallback(async () => {
    const result = await runSetup(setupInfo);
    if (!result.ok) return;
    setSetup(result.value);
    if (!result.value.connected) return setWorkloads(null);
    const listed = await runWorkloads(workloadsList);
    if (listed.ok) setWorkloads(listed.value);
  }, [runSetup, runWorkloads]);
  useEffect(() => void refresh(), [refresh]);
  const changed = () => {
    void refreshAccount();
    void refreshSession();
    void refresh();
  };

  const connected = setup?.connected ? setup : null;
  // The gateway was asked and did not answer; "not available in this build" is not that.
  const unreachable = setupLoad.error && !isUnavailable(setupLoad.error) ? setupLoad.error : null;
  const summary: GatewaySummary = connected
    ? 'connected'
    : unreachable
      ? 'unreachable'
      : setup
        ? account.value?.signed_in
          ? 'no-organisation'
          : 'no-key'
        : 'unknown';
  return (
    <div className="tq-view">
      <PageHeader title="Account">Sign-in, and the organisation's projects, usage, billing, keys and captures.</PageHeader>
      <SignInSummary
        summary={summary}
        setup={setup}
        error={unreachable}
        account={account.value}
        hostedSignIn={session.value?.configured ?? false}
      />
      <DesktopSignIn session={session} onChanged={changed} viaKey={!!account.value?.signed_in} />
      <CliAccount status={account} hostedSignIn={session.value?.configured ?? false} onChanged={changed} />
      <SetupPanel setup={setup} error={setupLoad.error} summarised={summary !== 'connected' && summary !== 'unknown'} onRefresh={changed} />
      {connected ? (
        <>
          <OrgProjects setup={connected} workloads={workloads} workloadsError={workloadLoad.error} onChanged={changed} />
          <OrgReporting projects={connected.projects} />
          <OrgBilling />
          <OrgKeys />
          <OrgCaptures projects={connected.projects} workloads={workloads ?? []} />
        </>
      ) : summary !== 'unknown' ? (
        // The sections wait for the gateway in one place; the reason is said once, above.
        <Section title="Organisation">
          <p className="tq-muted">{ORG_WAITING}</p>
        </Section>
      ) : null}
    </div>
  );
}

type GatewaySummary = 'connected' | 'unreachable' | 'no-organisation' | 'no-key' | 'unknown';

const ORG_WAITING =
  "The organisation's projects and workloads, reporting, billing, API keys and captures appear here once this desktop is connected to the gateway.";

/** One answer to "am I connected?", said once for the whole view, and what this build offers to get there. */
function SignInSummary({
  summary,
  setup,
  error,
  account,
  hostedSignIn,
}: {
  summary: GatewaySummary;
  setup: SetupInfo | null;
  error: string | null;
  account: AccountStatus | null;
  hostedSignIn: boolean;
}) {
  const chatWithout = (
    <>
      {' '}
      Chat works without the gateway through a warm local slot (<a href={hrefFor('residency')}>Slots</a>) or an
      Anthropic key (<a href={hrefFor('settings')}>Settings</a>).
    </>
  );
  switch (summary) {
    case 'connected':
      return (
        <Notice tone="success">
          Connected to the gateway as organisation {setup?.org_id ?? '—'}
          {setup?.api_key_suffix ? ` with the API key …${setup.api_key_suffix}` : ''}.
        </Notice>
      );
    case 'unreachable': {
      const where = account?.gateway_url ? ` at ${account.gateway_url}` : '';
      return (
        <Notice tone="error">
          The gateway{where} cannot be reached, so the organisation could not be loaded: {error}
          {error && endsSentence(error) ? ' ' : '. '}Press Refresh under Gateway to try again.
          {chatWithout}
        </Notice>
      );
    }
    case 'no-organisation': {
      const from = keySource(account?.auth_mode);
      return (
        <Notice tone="info">
          An API key is set{from ? ` (from ${from})` : ''}, but no organisation is named with it, so the desktop does
          not load the organisation&apos;s sections. Name it by keeping the key under its organisation in{' '}
          <code>~/.tarnquiver/credentials.json</code>. The gateway chat route uses the key as it is.
        </Notice>
      );
    }
    case 'no-key':
      return (
        <Notice tone="info">
          Not connected to the gateway: no API key is set. Start the desktop with <code>TARNQUIVER_API_KEY</code> set,
          or put a key in <code>~/.tarnquiver/credentials.json</code>
          {hostedSignIn ? ', or sign in with the browser below' : ''}.{chatWithout}
        </Notice>
      );
    default:
      return null;
  }
}
