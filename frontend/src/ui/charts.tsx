// Small SVG charts. Each draws with attributes and classes only (the page's policy refuses
// inline style) and carries its figures as a table for screen readers (which a chart may also
// offer on screen); the SVG itself is hidden from them so nothing is read twice.
import { useState, type ReactNode } from 'react';
import './charts.css';

const clamp01 = (value: number) => (Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : 0);

function clip(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

/**
 * Labels cut to `max` characters that still tell the series apart: where two cut labels would
 * read the same, each keeps its start and its end around the ellipsis ("fusion-…-a", "fusion-…-b"),
 * taking more of the end until they differ.
 */
export function distinctLabels(labels: string[], max: number): string[] {
  const cut = labels.map((label) => clip(label, max));
  const clashes = (list: string[], i: number) => list.some((other, k) => k !== i && other === list[i] && labels[k] !== labels[i]);
  return cut.map((text, i) => {
    const label = labels[i];
    if (!clashes(cut, i)) return text;
    const others = labels.filter((other, k) => k !== i && cut[k] === text && other !== label);
    // The shortest end that no clashing label shares, and a start to fill the rest.
    let tail = 1;
    while (tail < label.length && others.some((other) => other.endsWith(label.slice(-tail)))) tail++;
    const head = Math.max(1, max - 1 - tail);
    return label.length <= head + tail ? label : `${label.slice(0, head)}…${label.slice(-tail)}`;
  });
}

/**
 * Column labels for a heat map: whole when they fit; otherwise the start the columns share (a run
 * id's "fusion-1797352922771-") is left to the caption and each label keeps what tells it apart,
 * cut from its start if need be ("…local-main"), never in its middle; an id that ends in a time
 * stamp keeps its start instead ("custom-reviews-…"). Labels that would still read
 * alike fall back to `distinctLabels`. Returns the labels and the shared start ('' when none).
 */
export function columnLabels(labels: string[], max: number): { labels: string[]; shared: string } {
  if (labels.every((label) => label.length <= max)) return { labels, shared: '' };
  let shared = '';
  if (labels.length > 1) {
    shared = labels.reduce((common, label) => {
      let n = 0;
      while (n < common.length && n < label.length && common[n] === label[n]) n++;
      return common.slice(0, n);
    });
    // Only a whole part of the ids is shared: up to its last separator.
    shared = shared.slice(0, Math.max(...['-', '_', '.', ':', '/', ' '].map((sep) => shared.lastIndexOf(sep))) + 1);
    if (labels.some((label) => label.length <= shared.length)) shared = '';
  }
  const fitted = labels.map((label) => {
    const rest = shared ? `…${label.slice(shared.length)}` : label;
    if (rest.length <= max) return rest;
    // An id that ends in a time stamp ("custom-<evaluation>-1797352999999") is named at its
    // start: the stamp goes, and the name keeps its start.
    const named = /^(.*?[-_.:])\d{10,}$/.exec(rest);
    if (named) return `${named[1].slice(0, max - 1)}…`;
    return `…${rest.slice(-(max - 1))}`;
  });
  if (new Set(fitted).size === new Set(labels).size) return { labels: fitted, shared };
  return { labels: distinctLabels(labels, max), shared: '' };
}

function formatShort(value: number): string {
  return Number.isFinite(value) ? String(Math.round(value * 1000) / 1000) : '—';
}

/**
 * The figures of a chart as a table, for screen readers only unless `shown`; the first cell of
 * each row heads that row.
 */
function ReaderTable({ caption, head, rows, shown = false }: { caption: string; head: string[]; rows: ReactNode[][]; shown?: boolean }) {
  const table = (
    <table className={shown ? 'tq-table' : undefined}>
      {/* On screen the figure's own caption already names it. */}
      <caption className={shown ? 'tq-sr-only' : undefined}>{caption}</caption>
      <thead>
        <tr>
          {head.map((cell, i) => (
            <th key={i} scope="col">
              {cell}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map(([first, ...rest], i) => (
          <tr key={i}>
            <th scope="row">{first}</th>
            {rest.map((cell, k) => (
              <td key={k}>{cell}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
  // A table is never narrower than its cells, so the hiding box is a block around it: only a
  // block clips, and a wide hidden table would otherwise widen the page.
  return shown ? table : <div className="tq-sr-only">{table}</div>;
}

/**
 * An offered switch between a chart and its table on screen, for figures read better as
 * text or copied out; returns whether the table is shown, and the switch (null when not offered).
 */
function useTableSwitch(offered: boolean): [boolean, ReactNode] {
  const [asTable, setAsTable] = useState(false);
  if (!offered) return [false, null];
  const toggle = (
    <button type="button" className="tq-link" onClick={() => setAsTable(!asTable)}>
      {asTable ? 'Show as chart' : 'Show as table'}
    </button>
  );
  return [asTable, toggle];
}

/** A tone of a heat cell: 0 (best) to 4 (worst), a status, or `shade-N` (0 faint to 4 full). */
export type HeatTone = number | 'ok' | 'error' | 'skipped' | 'other' | `shade-${0 | 1 | 2 | 3 | 4}`;

/** One cell of a heat map: its text (shown in the table form) and its colour. */
export interface HeatCell {
  text: string;
  tone: HeatTone | null;
  /** Drawn with an outline (a cell on a front). */
  outlined?: boolean;
}

const HEAT_LAYOUTS = {
  wide: { cellW: 84, cellH: 22, labelW: 220, headH: 26, columnClip: 12, rowClip: 32 },
  compact: { cellW: 22, cellH: 22, labelW: 48, headH: 16, columnClip: 3, rowClip: 8 },
};

/** Column labels longer than their cell are drawn slanted, up to this many characters. */
const SLANT_CLIP = 32;
const SLANT = Math.SQRT1_2; // sin and cos of the 45° slant

/**
 * A grid of cells (rows × columns). Cells of one tone are drawn as one path, so a large grid
 * mounts a handful of elements.
 */
export function HeatMap({
  caption,
  legend,
  rowHeading = '',
  rows,
  columns,
  cell,
  compact = false,
}: {
  caption: string;
  /** What the colours mean, for sighted readers. */
  legend?: string;
  /** The heading of the row labels in the table form. */
  rowHeading?: string;
  rows: string[];
  columns: string[];
  cell: (row: string, column: string, rowIndex: number, columnIndex: number) => HeatCell | null;
  compact?: boolean;
}) {
  const layout = HEAT_LAYOUTS[compact ? 'compact' : 'wide'];
  const { cellW, cellH, labelW, columnClip, rowClip } = layout;
  // Labels that do not fit over their cell are slanted rather than cut to a few letters; the
  // head grows to hold them and the figure widens by the slant's reach past the last column.
  const slanted = columns.some((column) => column.length > columnClip);
  const { labels: shownColumns, shared } = slanted
    ? columnLabels(columns, SLANT_CLIP)
    : { labels: distinctLabels(columns, columnClip), shared: '' };
  const longest = Math.max(0, ...shownColumns.map((label) => label.length));
  const reach = slanted ? Math.ceil(textWidth(longest) * SLANT) : 0;
  const headH = slanted ? Math.max(layout.headH, reach + 8) : layout.headH;
  const width = labelW + columns.length * cellW + (slanted ? Math.max(0, reach - cellW / 2) : 0);
  const height = headH + rows.length * cellH;
  const grid = rows.map((row, r) => columns.map((column, c) => cell(row, column, r, c)));
  const rowLabels = distinctLabels(rows, rowClip);
  const shapes = new Map<string, string[]>();
  const outlines: string[] = [];
  grid.forEach((line, r) =>
    line.forEach((value, c) => {
      const tone = `tq-heat--${value?.tone ?? 'empty'}`;
      const box = `M${labelW + c * cellW + 1} ${headH + r * cellH + 1}h${cellW - 2}v${cellH - 2}h${2 - cellW}z`;
      let parts = shapes.get(tone);
      if (!parts) shapes.set(tone, (parts = []));
      parts.push(box);
      if (value?.outlined) outlines.push(box);
    }),
  );
  return (
    <figure className="tq-chart">
      <svg className="tq-chart__svg" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {columns.map((column, c) => {
          const x = labelW + c * cellW + cellW / 2;
          return slanted ? (
            <text key={column} className="tq-chart__label" x={x} y={headH - 6} textAnchor="start" transform={`rotate(-45 ${x} ${headH - 6})`}>
              {shownColumns[c]}
              <title>{column}</title>
            </text>
          ) : (
            <text key={column} className="tq-chart__label" x={x} y={headH - 6} textAnchor="middle">
              {shownColumns[c]}
              <title>{column}</title>
            </text>
          );
        })}
        {rows.map((row, r) => (
          <text key={row} className="tq-chart__label" x={labelW - 8} y={headH + r * cellH + cellH / 2 + 4} textAnchor="end">
            {rowLabels[r]}
            <title>{row}</title>
          </text>
        ))}
        {[...shapes].map(([tone, parts]) => (
          <path key={tone} className={`tq-heat ${tone}`} d={parts.join('')} />
        ))}
        {outlines.length > 0 ? <path className="tq-heat__outline" d={outlines.join('')} /> : null}
      </svg>
      <ReaderTable
        caption={caption}
        head={[rowHeading, ...columns]}
        rows={rows.map((row, r) => [row, ...columns.map((_, c) => grid[r][c]?.text ?? '—')])}
      />
      <figcaption className="tq-muted tq-small">
        {legend ? `${caption}: ${legend}` : caption}
        {shared ? ` · every column begins with ${shared}` : ''}
      </figcaption>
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

/** A value from 0 to 1 as one of five shades of one colour, fuller for higher. */
export function heatShade(value: number | null): HeatTone | null {
  if (value === null || !Number.isFinite(value)) return null;
  return `shade-${Math.round(clamp01(value) * 4) as 0 | 1 | 2 | 3 | 4}`;
}

export interface BarItem {
  label: string;
  value: number | null;
  /** Shown beside the bar and in the table; defaults to the value with three decimals. */
  text?: string;
  /** A threshold drawn as a mark across this bar (a gate's minimum). */
  marker?: number | null;
  tone?: 'default' | 'pass' | 'fail' | 'muted';
}

// Room for a route, a mode and a short model name whole; longer labels keep their whole text as a title.
const LABEL_CLIP = 44;
const BAR_W = 260;
const BAR_H = 18;
const BAR_GAP = 6;

const barText = (item: BarItem) => item.text ?? (item.value === null ? '—' : item.value.toFixed(3));

/**
 * A generous width for text of the chart label font (11 px, whose widest letters take about
 * 7.5 px), so labels and values are never cut, short ones included.
 */
const textWidth = (chars: number) => Math.ceil(chars * 7.5) + 16;

/**
 * Horizontal bars on one scale from 0 to `max` (by default the largest value, marker or limit),
 * with an optional limit drawn across them all (a cap).
 */
export function BarChart({
  caption,
  items,
  max,
  limit,
  unit = 'Value',
  tableSwitch = false,
}: {
  caption: string;
  items: BarItem[];
  max?: number;
  limit?: { value: number; text: string };
  /** What the values count, heading their column in the table form. */
  unit?: string;
  /** Offers a switch that shows the table form in place of the bars. */
  tableSwitch?: boolean;
}) {
  const [asTable, toggle] = useTableSwitch(tableSwitch);
  const barLabels = distinctLabels(
    items.map((item) => item.label),
    LABEL_CLIP,
  );
  const scale =
    max ??
    Math.max(0, ...items.flatMap((item) => [item.value ?? 0, item.marker ?? 0]), limit?.value ?? 0);
  const labelW = textWidth(Math.min(LABEL_CLIP, Math.max(0, ...items.map((item) => item.label.length))));
  const textW = textWidth(Math.max(0, ...items.map((item) => barText(item).length)));
  const x = (value: number) => labelW + (scale > 0 ? clamp01(value / scale) : 0) * BAR_W;
  const rows = items.length * (BAR_H + BAR_GAP);
  const height = rows + (limit ? 14 : 0);
  const width = labelW + BAR_W + textW;
  return (
    <figure className="tq-chart">
      {asTable ? null : (
        <svg className="tq-chart__svg" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
          {items.map((item, i) => {
            const y = i * (BAR_H + BAR_GAP);
            return (
              <g key={`${item.label}-${i}`}>
                <text className="tq-chart__label" x={labelW - 8} y={y + BAR_H - 5} textAnchor="end">
                  {barLabels[i]}
                  {barLabels[i] !== item.label ? <title>{item.label}</title> : null}
                </text>
                <rect className="tq-chart__track" x={labelW} y={y} width={BAR_W} height={BAR_H} rx={3} />
                {item.value !== null ? (
                  <rect
                    className={`tq-chart__bar tq-chart__bar--${item.tone ?? 'default'}`}
                    x={labelW}
                    y={y}
                    width={x(item.value) - labelW}
                    height={BAR_H}
                    rx={3}
                  >
                    <title>{`${item.label}: ${barText(item)}`}</title>
                  </rect>
                ) : null}
                {item.marker !== undefined && item.marker !== null ? (
                  <line className="tq-chart__marker" x1={x(item.marker)} x2={x(item.marker)} y1={y - 2} y2={y + BAR_H + 2} />
                ) : null}
                <text className="tq-chart__label" x={labelW + BAR_W + 6} y={y + BAR_H - 5}>
                  {barText(item)}
                </text>
              </g>
            );
          })}
          {limit ? (
            <g>
              <line className="tq-chart__limit" x1={x(limit.value)} x2={x(limit.value)} y1={0} y2={rows} />
              <text className="tq-chart__label" x={x(limit.value)} y={height - 2} textAnchor="middle">
                {limit.text}
              </text>
            </g>
          ) : null}
        </svg>
      )}
      <ReaderTable
        caption={caption}
        head={['Item', unit]}
        rows={[...items.map((item) => [item.label, barText(item)]), ...(limit ? [['Limit', limit.text]] : [])]}
        shown={asTable}
      />
      <figcaption className="tq-muted tq-small">
        {caption}
        {toggle ? <> {toggle}</> : null}
      </figcaption>
    </figure>
  );
}

const STACK_W = 540;
const STACK_H = 16;

/** One bar split into parts by size, with a legend naming each part, its count and share. */
export function StackedBar({ caption, parts }: { caption: string; parts: { label: string; value: number }[] }) {
  const total = parts.reduce((sum, part) => sum + Math.max(0, part.value), 0);
  let offset = 0;
  return (
    <figure className="tq-chart">
      <svg className="tq-chart__svg" width={STACK_W} height={STACK_H} viewBox={`0 0 ${STACK_W} ${STACK_H}`} aria-hidden="true">
        <rect className="tq-chart__track" x={0} y={0} width={STACK_W} height={STACK_H} rx={4} />
        {parts.map((part, i) => {
          const width = total > 0 ? (Math.max(0, part.value) / total) * STACK_W : 0;
          const rect = <rect key={part.label} className={`tq-chart__part--${i % 4}`} x={offset} y={0} width={width} height={STACK_H} />;
          offset += width;
          return rect;
        })}
      </svg>
      <p className="tq-chart__legend">
        {parts.map((part, i) => (
          <span key={part.label}>
            <span className={`tq-chart__swatch tq-chart__part--${i % 4}`} />
            {part.label} {part.value}
            {total > 0 ? ` (${Math.round((part.value / total) * 100)}%)` : ''}
          </span>
        ))}
      </p>
      <ReaderTable caption={caption} head={['Part', 'Count']} rows={parts.map((part) => [part.label, String(part.value)])} />
    </figure>
  );
}

const LINE_W = 480;
const LINE_H = 160;
const PAD = 28;

/** A point of a line; a `label` names it in place of its x (a day, for points in day order). */
export interface LinePoint {
  x: number;
  y: number;
  label?: string;
}

/** A line through (x, y) points in x order; the table form lists every point. */
export function LineChart({
  caption,
  points,
  xLabel,
  yLabel,
  tableSwitch = false,
}: {
  caption: string;
  points: LinePoint[];
  xLabel: string;
  yLabel: string;
  /** Offers a switch that shows the table form in place of the line. */
  tableSwitch?: boolean;
}) {
  const [asTable, toggle] = useTableSwitch(tableSwitch);
  const sorted = [...points].sort((a, b) => a.x - b.x);
  const xs = sorted.map((p) => p.x);
  const ys = sorted.map((p) => p.y);
  const [x0, x1] = [Math.min(...xs), Math.max(...xs)];
  const [y0, y1] = [Math.min(...ys), Math.max(...ys)];
  const px = (x: number) => PAD + (x1 > x0 ? (x - x0) / (x1 - x0) : 0.5) * (LINE_W - 2 * PAD);
  const py = (y: number) => LINE_H - PAD - (y1 > y0 ? (y - y0) / (y1 - y0) : 0.5) * (LINE_H - 2 * PAD);
  const path = sorted.map((p, i) => `${i === 0 ? 'M' : 'L'}${px(p.x).toFixed(1)},${py(p.y).toFixed(1)}`).join(' ');
  const name = (p: LinePoint) => p.label ?? String(p.x);
  const first = sorted[0];
  const last = sorted[sorted.length - 1];
  return (
    <figure className="tq-chart">
      {sorted.length > 0 && !asTable ? (
        <svg className="tq-chart__svg" width={LINE_W} height={LINE_H} viewBox={`0 0 ${LINE_W} ${LINE_H}`} aria-hidden="true">
          <line className="tq-chart__axis" x1={PAD} x2={LINE_W - PAD} y1={LINE_H - PAD} y2={LINE_H - PAD} />
          <line className="tq-chart__axis" x1={PAD} x2={PAD} y1={PAD} y2={LINE_H - PAD} />
          <text className="tq-chart__label" x={LINE_W / 2} y={LINE_H - 6} textAnchor="middle">
            {xLabel}
          </text>
          <text className="tq-chart__label" x={PAD} y={PAD - 10}>
            {`${yLabel} ${formatShort(y1)}…${formatShort(y0)}`}
          </text>
          {first.label !== undefined ? (
            <>
              <text className="tq-chart__label" x={PAD} y={LINE_H - 14}>
                {first.label}
              </text>
              <text className="tq-chart__label" x={LINE_W - PAD} y={LINE_H - 14} textAnchor="end">
                {last.label}
              </text>
            </>
          ) : null}
          <path className="tq-chart__line" d={path} />
          {sorted.map((p) => (
            <circle key={`${p.x}-${p.y}`} className="tq-chart__dot" cx={px(p.x)} cy={py(p.y)} r={2.5}>
              <title>{`${name(p)}: ${formatShort(p.y)}`}</title>
            </circle>
          ))}
        </svg>
      ) : null}
      <ReaderTable caption={caption} head={[xLabel, yLabel]} rows={sorted.map((p) => [name(p), p.y])} shown={asTable} />
      <figcaption className="tq-muted tq-small">
        {caption}
        {toggle ? <> {toggle}</> : null}
      </figcaption>
    </figure>
  );
}

/** Profile bars of one field (heights 0 to 1), as a tiny inline column chart with a text form. */
export function Sparkbars({ label, bars, children }: { label: string; bars: number[]; children?: ReactNode }) {
  const w = 10;
  const h = 28;
  return (
    <figure className="tq-chart tq-chart--inline">
      <svg className="tq-chart__svg" width={bars.length * (w + 2)} height={h} aria-hidden="true">
        {bars.map((bar, i) => {
          const height = Math.max(1, clamp01(bar) * h);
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

/** Up to 12 vertical bars of heights from 0 to 1: the shape of one column's values. */
export function ProfileBars({ caption, values, labels }: { caption: string; values: number[]; labels?: string[] }) {
  const bars = values.slice(0, 12);
  const width = 120;
  const height = 36;
  const step = width / Math.max(bars.length, 1);
  return (
    <figure className="tq-chart">
      <svg className="tq-chart__svg" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
        {bars.map((value, i) => {
          const h = Math.max(clamp01(value) * height, 1);
          return <rect key={i} className="tq-chart__bar tq-chart__bar--default" x={i * step + 1} y={height - h} width={step - 2} height={h} />;
        })}
      </svg>
      <ReaderTable
        caption={caption}
        head={['Bar', 'Height']}
        rows={bars.map((value, i) => [labels?.[i] ?? String(i + 1), value.toFixed(3)])}
      />
      {labels && labels.length ? <figcaption className="tq-muted tq-small">{labels.slice(0, bars.length).join(' · ')}</figcaption> : null}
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
export function LineageGraph({ caption, nodes }: { caption: string; nodes: LineageNode[] }) {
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
      <svg className="tq-chart__svg" width={width} height={height} viewBox={`0 0 ${width} ${height}`} aria-hidden="true">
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
        caption={caption}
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

/** The key of `heatShade`: its five shades from 0 to 1, drawn as the cells are. */
export function ShadeLegend({ what }: { what: string }) {
  const steps = [0, 1, 2, 3, 4] as const;
  return (
    <figure className="tq-chart tq-chart--legend">
      <svg className="tq-chart__svg" width={5 * 30 + 80} height={22} viewBox={`0 0 ${5 * 30 + 80} 22`} aria-hidden="true">
        <text className="tq-chart__label" x={34} y={15} textAnchor="end">
          0
        </text>
        {steps.map((step) => (
          <path key={step} className={`tq-heat tq-heat--shade-${step}`} d={`M${40 + step * 30} 3h28v16h-28z`} />
        ))}
        <text className="tq-chart__label" x={40 + 5 * 30 + 4} y={15}>
          1
        </text>
      </svg>
      <figcaption className="tq-muted tq-small">{what}</figcaption>
    </figure>
  );
}
