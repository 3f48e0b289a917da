import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../bridge';
import {
  addSlot,
  assignSlot,
  coolSlot,
  getResidency,
  listModels,
  removeSlot,
  setSlotThinking,
  warmSlot,
  type BootstrapStatus,
  type ModelInfo,
  type RepairNeeded,
  type ResidencySnapshot,
  type SlotView,
  type StatusSnapshot,
} from '../commands';
import { hrefFor } from '../navigation';
import { onMac } from '../ui/machine';
import {
  Bar,
  Button,
  EmptyState,
  endsSentence,
  formatGb,
  LoadState,
  Notice,
  PageHeader,
  Section,
  SelectField,
  Switch,
  useBackendEvent,
} from '../ui';
import { useCommand } from '../useCommand';

const STATE_TEXT: Record<SlotView['state'], string> = {
  stopped: 'Stopped',
  loading: 'Loading',
  running: 'Running',
  error: 'Failed',
};

function Budget({ snapshot }: { snapshot: ResidencySnapshot }) {
  if (!(snapshot.usable_gb > 0)) {
    return (
      <Notice tone="info">
        This machine has no memory budget for local models: the slots may use its memory minus 24 GB, which leaves
        nothing here, so no slot can be added or warmed. Chat can still use Anthropic (a key in{' '}
        <a href={hrefFor('settings')}>Settings</a>) or the gateway once signed in under{' '}
        <a href={hrefFor('account')}>Account</a>.
      </Notice>
    );
  }
  return (
    <Bar
      kind="meter"
      label="Memory budget"
      value={snapshot.used_gb}
      max={snapshot.usable_gb}
      text={`${formatGb(snapshot.used_gb)} of ${formatGb(snapshot.usable_gb)} in use`}
    />
  );
}

/** Sentences from the system's short texts: a capital first, one full stop at the end. */
function sentence(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) return '';
  const first = trimmed[0].toUpperCase() + trimmed.slice(1);
  return endsSentence(first) ? first : `${first}.`;
}

/** Why a failed slot failed, in one line: the reason and how its server ended. */
export function SlotFailureText({ slot }: { slot: SlotView }) {
  const failure = slot.failure;
  if (!failure) {
    return <p className="tq-muted tq-small">Its model server stopped or could not start; warm it again under Slots.</p>;
  }
  const ended = failure.exit_status ? ` (${failure.exit_status})` : '';
  return <p className="tq-small tq-warning">{sentence(`${failure.reason}${ended}`)}</p>;
}

/** What a failed slot says in the Slots view: why, the server's last words, and what to do. */
function SlotFailureDetail({ slot }: { slot: SlotView }) {
  const failure = slot.failure;
  let advice: string;
  if (!failure) advice = 'Its model server stopped or could not start. Warm it again.';
  else if (failure.mlx && !onMac())
    advice =
      'It was started through MLX, because the model has no serving manifest, and MLX does not run on this machine: give it a serving manifest (see the README, "Local model servers") and warm it again.';
  else if (failure.output) advice = 'Its last words are below; fix what they say, then warm it again.';
  else advice = 'Its server wrote nothing to its error output; check the program its serving manifest names, then warm it again.';
  return (
    <div className="tq-slot__failure">
      {failure ? <SlotFailureText slot={slot} /> : null}
      <p className="tq-small">{advice}</p>
      {failure?.output ? (
        <pre className="tq-output" aria-label={`Slot ${slot.id}: last lines of its error output`}>
          {failure.output}
        </pre>
      ) : null}
    </div>
  );
}

function SlotRow({
  slot,
  models,
  busy,
  failure,
  onAction,
}: {
  slot: SlotView;
  models: ModelInfo[];
  busy: boolean;
  failure: string | null;
  onAction: (slotId: number, call: () => Promise<unknown>) => void;
}) {
  const active = slot.state === 'loading' || slot.state === 'running';
  const options = [{ value: '', text: 'No model' }, ...models.map((m) => ({ value: m.id, text: m.id }))];
  if (slot.model_id && !models.some((m) => m.id === slot.model_id)) {
    options.push({ value: slot.model_id, text: `${slot.model_id} (not on disk)` });
  }
  const facts = [
    slot.port !== null ? `port ${slot.port}` : null,
    slot.mem_gb > 0 ? formatGb(slot.mem_gb) : null,
    slot.load_ms !== null ? `loaded in ${(slot.load_ms / 1000).toFixed(1)} s` : null,
  ].filter(Boolean);

  return (
    <li className="tq-slot" aria-label={`Slot ${slot.id}`}>
      <div className="tq-slot__head">
        <p className="tq-list__title">Slot {slot.id}</p>
        <span className={`tq-state tq-state--${slot.state}`}>{STATE_TEXT[slot.state] ?? slot.state}</span>
        {facts.length ? <span className="tq-muted tq-small">{facts.join(' · ')}</span> : null}
      </div>
      <div className="tq-row">
        <SelectField
          label="Model"
          options={options}
          value={slot.model_id ?? ''}
          disabled={busy || active}
          onChange={(event) => {
            const modelId = event.target.value;
            if (modelId && modelId !== slot.model_id) onAction(slot.id, () => assignSlot(slot.id, modelId));
          }}
        />
        <Switch
          label="Thinking"
          checked={slot.thinking}
          disabled={busy || slot.state === 'loading'}
          onChange={(thinking) => onAction(slot.id, () => setSlotThinking(slot.id, thinking))}
        />
        <div className="tq-row tq-row--tight">
          <Button
            tone="primary"
            disabled={busy || active || !slot.model_id}
            onClick={() => onAction(slot.id, () => warmSlot(slot.id))}
          >
            Warm
          </Button>
          <Button disabled={busy || slot.state === 'stopped'} onClick={() => onAction(slot.id, () => coolSlot(slot.id))}>
            Cool
          </Button>
          <Button tone="danger" disabled={busy} onClick={() => onAction(slot.id, () => removeSlot(slot.id))}>
            Remove
          </Button>
        </div>
      </div>
      {slot.state === 'running' && slot.port !== null ? (
        <p className="tq-muted tq-small">
          OpenAI-compatible address (<code>local_base_url</code>): <code>{`http://127.0.0.1:${slot.port}/v1`}</code>
        </p>
      ) : null}
      {/* A command failure the slot's own failure already says is not said twice. */}
      {failure && !(slot.state === 'error' && slot.failure?.reason === failure) ? <Notice tone="error">{failure}</Notice> : null}
      {slot.state === 'error' ? <SlotFailureDetail slot={slot} /> : null}
    </li>
  );
}

export function ResidencyView() {
  const [snapshot, setSnapshot] = useState<ResidencySnapshot | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [repair, setRepair] = useState<RepairNeeded | null>(null);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<{ slot: number | null; message: string } | null>(null);
  const load = useCommand();
  const modelList = useCommand();
  const { run: runLoad } = load;
  const { run: runModels } = modelList;
  // Counts snapshots pushed by events: a read that was overtaken by one must not replace it.
  const pushed = useRef(0);

  const refresh = useCallback(async () => {
    const seen = pushed.current;
    const result = await runLoad(getResidency);
    if (result.ok && seen === pushed.current) setSnapshot(result.value);
  }, [runLoad]);

  useEffect(() => {
    void refresh();
    void runModels(listModels).then((result) => {
      if (result.ok) setModels(result.value);
    });
  }, [refresh, runModels]);

  const push = (next: ResidencySnapshot | undefined | null) => {
    if (!next || !Array.isArray(next.slots)) return;
    pushed.current++;
    setSnapshot(next);
  };
  useBackendEvent<ResidencySnapshot>('residency-changed', push);
  useBackendEvent<StatusSnapshot>('status-changed', (status) => push(status?.residency));
  useBackendEvent<RepairNeeded>('runtime-repair-needed', setRepair);
  // A finished download brings a new model to choose.
  useBackendEvent<BootstrapStatus>('bootstrap-changed', (status) => {
    if (Array.isArray(status?.local_models)) setModels(status.local_models);
  });

  const act = async (slot: number | null, call: () => Promise<unknown>) => {
    setBusy(true);
    setFailure(null);
    try {
      await call();
    } catch (error) {
      setFailure({ slot, message: errorText(error) });
    }
    // Warming answers before the server is ready and sends no event of its own.
    await refresh();
    setBusy(false);
  };

  const slots = snapshot?.slots ?? [];
  return (
    <div className="tq-view">
      <PageHeader title="Slots">
        Each slot serves one downloaded model on this machine. Warm a slot to start its model server; cool it to
        free the memory.
      </PageHeader>
      {repair ? (
        <Notice tone="error">
          The local model runtime needs repair: {repair.reason}
          {endsSentence(repair.reason) ? ' ' : '. '}
          {onMac() ? (
            <a href={hrefFor('status')}>Open Status to repair it</a>
          ) : (
            'MLX does not run on this machine: give the model a serving manifest (see the README, "Local model servers") and warm it again.'
          )}
        </Notice>
      ) : null}
      <Section
        title="Model slots"
        description={
          onMac() ? undefined : (
            <>
              On this machine a model is served by the program its serving manifest names (
              <code>tarnquiver.serving.json</code> in the model&apos;s folder, as the README&apos;s &ldquo;Local model
              servers&rdquo; describes); a model without one needs MLX, which runs only on a Mac. A warm slot&apos;s
              OpenAI-compatible address, its <code>local_base_url</code>, is shown with it below.
            </>
          )
        }
        actions={
          <Button
            tone="primary"
            disabled={busy || snapshot === null || !(snapshot.usable_gb > 0)}
            onClick={() => void act(null, addSlot)}
          >
            Add slot
          </Button>
        }
      >
        {snapshot ? <Budget snapshot={snapshot} /> : <LoadState error={load.error} what="The slot list" />}
        {snapshot && load.error ? <Notice tone="error">{load.error}</Notice> : null}
        {failure && failure.slot === null ? <Notice tone="error">{failure.message}</Notice> : null}
        {modelList.error ? <Notice tone="error">{modelList.error}</Notice> : null}
        {snapshot && slots.length === 0 && snapshot.usable_gb > 0 ? (
          <EmptyState title="No slots yet">Add a slot, choose a downloaded model and warm it.</EmptyState>
        ) : null}
        {snapshot && slots.length > 0 && models.length === 0 && !modelList.busy ? (
          <p className="tq-muted tq-small">
            No model is downloaded yet: <a href={hrefFor('models')}>download one under Models</a>.
          </p>
        ) : null}
        {slots.length > 0 ? (
          <ul className="tq-list">
            {slots.map((slot) => (
              <SlotRow
                key={slot.id}
                slot={slot}
                models={models}
                busy={busy}
                failure={failure && failure.slot === slot.id ? failure.message : null}
                onAction={(id, call) => void act(id, call)}
              />
            ))}
          </ul>
        ) : null}
      </Section>
    </div>
  );
}
