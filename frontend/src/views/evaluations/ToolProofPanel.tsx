// Strict tool proofs: the latest proofs, preparing corrections from one, and running a suite on
// the two warm local slots chosen from residency.
import { useEffect, useState } from 'react';
import { getResidency, type SlotView } from '../../commands';
import { desktopToolProofList, desktopToolProofPrepare, desktopToolProofRun } from '../../oracleCommands';
import { Button, DataTable, EmptyState, formatTime, InlineForm, LoadState, Notice, Output, Section, SelectField, TextField, useLoad } from '../../ui';
import { useCommand } from '../../useCommand';

interface ProofSummary {
  proof_id: string;
  created_at?: string;
  suite?: string;
  passed?: boolean;
  candidates?: { label?: string; model_id?: string | null; passed?: number; total?: number }[];
}

/** The proofs of a list answer, when it has the expected form; otherwise null (shown raw). */
function proofsOf(answer: unknown): ProofSummary[] | null {
  const proofs = (answer as { proofs?: unknown } | null)?.proofs;
  if (!Array.isArray(proofs)) return null;
  return proofs.filter((p): p is ProofSummary => typeof (p as ProofSummary)?.proof_id === 'string');
}

const tally = (proof: ProofSummary) =>
  (proof.candidates ?? []).map((c) => `${c.label ?? '?'}: ${c.passed ?? '?'}/${c.total ?? '?'}`).join(', ') || '—';

function ProofTable({ proofs }: { proofs: ProofSummary[] }) {
  return (
    <DataTable label="Tool proofs" head={['Proof', 'Suite', 'Created', 'Passed', 'Candidates']}>
      {proofs.map((proof) => (
        <tr key={proof.proof_id}>
          <td>{proof.proof_id}</td>
          <td>{proof.suite ?? '—'}</td>
          <td>{formatTime(proof.created_at)}</td>
          <td>{proof.passed === undefined ? '—' : proof.passed ? 'yes' : 'no'}</td>
          <td>{tally(proof)}</td>
        </tr>
      ))}
    </DataTable>
  );
}

export function ToolProofPanel() {
  // Boxed, so that any answer (even null) counts as loaded and is shown.
  const [loaded, refresh] = useLoad(() => desktopToolProofList().then((answer) => ({ answer })));
  const list = loaded.value === null ? undefined : loaded.value.answer;
  const loadError = loaded.error;
  const [slots, setSlots] = useState<SlotView[]>([]);
  const [suite, setSuite] = useState<'core' | 'hard'>('core');
  const [main, setMain] = useState('');
  const [fast, setFast] = useState('');
  const [proofId, setProofId] = useState('');
  const [answer, setAnswer] = useState<unknown>(undefined);
  const { busy, error, run } = useCommand();

  useEffect(() => {
    getResidency().then((snapshot) => setSlots(snapshot.slots.filter((slot) => slot.state === 'running')), () => setSlots([]));
  }, []);

  const start = async () => {
    const done = await run(() =>
      desktopToolProofRun({
        suite,
        candidates: [
          { label: 'local-main', slotId: Number(main) },
          { label: 'local-fast', slotId: Number(fast) },
        ],
      }),
    );
    if (done.ok) {
      setAnswer(done.value);
      refresh();
    }
  };
  const prepare = async () => {
    const done = await run(() => desktopToolProofPrepare(proofId));
    if (done.ok) setAnswer(done.value);
  };

  const options = [
    { value: '', text: slots.length ? 'Choose a warm slot' : 'No warm slot' },
    ...slots.map((slot) => ({ value: String(slot.id), text: `Slot ${slot.id}: ${slot.model_id ?? 'no model'}` })),
  ];
  const proofs = list === undefined ? null : proofsOf(list);
  return (
    <Section title="Tool proofs" description="Strict tool-calling checks of the main and fast local models.">
      <div className="tq-row tq-row--top">
        <SelectField label="Suite" value={suite} options={[{ value: 'core', text: 'Core' }, { value: 'hard', text: 'Hard (3 repetitions)' }]} onChange={(e) => setSuite(e.target.value as 'core' | 'hard')} />
        <SelectField label="Main slot" value={main} options={options} onChange={(e) => setMain(e.target.value)} />
        <SelectField label="Fast slot" value={fast} options={options} onChange={(e) => setFast(e.target.value)} />
        <Button tone="primary" disabled={busy || main === '' || fast === '' || main === fast} onClick={() => void start()}>
          Run proof
        </Button>
      </div>
      {main !== '' && main === fast ? <p className="tq-muted tq-small">Choose two different slots.</p> : null}
      <InlineForm onSubmit={() => void prepare()}>
        <TextField label="Proof id" value={proofId} onChange={(e) => setProofId(e.target.value)} />
        <Button type="submit" disabled={busy || proofId === ''}>
          Prepare corrections
        </Button>
      </InlineForm>
      {error ? <Notice tone="error">{error}</Notice> : null}
      {answer !== undefined ? <Output label="Tool proof answer">{JSON.stringify(answer, null, 2)}</Output> : null}
      {list === undefined ? (
        <LoadState error={loadError} what="Tool proofs" />
      ) : proofs === null ? (
        <Output label="Tool proofs">{JSON.stringify(list, null, 2)}</Output>
      ) : proofs.length === 0 ? (
        <EmptyState title="No tool proofs yet">Run one on two warm slots.</EmptyState>
      ) : (
        <ProofTable proofs={proofs} />
      )}
    </Section>
  );
}
