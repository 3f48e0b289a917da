// The supervision review: each case where the local supervisor stepped in, judged by the user,
// and the opt-in remote tiebreaker, whose consent is asked after showing its disclosure in full.
import { useEffect, useState } from 'react';
import {
  recordSupervisorFeedback,
  recordTiebreakerFeedback,
  supervisionReviewQueue,
  supervisionTiebreakerAnalyze,
  supervisionTiebreakerSetEnabled,
  supervisionTiebreakerSetRoute,
  supervisionTiebreakerStatus,
  type SupervisionReviewItem,
  type TiebreakerAnalysis,
  type TiebreakerStatus,
} from '../../supervisionCommands';
import { Badge, Button, DataTable, EmptyState, Facts, formatTime, LoadState, Notice, Output, plural, Section, SelectField, TextField, useLoad } from '../../ui';
import { useCommand } from '../../useCommand';

const ACTIONS = ['stop', 'nudge', 'continue', 'interrupt'] as const;
const STAGE_TEXT = { take_over: 'Take-over', nudge: 'Nudge' };

/** The action that the supervisor took at a stage, in the words of the feedback record. */
const stageAction = (stage: string) => (stage === 'take_over' ? 'interrupt' : stage);

/**
 * The correct actions a judgment may name: a helpful intervention's correct action is the one
 * taken; an unhelpful one's is any other.
 */
export function allowedActions(stage: string, helpful: boolean): string[] {
  return ACTIONS.filter((action) => (action === stageAction(stage)) === helpful);
}

function Judge({ item, onSaved }: { item: SupervisionReviewItem; onSaved: () => void }) {
  const [helpful, setHelpful] = useState<boolean | null>(item.judgment?.helpful ?? null);
  const [action, setAction] = useState('');
  const [justification, setJustification] = useState('');
  const { busy, error, run } = useCommand();
  const save = async () => {
    if (helpful === null) return;
    const done = await run(() =>
      recordSupervisorFeedback({
        sessionId: item.session_id,
        runId: item.run_id,
        markerId: item.marker_id,
        interventionAt: item.intervention_at,
        stage: item.stage,
        helpful,
        correctAction: action || null,
        justification: justification.trim() || null,
      }),
    );
    if (done.ok) onSaved();
  };
  const actions = helpful === null ? [] : allowedActions(item.stage, helpful);
  return (
    <fieldset>
      <legend>Your judgment</legend>
      {item.judgment ? (
        <p className="tq-muted tq-small">
          Judged {item.judgment.helpful ? 'helpful' : 'not helpful'} at {formatTime(item.judgment.created_at)}
          {item.judgment.correct_action ? `; correct action: ${item.judgment.correct_action}` : ''}
          {item.judgment.justification ? `; ${item.judgment.justification}` : ''}
        </p>
      ) : null}
      <div className="tq-row">
        {[true, false].map((value) => (
          <label key={String(value)} className="tq-small">
            <input
              type="radio"
              name={`helpful-${item.marker_id}`}
              checked={helpful === value}
              onChange={() => {
                setHelpful(value);
                setAction('');
              }}
            />{' '}
            {value ? 'Helpful' : 'Not helpful'}
          </label>
        ))}
        <SelectField
          label="Correct action"
          value={action}
          disabled={helpful === null}
          options={[{ value: '', text: 'Not said' }, ...actions.map((a) => ({ value: a, text: a }))]}
          onChange={(e) => setAction(e.target.value)}
        />
        <TextField label="Justification" value={justification} onChange={(e) => setJustification(e.target.value)} />
        <Button tone="primary" disabled={busy || helpful === null} onClick={() => void save()}>
          Save judgment
        </Button>
      </div>
      {error ? <Notice tone="error">{error}</Notice> : null}
    </fieldset>
  );
}

function SecondOpinion({ item, status }: { item: SupervisionReviewItem; status: TiebreakerStatus }) {
  const [analysis, setAnalysis] = useState<TiebreakerAnalysis | null>(null);
  const [rated, setRated] = useState<boolean | null>(null);
  const { busy, error, run } = useCommand();
  const analyse = async (force: boolean) => {
    setRated(null);
    const done = await run(() => supervisionTiebreakerAnalyze(item.marker_id, force));
    if (done.ok) setAnalysis(done.value);
  };
  const evidence = typeof analysis?.evidence_sha256 === 'string' ? analysis.evidence_sha256 : null;
  const model = typeof analysis?.model === 'string' ? analysis.model : null;
  const rate = async (helpful: boolean) => {
    if (!evidence || !model) return;
    const done = await run(() => recordTiebreakerFeedback({ evidenceSha256: evidence, model, helpful }));
    if (done.ok) setRated(helpful);
  };
  return (
    <div>
      <div className="tq-row">
        <Button disabled={busy || !status.enabled} onClick={() => void analyse(false)}>
          Ask {status.model}
        </Button>
        {analysis ? (
          <Button tone="quiet" disabled={busy || !status.enabled} onClick={() => void analyse(true)}>
            Ask again
          </Button>
        ) : null}
      </div>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {analysis ? (
        <>
          <Output label={`Second opinion on ${item.marker_id}`}>
            {typeof analysis.advice === 'string' ? analysis.advice : JSON.stringify(analysis, null, 2)}
          </Output>
          {analysis.cached === true ? <p className="tq-muted tq-small">An earlier review of this case.</p> : null}
          {evidence && model ? (
            <div className="tq-row">
              <span className="tq-small">Was this review helpful?</span>
              <Button disabled={busy} aria-pressed={rated === true} onClick={() => void rate(true)}>
                Yes
              </Button>
              <Button disabled={busy} aria-pressed={rated === false} onClick={() => void rate(false)}>
                No
              </Button>
            </div>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

function Case({ item, status, onSaved }: { item: SupervisionReviewItem; status: TiebreakerStatus | null; onSaved: () => void }) {
  return (
    <details className="tq-details">
      <summary>
        <Badge>{STAGE_TEXT[item.stage] ?? item.stage}</Badge> {formatTime(item.created_at)} · {item.small_model}
        {item.judgment ? ' · judged' : ''}
      </summary>
      <Facts
        items={[
          ['Request', item.user_request || '—'],
          ['Reason', `${item.reason} (${item.reason_source})`],
          ['Decided', item.decision_phase ?? 'unknown'],
        ]}
      />
      <Output label={`Output of ${item.small_model} up to the intervention`}>{item.small_output}</Output>
      <p className="tq-small">
        What followed, from {item.after_model} ({item.after_authorship === 'small' ? 'the small model' : 'the teacher'}):
      </p>
      <Output label="What followed">{item.after_output}</Output>
      {item.tool_results.length > 0 ? (
        <DataTable label="Tool results" head={['Tool', 'Arguments', 'Result']}>
          {item.tool_results.map((tool, i) => (
            <tr key={i}>
              <td>
                {tool.name} {tool.result_ok ? null : <Badge>failed</Badge>}
              </td>
              <td>
                <code>{tool.raw_args}</code>
                {tool.validation_error ? <span className="tq-muted"> ({tool.validation_error})</span> : null}
              </td>
              <td>
                <pre className="tq-output">{tool.result}</pre>
              </td>
            </tr>
          ))}
        </DataTable>
      ) : null}
      <Judge item={item} onSaved={onSaved} />
      {status ? <SecondOpinion item={item} status={status} /> : null}
    </details>
  );
}

function Tiebreaker({ status, onStatus }: { status: TiebreakerStatus; onStatus: (status: TiebreakerStatus) => void }) {
  const [provider, setProvider] = useState(status.provider ?? 'tovrel');
  const [project, setProject] = useState(status.project ?? '');
  const [workload, setWorkload] = useState(status.workload ?? '');
  const [read, setRead] = useState(false);
  const { busy, error, run } = useCommand();
  const apply = async (call: () => Promise<TiebreakerStatus>) => {
    const done = await run(call);
    setRead(false);
    if (done.ok) onStatus(done.value);
  };
  return (
    <div>
      <h3>Remote second opinion</h3>
      <p className="tq-small">
        {status.enabled ? 'On' : 'Off'} · {status.model} ·{' '}
        {status.route_configured ? `${status.provider} / ${status.project} / ${status.workload}` : 'no route'} ·{' '}
        {status.gateway_ready ? 'signed in' : 'not signed in'}
      </p>
      <div className="tq-row tq-row--top">
        <SelectField
          label="Provider"
          value={provider}
          options={[
            { value: 'tovrel', text: 'tovrel' },
            { value: 'fireworks', text: 'fireworks' },
          ]}
          onChange={(e) => setProvider(e.target.value)}
        />
        <TextField label="Project" value={project} onChange={(e) => setProject(e.target.value)} />
        <TextField label="Workload" value={workload} onChange={(e) => setWorkload(e.target.value)} />
        <Button disabled={busy} onClick={() => void apply(() => supervisionTiebreakerSetRoute(provider, project, workload))}>
          Save route
        </Button>
      </div>
      {status.enabled ? (
        <div className="tq-row">
          <Button disabled={busy} onClick={() => void apply(() => supervisionTiebreakerSetEnabled(false))}>
            Turn off
          </Button>
        </div>
      ) : (
        <>
          <Output label="Disclosure">{status.disclosure}</Output>
          <div className="tq-row">
            <label className="tq-small">
              <input type="checkbox" checked={read} onChange={(e) => setRead(e.target.checked)} /> I have read what is sent
              and agree to send a case to {status.model} when I ask for a second opinion.
            </label>
            <Button
            tone="primary"
            disabled={busy || !read || !status.route_configured}
            onClick={() => void apply(() => supervisionTiebreakerSetEnabled(true))}
          >
              Turn on
            </Button>
          </div>
        </>
      )}
      {error ? <Notice tone="error">{error}</Notice> : null}
    </div>
  );
}

export function SupervisionPanel() {
  const [{ value: queue, error: loadError }, refresh] = useLoad(supervisionReviewQueue);
  const [status, setStatus] = useState<TiebreakerStatus | null>(null);
  useEffect(() => {
    supervisionTiebreakerStatus().then(setStatus, () => setStatus(null));
  }, []);

  return (
    <Section
      title="Supervision review"
      description="Cases where the supervisor stopped or nudged the small model, newest first."
      actions={<Button onClick={refresh}>Refresh</Button>}
    >
      {queue === null ? (
        <LoadState error={loadError} what="The supervision review" />
      ) : (
        <>
          <p className="tq-small">
            {plural(queue.total, 'case')} · {queue.reviewed} judged · {queue.pending} waiting
            {queue.incomplete ? ` · ${queue.incomplete} incomplete` : ''}
            {queue.truncated_interventions ? ` · ${queue.truncated_interventions} older not shown` : ''}
            {queue.invalid_journals + queue.missing_journals
              ? ` · ${queue.invalid_journals + queue.missing_journals} unreadable journals`
              : ''}
          </p>
          {queue.items.length === 0 ? (
            <EmptyState title="Nothing to review">Cases appear after a supervised chat run.</EmptyState>
          ) : (
            queue.items.map((item) => <Case key={item.marker_id} item={item} status={status} onSaved={refresh} />)
          )}
        </>
      )}
      {status ? <Tiebreaker key={String(status.enabled)} status={status} onStatus={setStatus} /> : null}
    </Section>
  );
}
