// Small SVG charts with a table form beside them, for series read out of gateway answers whose
// fields the application does not own. Geometry is SVG attributes only (no inline style).
import { useState } from 'react';
import { cellText, isPlainObject } from './exploreData';
import './orgCharts.css';

export interface Point {
  label: string;
  value: number;
}

/** Field names that usually hold the category or time of a row, tried first. */
const LABEL_HINTS = ['date', 'day', 'bucket', 'period', 'ts', 'time', 'name', 'workload_name', 'workload_id', 'model', 'model_id', 'key', 'label', 'id'];

/** The numeric fields of a list of rows (in first-seen order) and the field that labels them. */
export function seriesFields(rows: unknown): { labelKey: string | null; valueKeys: string[] } {
  if (!Array.isArray(rows)) return { labelKey: null, valueKeys: [] };
  const objects = rows.filter(isPlainObject);
  const numeric: string[] = [];
  const textual: string[] = [];
  for (const row of objects) {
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
export function seriesOf(rows: unknown, valueKey: string, labelKey: string | null): Point[] {
  if (!Array.isArray(rows)) return [];
  const points: Point[] = [];
  rows.forEach((row, index) => {
    if (!isPlainObject(row)) return;
    const value = row[valueKey];
    if (typeof value !== 'number' || !Number.isFinite(value)) return;
    points.push({ label: labelKey ? cellText(row[labelKey]) : String(index + 1), value });
  });
  return points;
}

const fmt = (value: number) => (Number.isInteger(value) ? String(value) : value.toFixed(2));

function TableForm({ label, points, unit }: { label: string; points: Point[]; unit: string }) {
  return (
    <table className="tq-table" aria-label={`${label} (table)`}>
      <thead>
        <tr>
          <th>Item</th>
          <th className="tq-num">{unit || 'Value'}</th>
        </tr>
      </thead>
      <tbody>
        {points.map((point, index) => (
          <tr key={`${point.label}-${index}`}>
            <td>{point.label}</td>
            <td className="tq-num">{fmt(point.value)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** A chart with a switch to its table form, which screen readers and copy-and-paste prefer. */
function ChartFrame({ label, table, children }: { label: string; table: JSX.Element; children: JSX.Element }) {
  const [asTable, setAsTable] = useState(false);
  return (
    <figure className="tq-chart">
      <figcaption className="tq-row tq-row--tight">
        <span className="tq-muted tq-small">{label}</span>
        <button type="button" className="tq-link" onClick={() => setAsTable(!asTable)}>
          {asTable ? 'Show as chart' : 'Show as table'}
        </button>
      </figcaption>
      {asTable ? table : children}
    </figure>
  );
}

const NOTHING = <p className="tq-muted">No figures to draw.</p>;

const WIDTH = 600;

/** Horizontal bars, one per point, scaled to the largest value. */
export function BarChart({ label, points, unit = '' }: { label: string; points: Point[]; unit?: string }) {
  const bar = 18;
  const gap = 6;
  const labelWidth = 160;
  const max = Math.max(0, ...points.map((p) => p.value));
  const height = points.length * (bar + gap);
  if (points.length === 0) return NOTHING;
  return (
    <ChartFrame label={label} table={<TableForm label={label} points={points} unit={unit} />}>
      <svg className="tq-chart__svg" role="img" aria-label={label} viewBox={`0 0 ${WIDTH} ${height}`}>
        {points.map((point, index) => {
          const y = index * (bar + gap);
          const width = max > 0 ? Math.max(0, (point.value / max) * (WIDTH - labelWidth - 70)) : 0;
          return (
            <g key={`${point.label}-${index}`}>
              <text className="tq-chart__label" x={0} y={y + bar - 5}>
                {point.label.length > 22 ? `${point.label.slice(0, 21)}…` : point.label}
              </text>
              <rect className="tq-chart__bar" x={labelWidth} y={y} width={width} height={bar} rx={3}>
                <title>{`${point.label}: ${fmt(point.value)}`}</title>
              </rect>
              <text className="tq-chart__value" x={labelWidth + width + 6} y={y + bar - 5}>
                {fmt(point.value)}
              </text>
            </g>
          );
        })}
      </svg>
    </ChartFrame>
  );
}

/** A line through the points in their order, with the first and last labels under it. */
export function LineChart({ label, points, unit = '' }: { label: string; points: Point[]; unit?: string }) {
  const height = 160;
  const pad = 24;
  const values = points.map((p) => p.value);
  const min = Math.min(0, ...values);
  const max = Math.max(...values, min + 1e-9);
  const x = (index: number) => pad + (points.length > 1 ? (index / (points.length - 1)) * (WIDTH - 2 * pad) : (WIDTH - 2 * pad) / 2);
  const y = (value: number) => height - pad - ((value - min) / (max - min)) * (height - 2 * pad);
  const path = points.map((p, i) => `${x(i).toFixed(1)},${y(p.value).toFixed(1)}`).join(' ');
  if (points.length === 0) return NOTHING;
  return (
    <ChartFrame label={label} table={<TableForm label={label} points={points} unit={unit} />}>
      <svg className="tq-chart__svg" role="img" aria-label={label} viewBox={`0 0 ${WIDTH} ${height}`}>
        <line className="tq-chart__axis" x1={pad} y1={height - pad} x2={WIDTH - pad} y2={height - pad} />
        <polyline className="tq-chart__line" points={path} fill="none" />
        {points.map((p, i) => (
          <circle key={`${p.label}-${i}`} className="tq-chart__dot" cx={x(i)} cy={y(p.value)} r={3}>
            <title>{`${p.label}: ${fmt(p.value)}`}</title>
          </circle>
        ))}
        <text className="tq-chart__label" x={pad} y={height - 6}>
          {points[0]?.label}
        </text>
        <text className="tq-chart__label" x={WIDTH - pad} y={height - 6} textAnchor="end">
          {points[points.length - 1]?.label}
        </text>
        <text className="tq-chart__value" x={pad} y={12}>
          {fmt(max)}
        </text>
      </svg>
    </ChartFrame>
  );
}

/** A chart for rows whose fields are unknown: the user picks which numeric field to draw. */
export function RowsChart({ rows, label, kind }: { rows: unknown; label: string; kind: 'bars' | 'line' }) {
  const { labelKey, valueKeys } = seriesFields(rows);
  const [picked, setPicked] = useState<string | null>(null);
  const valueKey = picked && valueKeys.includes(picked) ? picked : valueKeys[0];
  if (!valueKey) return NOTHING;
  const points = seriesOf(rows, valueKey, labelKey);
  const Chart = kind === 'bars' ? BarChart : LineChart;
  return (
    <div>
      {valueKeys.length > 1 ? (
        <label className="tq-row tq-row--tight tq-small">
          <span className="tq-muted">Measure</span>
          <select className="tq-input" value={valueKey} onChange={(event) => setPicked(event.target.value)}>
            {valueKeys.map((key) => (
              <option key={key} value={key}>
                {key}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <Chart label={`${label}: ${valueKey}`} points={points} unit={valueKey} />
    </div>
  );
}

export interface TradeoffPoint {
  label: string;
  /** What is paid (cost, latency): lower is better. */
  cost: number;
  /** What is gained (score, accuracy): higher is better. */
  gain: number;
}

/**
 * The points no other point beats: none costs at most as much and gains at least as much, with
 * one of the two strictly. Returned in rising cost; ties keep their first occurrence.
 */
export function paretoFront(points: TradeoffPoint[]): TradeoffPoint[] {
  const finite = points.filter((p) => Number.isFinite(p.cost) && Number.isFinite(p.gain));
  const sorted = [...finite].sort((a, b) => a.cost - b.cost || b.gain - a.gain);
  const front: TradeoffPoint[] = [];
  for (const point of sorted) {
    const last = front[front.length - 1];
    if (!last || point.gain > last.gain) front.push(point);
  }
  return front;
}

/** Cost against gain, the front joined by a line; its table form marks the front's points. */
export function ParetoScatter({
  label,
  points,
  costName = 'Cost',
  gainName = 'Score',
}: {
  label: string;
  points: TradeoffPoint[];
  costName?: string;
  gainName?: string;
}) {
  const usable = points.filter((p) => Number.isFinite(p.cost) && Number.isFinite(p.gain));
  if (usable.length === 0) return NOTHING;
  const front = paretoFront(usable);
  const height = 240;
  const pad = 32;
  const span = (values: number[]) => {
    const lo = Math.min(...values);
    const hi = Math.max(...values);
    return hi > lo ? [lo, hi] : [lo - 1, hi + 1];
  };
  const [x0, x1] = span(usable.map((p) => p.cost));
  const [y0, y1] = span(usable.map((p) => p.gain));
  const x = (v: number) => pad + ((v - x0) / (x1 - x0)) * (WIDTH - 2 * pad);
  const y = (v: number) => height - pad - ((v - y0) / (y1 - y0)) * (height - 2 * pad);
  const table = (
    <table className="tq-table" aria-label={`${label} (table)`}>
      <thead>
        <tr>
          <th>Item</th>
          <th className="tq-num">{costName}</th>
          <th className="tq-num">{gainName}</th>
          <th>On the front</th>
        </tr>
      </thead>
      <tbody>
        {usable.map((p, i) => (
          <tr key={`${p.label}-${i}`}>
            <td>{p.label}</td>
            <td className="tq-num">{fmt(p.cost)}</td>
            <td className="tq-num">{fmt(p.gain)}</td>
            <td>{front.includes(p) ? 'yes' : 'no'}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
  return (
    <ChartFrame label={label} table={table}>
      <svg className="tq-chart__svg" role="img" aria-label={label} viewBox={`0 0 ${WIDTH} ${height}`}>
        <line className="tq-chart__axis" x1={pad} y1={height - pad} x2={WIDTH - pad} y2={height - pad} />
        <line className="tq-chart__axis" x1={pad} y1={pad} x2={pad} y2={height - pad} />
        <polyline className="tq-chart__line" fill="none" points={front.map((p) => `${x(p.cost).toFixed(1)},${y(p.gain).toFixed(1)}`).join(' ')} />
        {usable.map((p, i) => (
          <circle
            key={`${p.label}-${i}`}
            className={front.includes(p) ? 'tq-chart__dot' : 'tq-chart__dot tq-chart__dot--behind'}
            cx={x(p.cost)}
            cy={y(p.gain)}
            r={front.includes(p) ? 4 : 3}
          >
            <title>{`${p.label}: ${costName} ${fmt(p.cost)}, ${gainName} ${fmt(p.gain)}`}</title>
          </circle>
        ))}
        <text className="tq-chart__label" x={WIDTH - pad} y={height - 8} textAnchor="end">
          {costName} →
        </text>
        <text className="tq-chart__label" x={4} y={pad - 10}>
          ↑ {gainName}
        </text>
      </svg>
    </ChartFrame>
  );
}
