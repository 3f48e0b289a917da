// Small SVG charts. Each draws its picture for the eye and carries the same figures as a table
// for screen readers; sizes and opacities are SVG attributes, so no inline style is needed.
import type { ReactNode } from 'react';
import './charts.css';

const clamp01 = (value: number) => (Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : 0);

/** A caption-less table that only screen readers see. */
function ReaderTable({ label, head, rows }: { label: string; head: string[]; rows: ReactNode[][] }) {
  return (
    <table className="tq-sr-only" aria-label={label}>
      <thead>
        <tr>
          {head.map((cell) => (
            <th key={cell}>{cell}</th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((row, i) => (
          <tr key={i}>
            {row.map((cell, k) => (
              <td key={k}>{cell}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export interface BarDatum {
  label: string;
  value: number;
  /** Shown beside the bar and in the table; defaults to the value with three decimals. */
  text?: string;
  /** 0–3: which of the chart colours fills the bar. */
  tone?: 0 | 1 | 2 | 3;
}

/** Horizontal bars on one scale from 0 to `max`, with an optional marked limit (a cap). */
export function BarChart({
  label,
  bars,
  max = 1,
  limit,
}: {
  label: string;
  bars: BarDatum[];
  max?: number;
  limit?: { value: number; text: string };
}) {
  const width = 360;
  const labelWidth = 120;
  const barWidth = width - labelWidth - 60;
  const rowHeight = 20;
  const scale = max > 0 ? max : 1;
  const x = (value: number) => labelWidth + clamp01(value / scale) * barWidth;
  const height = bars.length * rowHeight + (limit ? 14 : 0);
  return (
    <figure className="tq-chart">
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {bars.map((bar, i) => (
          <g key={`${bar.label}-${i}`} transform={`translate(0 ${i * rowHeight})`}>
            <text x={0} y={13}>
              {bar.label.length > 18 ? `${bar.label.slice(0, 17)}…` : bar.label}
            </text>
            <rect className="tq-chart__track" x={labelWidth} y={4} width={barWidth} height={12} rx={3} />
            <rect
              className={`tq-chart__fill${bar.tone ? ` tq-chart__fill--${bar.tone}` : ''}`}
              x={labelWidth}
              y={4}
              width={x(bar.value) - labelWidth}
              height={12}
              rx={3}
            />
            <text x={labelWidth + barWidth + 6} y={13}>
              {bar.text ?? bar.value.toFixed(3)}
            </text>
          </g>
        ))}
        {limit ? (
          <g>
            <line className="tq-chart__cap" x1={x(limit.value)} x2={x(limit.value)} y1={0} y2={bars.length * rowHeight} />
            <text x={x(limit.value)} y={height - 2} textAnchor="middle">
              {limit.text}
            </text>
          </g>
        ) : null}
      </svg>
      <ReaderTable
        label={label}
        head={['Item', 'Value']}
        rows={[...bars.map((bar) => [bar.label, bar.text ?? bar.value.toFixed(3)]), ...(limit ? [['Limit', limit.text]] : [])]}
      />
    </figure>
  );
}

/** Up to 12 vertical bars of heights from 0 to 1: the shape of one column's values. */
export function ProfileBars({ label, values }: { label: string; values: number[] }) {
  const bars = values.slice(0, 12);
  const width = 120;
  const height = 36;
  const step = width / Math.max(bars.length, 1);
  return (
    <figure className="tq-chart">
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {bars.map((value, i) => {
          const h = Math.max(clamp01(value) * height, 1);
          return <rect key={i} className="tq-chart__fill" x={i * step + 1} y={height - h} width={step - 2} height={h} />;
        })}
      </svg>
      <ReaderTable label={label} head={['Bar', 'Height']} rows={bars.map((value, i) => [String(i + 1), value.toFixed(3)])} />
    </figure>
  );
}

/** One bar split into parts by size, with a legend (the parts' names and counts). */
export function StackedBar({ label, parts }: { label: string; parts: { label: string; value: number }[] }) {
  const width = 360;
  const total = parts.reduce((sum, part) => sum + Math.max(part.value, 0), 0);
  let at = 0;
  return (
    <figure className="tq-chart">
      <svg width={width} height={16} viewBox={`0 0 ${width} 16`} aria-hidden="true">
        <rect className="tq-chart__track" x={0} y={0} width={width} height={16} rx={4} />
        {parts.map((part, i) => {
          const w = total > 0 ? (Math.max(part.value, 0) / total) * width : 0;
          const rect = <rect key={part.label} className={`tq-chart__fill tq-chart__fill--${i % 4}`} x={at} y={0} width={w} height={16} />;
          at += w;
          return rect;
        })}
      </svg>
      <figcaption className="tq-chart__legend">
        {parts.map((part, i) => (
          <span key={part.label}>
            <span className={`tq-chart__key tq-chart__key--${i % 4}`} aria-hidden="true" />
            {part.label}: {part.value}
          </span>
        ))}
      </figcaption>
      <ReaderTable label={label} head={['Part', 'Count']} rows={parts.map((part) => [part.label, String(part.value)])} />
    </figure>
  );
}

/** A grid of values from 0 to 1 (rows × columns), with chosen cells outlined. */
export function HeatMap({
  label,
  rows,
  columns,
  values,
  outlined,
}: {
  label: string;
  rows: string[];
  columns: string[];
  values: (number | null)[][];
  outlined: (row: number, column: number) => boolean;
}) {
  const cell = 22;
  const left = 48;
  const top = 16;
  const width = left + columns.length * cell + 4;
  const height = top + rows.length * cell + 4;
  return (
    <figure className="tq-chart">
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {columns.map((column, c) => (
          <text key={column} x={left + c * cell + (cell - 2) / 2} y={11} textAnchor="middle">
            {column.length > 3 ? `${column.slice(0, 2)}…` : column}
          </text>
        ))}
        {rows.map((row, r) => (
          <g key={row}>
            <text x={0} y={top + r * cell + 15}>
              {row}
            </text>
            {columns.map((column, c) => {
              const value = values[r]?.[c] ?? null;
              return (
                <g key={column}>
                  <rect
                    className={value === null ? 'tq-chart__cell--empty' : 'tq-chart__fill'}
                    x={left + c * cell}
                    y={top + r * cell}
                    width={cell - 2}
                    height={cell - 2}
                    fillOpacity={value === null ? 1 : 0.15 + 0.85 * clamp01(value)}
                  />
                  {outlined(r, c) ? (
                    <rect className="tq-chart__front" x={left + c * cell} y={top + r * cell} width={cell - 2} height={cell - 2} />
                  ) : null}
                </g>
              );
            })}
          </g>
        ))}
      </svg>
      <ReaderTable
        label={label}
        head={['', ...columns]}
        rows={rows.map((row, r) => [
          row,
          ...columns.map((_, c) => {
            const value = values[r]?.[c] ?? null;
            return `${value === null ? '—' : value.toFixed(3)}${outlined(r, c) ? ' (front)' : ''}`;
          }),
        ])}
      />
    </figure>
  );
}

export interface LineageNode {
  id: number;
  generation: number;
  parents: number[];
  best: boolean;
  dominator: boolean;
  text: string;
}

/** Nodes placed by generation (left to right) with an edge from each parent. */
export function LineageGraph({ label, nodes }: { label: string; nodes: LineageNode[] }) {
  const colWidth = 80;
  const rowHeight = 36;
  const byGeneration = new Map<number, LineageNode[]>();
  for (const node of nodes) byGeneration.set(node.generation, [...(byGeneration.get(node.generation) ?? []), node]);
  const place = new Map<number, { x: number; y: number }>();
  for (const [generation, list] of byGeneration) {
    list.forEach((node, i) => place.set(node.id, { x: 24 + generation * colWidth, y: 20 + i * rowHeight }));
  }
  const generations = Math.max(0, ...nodes.map((node) => node.generation)) + 1;
  const tallest = Math.max(1, ...[...byGeneration.values()].map((list) => list.length));
  const width = generations * colWidth;
  const height = tallest * rowHeight + 8;
  return (
    <figure className="tq-chart">
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {nodes.flatMap((node) =>
          node.parents.map((parent) => {
            const from = place.get(parent);
            const to = place.get(node.id);
            return from && to ? (
              <line key={`${parent}-${node.id}`} className="tq-chart__edge" x1={from.x} y1={from.y} x2={to.x} y2={to.y} />
            ) : null;
          }),
        )}
        {nodes.map((node) => {
          const at = place.get(node.id)!;
          const classes = ['tq-chart__node', node.best ? 'tq-chart__node--best' : '', node.dominator ? 'tq-chart__node--dominator' : '']
            .filter(Boolean)
            .join(' ');
          return (
            <g key={node.id}>
              <circle className={classes} cx={at.x} cy={at.y} r={12} />
              <text className="tq-chart__node-label" x={at.x} y={at.y + 4} textAnchor="middle">
                {node.id}
              </text>
            </g>
          );
        })}
      </svg>
      <ReaderTable
        label={label}
        head={['Candidate', 'Generation', 'Parents', 'Marks', 'Score']}
        rows={nodes.map((node) => [
          String(node.id),
          String(node.generation),
          node.parents.join(', ') || '—',
          [node.best ? 'best' : '', node.dominator ? 'dominator' : ''].filter(Boolean).join(', ') || '—',
          node.text,
        ])}
      />
    </figure>
  );
}

/** A colour chip from three channel values, named for screen readers. */
export function Swatch({ rgb, name }: { rgb: readonly number[]; name: string }) {
  const [r, g, b] = rgb.map((v) => Math.min(Math.max(Math.round(v), 0), 255));
  return (
    <svg width={14} height={14} viewBox="0 0 14 14" role="img" aria-label={`tint ${name}`}>
      <rect x={0} y={0} width={14} height={14} rx={3} fill={`rgb(${r}, ${g}, ${b})`} />
    </svg>
  );
}
