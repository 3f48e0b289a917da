// The window's one-time approval of an agent's start of the plan on screen. Each approval names
// the plan's split and spend and an experiment whose spend gate is cleared, serves one start and
// lapses after 15 minutes; there is no standing switch.
import { useEffect, useState } from 'react';
import {
  AGENT_APPROVAL_MINUTES,
  approvalState,
  experimentApproverIdentity,
  readAgentApproval,
  recordAgentApproval,
  revokeAgentApproval,
  type ApprovalState,
  type TrainingPlan,
} from '../../trainingRunsCommands';
import { Button, formatTime, Notice, Section, useInterval } from '../../ui';
import { useCommand } from '../../useCommand';
import type { ExperimentChoice } from './lineagePanel';

export function approvalText(state: ApprovalState): string {
  switch (state.kind) {
    case 'none':
      return 'No agent start is approved for this plan.';
    case 'fresh':
      return `An agent may start this plan once in the next ${state.minutesLeft} min (up to $${state.approval.maximum_spend_usd.toFixed(2)}, approved by ${state.approval.approved_by}).`;
    case 'used':
      return `The approval was used by an agent's start at ${formatTime(state.approval.used_at)}.`;
    case 'expired':
      return 'The approval expired unused.';
    case 'revoked':
      return `The approval was revoked at ${formatTime(state.approval.revoked_at)}.`;
    case 'other-plan':
      return "The stored approval names another split or spend limit; it does not cover this plan.";
  }
}

export function AgentApprovalPanel({ plan, experiment }: { plan: TrainingPlan; experiment: ExperimentChoice | null }) {
  // undefined until the stored approval has been read.
  const [stored, setStored] = useState<string | null | undefined>(undefined);
  const [now, setNow] = useState(() => Date.now());
  const command = useCommand();

  useEffect(() => {
    setStored(undefined);
    void command.run(() => readAgentApproval(plan.plan_id)).then((r) => {
      if (r.ok) setStored(r.value);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [plan.plan_id]);
  useInterval(() => setNow(Date.now()), 30_000, true);

  const state = approvalState(stored ?? null, plan, now);
  const canApprove = experiment !== null && experiment.approved && plan.maximum_spend_usd > 0;

  const approve = async () => {
    if (!experiment) return;
    const result = await command.run(async () => {
      const { approved_by } = await experimentApproverIdentity();
      return recordAgentApproval(plan, { lineage_dir: experiment.lineageDir, experiment_id: experiment.experimentId, approved_by }, new Date());
    });
    if (result.ok) {
      setStored(result.value);
      setNow(Date.now());
    }
  };

  const revoke = async () => {
    if (state.kind !== 'fresh') return;
    const result = await command.run(() => revokeAgentApproval(plan.plan_id, state.approval, new Date()));
    if (result.ok) setStored(result.value);
  };

  return (
    <Section
      title="Agent start approval"
      description={`An outside agent may start a paid run of plan ${plan.plan_id} only with an approval given here: one start, within ${AGENT_APPROVAL_MINUTES} minutes.`}
    >
      <p role="status">{stored === undefined ? (command.error ? 'The stored approval could not be read.' : 'Reading…') : approvalText(state)}</p>
      {!canApprove ? (
        <p className="tq-muted">
          {plan.maximum_spend_usd > 0
            ? 'Choose an experiment whose provider training spend is approved first.'
            : 'This plan has no spend limit; prepare a paid plan first.'}
        </p>
      ) : null}
      <div className="tq-row">
        <Button tone="primary" disabled={command.busy || stored === undefined || !canApprove || state.kind === 'fresh'} onClick={approve}>
          {`Approve one agent start (up to $${plan.maximum_spend_usd.toFixed(2)})`}
        </Button>
        {state.kind === 'fresh' ? (
          <Button tone="danger" disabled={command.busy} onClick={revoke}>
            Revoke
          </Button>
        ) : null}
      </div>
      {command.error ? <Notice tone="error">{command.error}</Notice> : null}
    </Section>
  );
}
