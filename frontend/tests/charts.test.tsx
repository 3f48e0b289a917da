import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { BarChart, columnLabels, heatShade, HeatMap, LineChart, StackedBar, type HeatCell } from '../src/ui/charts';

const rowsOf = (name: string) =>
  within(screen.getByRole('table', { name }))
    .getAllByRole('row')
    .map((r) => [...r.children].map((cell) => cell.textContent));

const boxes = (path: Element | null | undefined) => (path?.getAttribute('d') ?? '').split('M').length - 1;

describe('heat map', () => {
  const cells: Record<string, HeatCell | null> = {
    'a/x': { text: 'fast', tone: 0 },
    'a/y': { text: 'fast too', tone: 0, outlined: true },
    'a/z': { text: 'ok', tone: 'ok' },
    'b/x': null,
    'b/y': { text: 'also fast', tone: 0 },
    'b/z': { text: 'slow', tone: 4, outlined: true },
  };

  it('draws one path per tone, one for the outlines, and the same cells as a table', () => {
    const { container } = render(
      <HeatMap caption="Grid" rowHeading="Task" rows={['a', 'b']} columns={['x', 'y', 'z']} cell={(row, column) => cells[`${row}/${column}`]} />,
    );
    const svg = container.querySelector('svg')!;
    const count = (cls: string) => boxes(svg.querySelector(`path.${cls}`));
    expect(svg.querySelectorAll('path')).toHaveLength(5);
    expect([count('tq-heat--0'), count('tq-heat--ok'), count('tq-heat--4'), count('tq-heat--empty'), count('tq-heat__outline')]).toEqual([
      3, 1, 1, 1, 2,
    ]);
    expect(rowsOf('Grid')).toEqual([
      ['Task', 'x', 'y', 'z'],
      ['a', 'fast', 'fast too', 'ok'],
      ['b', '—', 'also fast', 'slow'],
    ]);
    expect(within(screen.getByRole('table', { name: 'Grid' })).getAllByRole('rowheader').map((th) => th.textContent)).toEqual(['a', 'b']);
  });

  it.each([
    [null, null],
    [Number.NaN, null],
    [0, 'shade-0'],
    [0.5, 'shade-2'],
    [0.9, 'shade-4'],
    [7, 'shade-4'],
    [-1, 'shade-0'],
  ])('shades %s as %s', (value, want) => {
    expect(heatShade(value)).toBe(want);
  });
});

describe('bar chart', () => {
  const share = (bar: Element) => Number(bar.getAttribute('width')) / Number(bar.parentElement!.querySelector('.tq-chart__track')!.getAttribute('width'));

  it('scales to the largest value, marker or limit unless told a maximum', () => {
    const items = [
      { label: 'a', value: 1, marker: 4 },
      { label: 'b', value: 2 },
    ];
    const { container, rerender } = render(<BarChart caption="Bars" items={items} />);
    expect([...container.querySelectorAll('.tq-chart__bar')].map(share)).toEqual([0.25, 0.5]);
    rerender(<BarChart caption="Bars" items={items} limit={{ value: 8, text: 'cap 8' }} />);
    expect([...container.querySelectorAll('.tq-chart__bar')].map(share)).toEqual([0.125, 0.25]);
    rerender(<BarChart caption="Bars" items={items} max={1} />);
    expect([...container.querySelectorAll('.tq-chart__bar')].map(share)).toEqual([1, 1]);
  });

  it('leaves out the bar of a missing value but keeps its row, and lists the limit', () => {
    const { container } = render(
      <BarChart
        caption="Gates"
        items={[
          { label: 'seen', value: 0.25, tone: 'pass' },
          { label: 'unseen', value: null, marker: 0.5 },
        ]}
        limit={{ value: 1, text: 'cap 1' }}
      />,
    );
    expect(container.querySelectorAll('.tq-chart__bar')).toHaveLength(1);
    expect(container.querySelector('.tq-chart__bar--pass')).not.toBeNull();
    expect(container.querySelectorAll('.tq-chart__marker')).toHaveLength(1);
    expect(rowsOf('Gates')).toEqual([
      ['Item', 'Value'],
      ['seen', '0.250'],
      ['unseen', '—'],
      ['Limit', 'cap 1'],
    ]);
  });
});

describe('stacked bar', () => {
  it('sizes the parts by share, treating a negative part as empty', () => {
    const { container } = render(
      <StackedBar
        caption="Splits"
        parts={[
          { label: 'train', value: 60 },
          { label: 'dev', value: 20 },
          { label: 'test', value: 20 },
          { label: 'broken', value: -5 },
        ]}
      />,
    );
    const widths = [...container.querySelectorAll('svg rect[class^="tq-chart__part"]')].map((r) => Number(r.getAttribute('width')));
    const whole = Number(container.querySelector('.tq-chart__track')!.getAttribute('width'));
    expect(widths.map((w) => w / whole)).toEqual([0.6, 0.2, 0.2, 0]);
    expect(screen.getByText('train 60 (60%)')).toBeTruthy();
    expect(rowsOf('Splits')[1]).toEqual(['train', '60']);
  });
});

describe('table switch', () => {
  const days = [
    { label: '2026-01-02', value: 7 },
    { label: '2026-01-01', value: 3 },
  ];

  it.each([
    [
      'bars',
      <BarChart key="b" caption="Sessions" items={days.map((d) => ({ ...d, text: String(d.value) }))} unit="sessions" tableSwitch />,
      [['Item', 'sessions'], ['2026-01-02', '7'], ['2026-01-01', '3']],
    ],
    [
      'a line of labelled points, kept in x order',
      <LineChart key="l" caption="Sessions" points={days.map((d, i) => ({ x: 1 - i, y: d.value, label: d.label }))} xLabel="day" yLabel="sessions" tableSwitch />,
      [['day', 'sessions'], ['2026-01-01', '3'], ['2026-01-02', '7']],
    ],
  ])('shows the figures of %s on screen in place of the drawing, and back', (_, chart, want) => {
    const { container } = render(chart);
    // Hidden from sight inside a clipping block, so a wide table never widens the page.
    const hidden = () => screen.getByRole('table', { name: 'Sessions' }).parentElement!.className;
    expect(hidden()).toBe('tq-sr-only');
    expect([...container.querySelectorAll('svg title')].map((t) => t.textContent).sort()).toEqual(['2026-01-01: 3', '2026-01-02: 7']);
    fireEvent.click(screen.getByText('Show as table'));
    expect(container.querySelector('svg')).toBeNull();
    expect(screen.getByRole('table', { name: 'Sessions' }).className).toBe('tq-table');
    expect(rowsOf('Sessions')).toEqual(want);
    fireEvent.click(screen.getByText('Show as chart'));
    expect(container.querySelector('svg')).not.toBeNull();
    expect(hidden()).toBe('tq-sr-only');
  });

  it('is not offered unless asked for', () => {
    render(<BarChart caption="Plain" items={days} />);
    expect(screen.queryByText('Show as table')).toBeNull();
    expect(rowsOf('Plain')[0]).toEqual(['Item', 'Value']);
  });
});

describe('labels that fit', () => {
  it.each([
    // [columns, compact, slanted, a label drawn whole]
    [['x', 'y'], true, false, 'x'],
    [['val-0001', 'val-0002'], true, true, 'val-0001'],
    [['local-main', 'gateway-glm'], false, false, 'gateway-glm'],
    [['fusion-1797000000-4f2a-local-main', 'fusion-1797000000-9c1d-local-main'], false, true, null],
  ])('heat map columns %j (compact %s): slanted %s, never cut to a few letters', (columns, compact, slanted, whole) => {
    const { container } = render(
      <HeatMap caption="Sub-scores" compact={compact} rows={['#1']} columns={columns} cell={() => ({ text: '1', tone: 'shade-4' })} />,
    );
    const labels = [...container.querySelectorAll('svg text')].slice(0, columns.length);
    expect(labels.some((l) => (l.getAttribute('transform') ?? '').startsWith('rotate(-45'))).toBe(slanted);
    // Every column keeps its whole name as a title, and shown labels still tell columns apart.
    expect(labels.map((l) => l.querySelector('title')?.textContent)).toEqual(columns);
    const shown = labels.map((l) => l.childNodes[0].textContent);
    expect(new Set(shown).size).toBe(columns.length);
    if (whole) expect(shown).toContain(whole);
    for (const text of shown) expect(text!.length).toBeGreaterThanOrEqual(Math.min(8, columns[0].length));
    // The figure is tall and wide enough for the slant.
    const svg = container.querySelector('svg')!;
    if (slanted) expect(Number(svg.getAttribute('height'))).toBeGreaterThan(22 + 40);
  });

  it.each([
    // [run ids, labels shown, start left to the caption]
    [['local-main', 'gateway-glm'], ['local-main', 'gateway-glm'], ''],
    [
      ['fusion-1797352922771-9c1d-local-main', 'fusion-1797352922771-9c1d-local-fast', 'fusion-1797352922771-9c1d-gateway-glm'],
      ['…local-main', '…local-fast', '…gateway-glm'],
      'fusion-1797352922771-9c1d-',
    ],
    // Runs of different matrices share less; what is left still fits and is never cut in its middle.
    [['fusion-1797352922771-9c1d-local-main', 'fusion-1797352999999-9c1d-local-main'], ['…1797352922771-9c1d-local-main', '…1797352999999-9c1d-local-main'], 'fusion-'],
    // A lone long id keeps its end, which is where a candidate is named.
    [['fusion-1797352922771-4f2a-9c1d-local-main-extra'], ['…1797352922771-4f2a-9c1d-local-main-extra'.slice(-31).padStart(32, '…')], ''],
    // A custom evaluation's run is named at its start; its time stamp goes instead of its name.
    [['custom-support-tickets-triage-1797352999999'], ['custom-support-tickets-triage-…'], ''],
    [['custom-a-very-long-evaluation-name-indeed-1797352999999'], ['custom-a-very-long-evaluation-n…'], ''],
    [
      ['fusion-1797352922771-9c1d-gateway-glm-extra-long', 'custom-support-tickets-triage-1797352999999'],
      ['…771-9c1d-gateway-glm-extra-long', 'custom-support-tickets-triage-…'],
      '',
    ],
  ])('heat map column ids %j read as %j', (ids, want, shared) => {
    const got = columnLabels(ids, 32);
    expect(got).toEqual({ labels: want, shared });
    for (const label of got.labels) expect([0, -1, label.length - 1]).toContain(label.indexOf('…'));
    for (const label of got.labels) expect(label.length).toBeLessThanOrEqual(32);
  });

  it('says in its caption what the columns share', () => {
    const columns = ['fusion-1797352922771-9c1d-local-main', 'fusion-1797352922771-9c1d-gateway-glm'];
    const { container } = render(<HeatMap caption="Stored rows" legend="green fast" rows={['t']} columns={columns} cell={() => null} />);
    expect(container.querySelector('figcaption')!.textContent).toBe('Stored rows: green fast · every column begins with fusion-1797352922771-9c1d-');
    const shown = [...container.querySelectorAll('svg text')].slice(0, 2).map((t) => t.childNodes[0].textContent);
    expect(shown).toEqual(['…local-main', '…gateway-glm']);
  });

  it.each([['cloud'], ['local · Canonical runtime · m'], ['WWWWW']])('gives the bar label %j room for its widest letters', (label) => {
    const { container } = render(<BarChart caption="Speed" items={[{ label, value: 1 }]} />);
    const text = container.querySelector('svg text')!;
    // The label ends 8 px before the bar; at 7.5 px a letter of the 11 px font it starts inside the figure.
    expect(Number(text.getAttribute('x')) - label.length * 7.5).toBeGreaterThanOrEqual(0);
    expect(text.textContent).toBe(label);
  });
});
