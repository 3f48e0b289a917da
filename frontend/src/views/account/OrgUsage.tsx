import { useState } from 'react';
import type { SetupProject } from '../../accountCommands';
import {
  billingOverview,
  billingTopupCheckout,
  reportingUsageSummary,
  reportingWorkloadStatus,
  USAGE_WINDOWS,
  type BillingOverview,
  type Reported,
  type UsageSummary,
  type UsageWindow,
} from '../../orgCommands';
import { Button, Facts, InlineForm, LoadState, Notice, Section, SelectField, TextField } from '../../ui';
import { BarChart, LineChart } from '../../ui/charts';
import { cellText, DataView, isPlainObject } from '../../ui/exploreData';
import { ConfirmDialog } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';

/** Field names that usually hold the category or time of a row, tried first. */
const LABEL_HINTS = ['date', 'day', 'bucket', 'period', 'ts', 'time', 'name', 'workload_name', 'workload_id', 'model', 'model_id', 'key', 'label', 'id'];

/** The numeric fields of a list of rows (in first-seen order) and the field that labels them. */
export function seriesFields(rows: unknown): { labelKey: string | null; valueKeys: string[] } {
  if (!Array.isArray(rows)) return { labelKey: null, valueKeys: [] };
  const numeric: string[] = [];
  const textual: string[] = [];
  for (const row of rows.filter(isPlainObject)) {
    for (const [key, value] of Object.entries(row)) {
      if (typeof value === 'number' && Number.isFinite(value)) {
        if (!numeric.includes(key)) numeric.push(key);
      } else if (typeof value === 'string' && !textual.includes(key)) {
        textual.push(key);
      }
    }
  }
  const labelKey = LABEL_HINTS.find((hint) => textual.includes(hint)) ?? textual[0] ?? null;
  return { labelKey, valueKeys: numeric.filter((key) => key !== labelKey) };
}

/** The points of one numeric field; rows without a finite value there are left out. */
export function seriesOf(rows: unknown, valueKey: string, labelKey: string | null): { label: string; value: number }[] {
  if (!Array.isArray(rows)) return [];
  const points: { label: string; value: number }[] = [];
  rows.forEach((row, index) => {
    if (!isPlainObject(row)) return;
    const value = row[valueKey];
    if (typeof value !== 'number' || !Number.isFinite(value)) return;
    points.push({ label: labelKey ? cellText(row[labelKey]) : String(index + 1), value });
  });
  return points;
}

const figure = (value: number) => (Number.isInteger(value) ? String(value) : value.toFixed(2));

/** A chart of gateway rows whose fields are not ours: the user picks which numeric field to draw. */
function RowsChart({ rows, label, kind }: { rows: unknown; label: string; kind: 'bars' | 'line' }) {
  const { labelKey, valueKeys } = seriesFields(rows);
  const [picked, setPicked] = useState<string | null>(null);
  const valueKey = picked && valueKeys.includes(picked) ? picked : valueKeys[0];
  const points = valueKey ? seriesOf(rows, valueKey, labelKey) : [];
  if (!valueKey || points.length === 0) return <p className="tq-muted">No figures to draw.</p>;
  const caption = `${label}: ${valueKey}`;
  return (
    <div>
      {valueKeys.length > 1 ? (
        <SelectField
          label="Measure"
          value={valueKey}
          onChange={(event) => setPicked(event.target.value)}
          options={valueKeys.map((key) => ({ value: key, text: key }))}
        />
      ) : null}
      {kind === 'bars' ? (
        <BarChart caption={caption} items={points.map((p) => ({ ...p, text: figure(p.value) }))} unit={valueKey} tableSwitch />
      ) : (
        <LineChart
          caption={caption}
          points={points.map((p, i) => ({ x: i, y: p.value, label: p.label }))}
          xLabel={labelKey ?? 'Item'}
          yLabel={valueKey}
          tableSwitch
        />
      )}
    </div>
  );
}

/** A reporting failure with the gateway's request id, which support asks for. */
function ReportedError({ answer }: { answer: Extract<Reported<unknown>, { ok: false }> }) {
  return (
    <Notice tone="error">
      {answer.error}
      {answer.request_id ? ` (request ${answer.request_id})` : ''}
    </Notice>
  );
}

export function projectOptions(projects: SetupProject[]) {
  return projects.map((project) => ({ value: project.id, text: project.name || project.slug }));
}

/** Usage of one project over a window as bars, and its workloads' status. */
export function OrgReporting({ projects }: { projects: SetupProject[] }) {
  const query = useCommand();
  const [projectId, setProjectId] = useState(projects[0]?.id ?? '');
  const [usageWindow, setUsageWindow] = useState<UsageWindow>('7d');
  const [usage, setUsage] = useState<Reported<UsageSummary> | null>(null);
  const [status, setStatus] = useState<Reported<unknown> | null>(null);

  const show = async () => {
    setUsage(null);
    setStatus(null);
    const result = await query.run(() =>
      Promise.all([reportingUsageSummary(projectId, usageWindow), reportingWorkloadStatus(projectId)]),
    );
    if (result.ok) {
      setUsage(result.value[0]);
      setStatus(result.value[1]);
    }
  };

  if (projects.length === 0) return null;
  return (
    <Section title="Reporting" description="A project's usage by day and by workload, and its workloads' health.">
      <InlineForm onSubmit={() => void show()}>
        <SelectField label="Project" value={projectId} onChange={(e) => setProjectId(e.target.value)} options={projectOptions(projects)} />
        <SelectField
          label="Window"
          value={usageWindow}
          onChange={(e) => setUsageWindow(e.target.value as UsageWindow)}
          options={USAGE_WINDOWS.map((w) => ({ value: w, text: w === '7d' ? 'Last 7 days' : 'Last 30 days' }))}
        />
        <Button type="submit" tone="primary" disabled={query.busy || !projectId}>
          Show usage
        </Button>
      </InlineForm>
      {query.error ? <LoadState error={query.error} what="Reporting" /> : null}
      {usage ? (
        usage.ok ? (
          <>
            <h3>By day ({usage.data.window})</h3>
            <RowsChart rows={usage.data.byDay} label="Usage by day" kind="bars" />
            <h3>By workload</h3>
            <RowsChart rows={usage.data.byWorkload} label="Usage by workload" kind="bars" />
          </>
        ) : (
          <ReportedError answer={usage} />
        )
      ) : null}
      {status ? (
        status.ok ? (
          <>
            <h3>Workload status (24 h)</h3>
            <DataView value={status.data} label="Workload status" />
          </>
        ) : (
          <ReportedError answer={status} />
        )
      ) : null}
    </Section>
  );
}

const day = (date: Date) => date.toISOString().slice(0, 10);

/** A balance that is a plain figure, or the gateway's own record of it. */
function Balance({ value }: { value: unknown }) {
  if (typeof value === 'number' || typeof value === 'string') return <>{String(value)}</>;
  if (isPlainObject(value)) return <DataView value={value} label="Balance" />;
  return <>—</>;
}

export const TOPUP_MIN = 5;
export const TOPUP_MAX = 10000;

/** Checks the amount as the gateway's checkout will, so the dialog only ever names a valid one. */
export function topupAmountError(text: string): string | null {
  if (!/^\d+(\.\d{1,2})?$/.test(text.trim())) return 'Enter an amount in dollars, with at most two decimals.';
  const amount = Number(text.trim());
  if (amount < TOPUP_MIN || amount > TOPUP_MAX) return `Amount must be between $${TOPUP_MIN} and $${TOPUP_MAX}.`;
  return null;
}

/** Only an https address goes to the system opener; the page itself never navigates there. */
export function openCheckout(url: string): boolean {
  if (!/^https:\/\/[^\s]+$/i.test(url)) return false;
  window.open(url, '_blank', 'noopener,noreferrer');
  return true;
}

/** Balance, spend and its trend as a line for a date window, and a top-up. */
export function OrgBilling() {
  const query = useCommand();
  const topup = useCommand();
  const now = new Date();
  const [from, setFrom] = useState(day(new Date(now.getTime() - 30 * 86_400_000)));
  const [to, setTo] = useState(day(now));
  const [overview, setOverview] = useState<BillingOverview | null>(null);
  const [amount, setAmount] = useState('25');
  const [confirm, setConfirm] = useState<number | null>(null);
  const [opened, setOpened] = useState<string | null>(null);

  const show = async () => {
    const result = await query.run(() => billingOverview(from, to));
    if (result.ok) setOverview(result.value);
  };
  const amountError = topupAmountError(amount);
  const checkout = async (amountUsd: number) => {
    setConfirm(null);
    setOpened(null);
    const result = await topup.run(async () => {
      const url = await billingTopupCheckout(amountUsd);
      if (!openCheckout(url)) throw new Error('The checkout address is not an https address; it was not opened.');
      return url;
    });
    if (result.ok) setOpened(`The checkout for $${amountUsd.toFixed(2)} opened in your browser.`);
  };

  return (
    <Section title="Billing" description="Prepaid credit for the organisation.">
      <InlineForm onSubmit={() => void show()}>
        <TextField label="From" type="date" value={from} onChange={(e) => setFrom(e.target.value)} />
        <TextField label="To" type="date" value={to} onChange={(e) => setTo(e.target.value)} />
        <Button type="submit" tone="primary" disabled={query.busy}>
          Show billing
        </Button>
      </InlineForm>
      {query.error ? <LoadState error={query.error} what="Billing" /> : null}
      {overview ? (
        <>
          <Facts items={[['Balance', <Balance key="b" value={overview.balance} />]]} />
          {overview.summary !== null ? <DataView value={overview.summary} label="Spend summary" /> : null}
          <h3>Trend</h3>
          <RowsChart rows={overview.points} label="Spend trend" kind="line" />
          <h3>By model</h3>
          <DataView value={overview.rows} label="Spend by model" empty="No spend in this window." />
        </>
      ) : null}
      <InlineForm onSubmit={() => !amountError && setConfirm(Number(amount.trim()))}>
        <TextField label="Top-up (USD)" inputMode="decimal" value={amount} onChange={(e) => setAmount(e.target.value)} />
        <Button type="submit" disabled={topup.busy || !!amountError}>
          Top up…
        </Button>
      </InlineForm>
      {amount.trim() && amountError ? <p className="tq-muted tq-small">{amountError}</p> : null}
      {topup.error ? <LoadState error={topup.error} what="Top-up" /> : null}
      {opened ? <Notice tone="success">{opened}</Notice> : null}
      {confirm !== null ? (
        <ConfirmDialog
          title={`Top up $${confirm.toFixed(2)}?`}
          confirmLabel={`Continue to checkout`}
          tone="primary"
          onConfirm={() => void checkout(confirm)}
          onCancel={() => setConfirm(null)}
        >
          <p>
            A checkout page for <strong>${confirm.toFixed(2)}</strong> opens in your browser; you pay there.
          </p>
        </ConfirmDialog>
      ) : null}
    </Section>
  );
}
