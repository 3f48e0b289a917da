// The one step that sends data away: compare a local classifier with a frontier model on the
// same held-out rows. Both consents are asked anew for every comparison and never kept.
import { useEffect, useRef, useState } from 'react';
import { Channel } from '../../bridge';
import {
  compareLocalClassificationWithFrontier,
  type FrontierComparison,
  type FrontierComparisonEvent,
  type RunSummary,
} from '../../classifierCommands';
import { Bar, Button, Facts, Notice, TextField } from '../../ui';
import { BarChart } from '../../ui/charts';
import { useCommand } from '../../useCommand';
import { pct, usd } from './format';

export const MAX_SPEND_USD = 100;

/** A cap the user may confirm: a plain positive amount of at most $100. */
export function parseCap(text: string): number | null {
  if (!/^\s*\d+(\.\d+)?\s*$/.test(text)) return null;
  const value = Number(text);
  return value > 0 && value <= MAX_SPEND_USD ? value : null;
}

export function FrontierPanel({ run }: { run: RunSummary }) {
  const [modelId, setModelId] = useState('glm-5.2');
  const [remoteOk, setRemoteOk] = useState(false);
  const [capText, setCapText] = useState('');
  const [spendOk, setSpendOk] = useState(false);
  const [phase, setPhase] = useState<FrontierComparisonEvent | null>(null);
  const [result, setResult] = useState<FrontierComparison | null>(null);
  const channel = useRef<Channel<FrontierComparisonEvent> | null>(null);
  const { busy, error, run: call } = useCommand();
  useEffect(() => () => channel.current?.close(), []);
  const cap = parseCap(capText);

  const compare = async () => {
    if (!remoteOk || !spendOk || cap === null) return;
    channel.current?.close();
    const onEvent = new Channel<FrontierComparisonEvent>(setPhase);
    channel.current = onEvent;
    setPhase(null);
    setResult(null);
    // Each consent covers one comparison: clear both before the call, whatever its outcome.
    setRemoteOk(false);
    setSpendOk(false);
    const done = await call(() =>
      compareLocalClassificationWithFrontier(
        { runManifestPath: run.manifest_path, modelId, confirmRemote: true, confirmSpend: true, budgetUsd: cap },
        onEvent,
      ),
    );
    if (done.ok) setResult(done.value);
  };

  const local = run.evaluation;
  const known = phase?.current !== undefined && phase?.total !== undefined;
  return (
    <div>
      <h3>Compare with a frontier model</h3>
      <TextField label="Frontier model" value={modelId} onChange={(e) => setModelId(e.target.value)} />
      <label className="tq-small">
        <input type="checkbox" checked={remoteOk} onChange={(e) => setRemoteOk(e.target.checked)} /> Send this run&apos;s
        held-out rows to {modelId || 'the frontier model'} to be classified there. They leave this machine; the training
        rows stay here.
      </label>
      <div className="tq-row tq-row--top">
        <TextField
          label="Spend cap (US dollars, at most 100)"
          inputMode="decimal"
          value={capText}
          onChange={(e) => {
            setCapText(e.target.value);
            setSpendOk(false);
          }}
          hint={capText !== '' && cap === null ? 'Enter an amount above 0 and at most 100.' : undefined}
        />
        <label className="tq-small">
          <input
            type="checkbox"
            checked={spendOk}
            disabled={cap === null}
            onChange={(e) => setSpendOk(e.target.checked)}
          />{' '}
          Allow spending up to {cap === null ? 'the cap' : usd(cap)} on this comparison.
        </label>
      </div>
      <div className="tq-row">
        <Button tone="primary" disabled={busy || !remoteOk || !spendOk || cap === null || !modelId.trim()} onClick={() => void compare()}>
          Compare
        </Button>
      </div>
      {busy ? (
        <Bar
          label="Comparison progress"
          value={known ? phase!.current! : null}
          max={known ? phase!.total! : null}
          text={[phase?.phase ?? 'Starting', known ? `${phase!.current} / ${phase!.total}` : null, phase?.message ?? null]
            .filter(Boolean)
            .join(' · ')}
        />
      ) : null}
      {error ? <Notice tone="error">{error}</Notice> : null}
      {result ? (
        <>
          <div className="tq-side-by-side">
            <BarChart
              caption="Local against frontier"
              max={1}
              items={[
                { label: 'Local accuracy', value: local?.accuracy ?? 0, text: pct(local?.accuracy) },
                { label: 'Frontier accuracy', value: result.heldout.accuracy, text: pct(result.heldout.accuracy), tone: 'muted' },
                { label: 'Local macro-F1', value: local?.macro_f1 ?? 0, text: pct(local?.macro_f1) },
                { label: 'Frontier macro-F1', value: result.heldout.macro_f1, text: pct(result.heldout.macro_f1), tone: 'muted' },
              ]}
            />
            <BarChart
              caption="Spend against cap"
              max={result.spend.approved_budget_usd}
              limit={{ value: result.spend.approved_budget_usd, text: `cap ${usd(result.spend.approved_budget_usd)}` }}
              items={[
                { label: 'Spent', value: result.spend.attributed_cost_usd, text: usd(result.spend.attributed_cost_usd) },
                {
                  label: 'Estimated at most',
                  value: result.spend.estimated_max_cost_usd,
                  text: usd(result.spend.estimated_max_cost_usd),
                  tone: 'muted',
                },
              ]}
            />
          </div>
          <Facts
            items={[
              ['Held-out rows', result.row_count],
              ['Model answering', result.served_model ?? modelId],
              ['Retention', result.data_boundary.retention_expectation],
              ['Saved to', result.artifact_path],
            ]}
          />
        </>
      ) : null}
    </div>
  );
}
