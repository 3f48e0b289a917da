// Small SVG charts. Each draws with attributes and classes only (the page's policy refuses
// inline style), and each carries a table or text form for screen readers; the SVG itself is
// hidden from them so nothing is read twice.
import type { ReactNode } from 'react';
import './benchmarksCharts.css';

/** One cell of a heat map: its text (shown in the table form and the tooltip) and its colour. */
export interface HeatCell {
  text: string;
  /** 0 (low) to 4 (high), or a named tone for categorical measures such as a status. */
  tone: number | 'ok' | 'error' | 'skipped' | 'other' | null;
}

const CELL_W = 84;
const CELL_H = 22;
const LABEL_W = 220;
const HEAD_H = 26;

export function HeatMap({
  caption,
  legend,
  rows,
  columns,
  cell,
}: {
  caption: string;
  /** What the colours mean, for sighted readers. */
  legend?: string;
  rows: string[];
  columns: string[];
  cell: (row: string, column: string) => HeatCell | null;
}) {
  const width = LABEL_W + columns.length * CELL_W;
  const height = HEAD_H + rows.length * CELL_H;
  const grid = rows.map((row) => columns.map((column) => cell(row, column)));
  // Cells of one tone are drawn as one path, so a large grid mounts a handful of elements.
  const shapes = new Map<string, string[]>();
  grid.forEach((line, r) =>
    line.forEach((value, c) => {
      const tone = String(value?.tone ?? 'empty');
      const x = LABEL_W + c * CELL_W + 1;
      const y = HEAD_H + r * CELL_H + 1;
      let parts = shapes.get(tone);
      if (!parts) shapes.set(tone, (parts = []));
      parts.push(`M${x} ${y}h${CELL_W - 2}v${CELL_H - 2}h${2 - CELL_W}z`);
    }),
  );
  return (
    <figure className="tq-chart">
      <svg className="tq-chart__svg" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {columns.map((column, c) => (
          <text key={column} className="tq-chart__label" x={LABEL_W + c * CELL_W + CELL_W / 2} y={HEAD_H - 8} textAnchor="middle">
            {clip(column, 12)}
          </text>
        ))}
        {rows.map((row, r) => (
          <text key={row} className="tq-chart__label" x={LABEL_W - 8} y={HEAD_H + r * CELL_H + CELL_H / 2 + 4} textAnchor="end">
            {clip(row, 32)}
          </text>
        ))}
        {[...shapes].map(([tone, parts]) => (
          <path key={tone} className={`tq-heat tq-heat--${tone}`} d={parts.join('')} />
        ))}
      </svg>
      <table className="tq-sr-only">
        <caption>{caption}</caption>
        <thead>
          <tr>
            <th scope="col">Task</th>
            {columns.map((column) => (
              <th key={column} scope="col">
                {column}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((row, r) => (
            <tr key={row}>
              <th scope="row">{row}</th>
              {columns.map((column, c) => (
                <td key={column}>{grid[r][c]?.text ?? '—'}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <figcaption className="tq-muted tq-small">{legend ? `${caption}: ${legend}` : caption}</figcaption>
    </figure>
  );
}

/**
 * Scales numbers onto the five heat tones, 0 the best and 4 the worst (lower is better unless
 * `higherIsBetter`); equal values all take the middle.
 */
export function heatTone(value: number | null, min: number, max: number, higherIsBetter = false): number | null {
  if (value === null || !Number.isFinite(value)) return null;
  if (max <= min) return 2;
  const share = (value - min) / (max - min);
  const tone = Math.min(4, Math.floor(share * 5));
  return higherIsBetter ? 4 - tone : tone;
}

export interface BarItem {
  label: string;
  value: number | null;
  text: string;
  /** A threshold drawn as a mark across the bar (a gate's minimum). */
  marker?: number | null;
  tone?: 'default' | 'pass' | 'fail';
}

const BAR_H = 18;
const BAR_GAP = 6;
const BAR_W = 320;

/** Horizontal bars against a shared scale; the text form is a list of the items' texts. */
export function BarChart({ caption, items, max }: { caption: string; items: BarItem[]; max?: number }) {
  const scale =
    max ??
    Math.max(
      0,
      ...items.flatMap((item) => [item.value ?? 0, item.marker ?? 0]).filter((v) => Number.isFinite(v)),
    );
  const x = (value: number) => (scale > 0 ? Math.max(0, Math.min(1, value / scale)) * BAR_W : 0);
  const height = items.length * (BAR_H + BAR_GAP);
  return (
    <figure className="tq-chart">
      <svg
        className="tq-chart__svg"
        width={LABEL_W + BAR_W + 8}
        height={height}
        viewBox={`0 0 ${LABEL_W + BAR_W + 8} ${height}`}
        aria-hidden="true"
      >
        {items.map((item, i) => {
          const y = i * (BAR_H + BAR_GAP);
          return (
            <g key={`${item.label}-${i}`}>
              <text className="tq-chart__label" x={LABEL_W - 8} y={y + BAR_H - 5} textAnchor="end">
                {clip(item.label, 32)}
              </text>
              <rect className="tq-chart__track" x={LABEL_W} y={y} width={BAR_W} height={BAR_H} rx={3} />
              {item.value !== null ? (
                <rect className={`tq-chart__bar tq-chart__bar--${item.tone ?? 'default'}`} x={LABEL_W} y={y} width={x(item.value)} height={BAR_H} rx={3} />
              ) : null}
              {item.marker !== undefined && item.marker !== null ? (
                <line className="tq-chart__marker" x1={LABEL_W + x(item.marker)} x2={LABEL_W + x(item.marker)} y1={y - 2} y2={y + BAR_H + 2} />
              ) : null}
            </g>
          );
        })}
      </svg>
      <ul className="tq-sr-only" aria-label={caption}>
        {items.map((item, i) => (
          <li key={`${item.label}-${i}`}>
            {item.label}: {item.text}
          </li>
        ))}
      </ul>
      <figcaption className="tq-muted tq-small">{caption}</figcaption>
    </figure>
  );
}

/** One bar split into parts (a plan's splits); the text form names each part and its share. */
export function StackedBar({ caption, parts }: { caption: string; parts: { label: string; value: number }[] }) {
  const total = parts.reduce((sum, part) => sum + Math.max(0, part.value), 0);
  let offset = 0;
  return (
    <figure className="tq-chart">
      <svg className="tq-chart__svg" width={BAR_W + LABEL_W} height={BAR_H} viewBox={`0 0 ${BAR_W + LABEL_W} ${BAR_H}`} aria-hidden="true">
        {parts.map((part, i) => {
          const width = total > 0 ? (Math.max(0, part.value) / total) * (BAR_W + LABEL_W) : 0;
          const rect = <rect key={part.label} className={`tq-chart__part tq-chart__part--${i % 4}`} x={offset} y={0} width={width} height={BAR_H} />;
          offset += width;
          return rect;
        })}
      </svg>
      <p className="tq-small">
        {parts.map((part, i) => (
          <span key={part.label} className="tq-chart__legend">
            <span className={`tq-chart__swatch tq-chart__part--${i % 4}`} aria-hidden="true" />
            {part.label} {part.value}
            {total > 0 ? ` (${Math.round((part.value / total) * 100)}%)` : ''}
          </span>
        ))}
      </p>
      <figcaption className="tq-sr-only">{caption}</figcaption>
    </figure>
  );
}

const LINE_W = 480;
const LINE_H = 160;
const PAD = 28;

/** A line through (x, y) points in x order; the table form lists every point. */
export function LineChart({
  caption,
  points,
  xLabel,
  yLabel,
}: {
  caption: string;
  points: { x: number; y: number }[];
  xLabel: string;
  yLabel: string;
}) {
  const sorted = [...points].sort((a, b) => a.x - b.x);
  const xs = sorted.map((p) => p.x);
  const ys = sorted.map((p) => p.y);
  const [x0, x1] = [Math.min(...xs), Math.max(...xs)];
  const [y0, y1] = [Math.min(...ys), Math.max(...ys)];
  const px = (x: number) => PAD + (x1 > x0 ? (x - x0) / (x1 - x0) : 0.5) * (LINE_W - 2 * PAD);
  const py = (y: number) => LINE_H - PAD - (y1 > y0 ? (y - y0) / (y1 - y0) : 0.5) * (LINE_H - 2 * PAD);
  const path = sorted.map((p, i) => `${i === 0 ? 'M' : 'L'}${px(p.x).toFixed(1)},${py(p.y).toFixed(1)}`).join(' ');
  return (
    <figure className="tq-chart">
      {sorted.length > 0 ? (
        <svg className="tq-chart__svg" width={LINE_W} height={LINE_H} viewBox={`0 0 ${LINE_W} ${LINE_H}`} aria-hidden="true">
          <line className="tq-chart__axis" x1={PAD} x2={LINE_W - PAD} y1={LINE_H - PAD} y2={LINE_H - PAD} />
          <line className="tq-chart__axis" x1={PAD} x2={PAD} y1={PAD} y2={LINE_H - PAD} />
          <text className="tq-chart__label" x={LINE_W / 2} y={LINE_H - 6} textAnchor="middle">
            {xLabel}
          </text>
          <text className="tq-chart__label" x={PAD} y={PAD - 10}>
            {`${yLabel} ${formatShort(y1)}…${formatShort(y0)}`}
          </text>
          <path className="tq-chart__line" d={path} />
          {sorted.map((p) => (
            <circle key={`${p.x}-${p.y}`} className="tq-chart__dot" cx={px(p.x)} cy={py(p.y)} r={2.5} />
          ))}
        </svg>
      ) : null}
      <table className="tq-sr-only">
        <caption>{caption}</caption>
        <thead>
          <tr>
            <th scope="col">{xLabel}</th>
            <th scope="col">{yLabel}</th>
          </tr>
        </thead>
        <tbody>
          {sorted.map((p) => (
            <tr key={`${p.x}-${p.y}`}>
              <td>{p.x}</td>
              <td>{p.y}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <figcaption className="tq-muted tq-small">{caption}</figcaption>
    </figure>
  );
}

/** Profile bars of one field (heights 0 to 1), as a tiny column chart with a text form. */
export function Sparkbars({ label, bars, children }: { label: string; bars: number[]; children?: ReactNode }) {
  const w = 10;
  const h = 28;
  return (
    <figure className="tq-chart tq-chart--inline">
      <svg className="tq-chart__svg" width={bars.length * (w + 2)} height={h} aria-hidden="true">
        {bars.map((bar, i) => {
          const height = Math.max(1, Math.min(1, Math.max(0, bar)) * h);
          return <rect key={i} className="tq-chart__bar tq-chart__bar--default" x={i * (w + 2)} y={h - height} width={w} height={height} />;
        })}
      </svg>
      <figcaption className="tq-small">
        {label} {children}
        <span className="tq-sr-only"> bars {bars.map((bar) => bar.toFixed(2)).join(', ')}</span>
      </figcaption>
    </figure>
  );
}

function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

function formatShort(value: number): string {
  return Number.isFinite(value) ? String(Math.round(value * 1000) / 1000) : '—';
}
