import { useCallback, useEffect, useState } from 'react';
import { setupInfo, type SetupInfo } from '../../accountCommands';
import { workloadsList, type WorkloadSummary } from '../../orgCommands';
import { hrefFor } from '../../navigation';
import { endsSentence, isUnavailable, Notice, PageHeader, Section } from '../../ui';
import { useCommand } from '../../useCommand';
import { OrgCaptures } from './OrgCaptures';
import { OrgKeys } from './OrgKeys';
import { OrgProjects, SetupPanel } from './OrgProjects';
import { OrgBilling, OrgReporting } from './OrgUsage';
import { CliAccount, DesktopSignIn } from './SignIn';

export function AccountView() {
  const setupLoad = useCommand();
  const workloadLoad = useCommand();
  const { run: runSetup } = setupLoad;
  const { run: runWorkloads } = workloadLoad;
  const [setup, setSetup] = useState<SetupInfo | null>(null);
  const [workloads, setWorkloads] = useState<WorkloadSummary[] | null>(null);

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
  const changed = () => void refresh();

  const connected = setup?.connected ? setup : null;
  // Without the gateway's setup the organisation's sections cannot load; they keep their place
  // and say why, so a gateway that is down does not look like an empty account.
  const why =
    setupLoad.error && isUnavailable(setupLoad.error)
      ? null
      : setupLoad.error
        ? 'The gateway did not answer (see Gateway above); this section loads once it does.'
        : setup && !setup.connected
          ? 'not connected'
          : null;
  return (
    <div className="tq-view">
      <PageHeader title="Account">Sign-in, and the organisation's projects, usage, billing, keys and captures.</PageHeader>
      <SignInSummary setup={setup} setupError={setupLoad.error} />
      <DesktopSignIn onChanged={changed} viaKey={!!setup?.connected} />
      <CliAccount onChanged={changed} />
      <SetupPanel setup={setup} error={setupLoad.error} onRefresh={changed} />
      {connected ? (
        <>
          <OrgProjects setup={connected} workloads={workloads} workloadsError={workloadLoad.error} onChanged={changed} />
          <OrgReporting projects={connected.projects} />
          <OrgBilling />
          <OrgKeys />
          <OrgCaptures projects={connected.projects} workloads={workloads ?? []} />
        </>
      ) : why && setupLoad.error ? (
        ORG_SECTIONS.map((title) => (
          <Section key={title} title={title}>
            <Notice tone="error">{why}</Notice>
          </Section>
        ))
      ) : why ? (
        <Section title="Organisation">
          <p className="tq-muted">{ORG_WAITING}</p>
        </Section>
      ) : null}
    </div>
  );
}

const ORG_SECTIONS = ['Projects and workloads', 'Reporting', 'Billing', 'API keys', 'Captures'];
const ORG_WAITING =
  "The organisation's projects and workloads, reporting, billing, API keys and captures appear here once this desktop is connected to the gateway.";

/** One answer to "am I signed in?", and what this build offers to get there. */
function SignInSummary({ setup, setupError }: { setup: SetupInfo | null; setupError: string | null }) {
  if (setup?.connected) {
    return (
      <Notice tone="success">
        Connected to the gateway as organisation {setup.org_id ?? '—'}
        {setup.api_key_suffix ? ` with the API key …${setup.api_key_suffix}` : ''}.
      </Notice>
    );
  }
  if (setupError && !isUnavailable(setupError)) {
    return (
      <Notice tone="error">
        The gateway did not answer, so the organisation could not be loaded: {setupError}
        {endsSentence(setupError) ? ' ' : '. '}Press Refresh under Gateway to try again.
      </Notice>
    );
  }
  if (!setup) return null;
  return (
    <Notice tone="info">
      Not connected to the gateway. Sign in below where this build allows it, or start the desktop with{' '}
      <code>TARNQUIVER_API_KEY</code> set. Chat works without the gateway through a warm local slot (
      <a href={hrefFor('residency')}>Slots</a>) or an Anthropic key (<a href={hrefFor('settings')}>Settings</a>).
    </Notice>
  );
}
