import { useCallback, useEffect, useState } from 'react';
import { setupInfo, type SetupInfo } from '../../accountCommands';
import { workloadsList, type WorkloadSummary } from '../../orgCommands';
import { PageHeader } from '../../ui';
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
  return (
    <div className="tq-view">
      <PageHeader title="Account">Sign-in, and the organisation's projects, usage, billing, keys and captures.</PageHeader>
      <DesktopSignIn onChanged={changed} />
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
      ) : null}
    </div>
  );
}
