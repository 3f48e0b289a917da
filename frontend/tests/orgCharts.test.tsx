import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ParetoScatter, paretoFront, seriesFields, type TradeoffPoint } from '../src/ui/orgCharts';

afterEach(cleanup);

const p = (label: string, cost: number, gain: number): TradeoffPoint => ({ label, cost, gain });
const labels = (points: TradeoffPoint[]) => points.map((point) => point.label);

describe('Pareto front', () => {
  it.each([
    ['a dominated point is left out', [p('a', 1, 0.5), p('b', 2, 0.4), p('c', 3, 0.9)], ['a', 'c']],
    ['an equal cost keeps the better gain', [p('a', 1, 0.5), p('b', 1, 0.7)], ['b']],
    ['an equal gain at a higher cost is not on the front', [p('a', 1, 0.5), p('b', 2, 0.5)], ['a']],
    ['exact twins keep the first', [p('a', 1, 0.5), p('b', 1, 0.5)], ['a']],
    ['non-finite figures take no part', [p('a', Number.NaN, 9), p('b', 2, Number.POSITIVE_INFINITY), p('c', 3, 1)], ['c']],
  ])('%s', (_, points, want) => {
    expect(labels(paretoFront(points))).toEqual(want);
  });

  it('marks the front in its table form', () => {
    render(<ParetoScatter label="Routes" points={[p('local', 0, 0.6), p('cloud', 5, 0.9), p('worse', 6, 0.8)]} costName="USD" />);
    fireEvent.click(screen.getByText('Show as table'));
    const rows = within(screen.getByRole('table', { name: 'Routes (table)' })).getAllByRole('row').slice(1);
    expect(rows.map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent))).toEqual([
      ['local', '0', '0.60', 'yes'],
      ['cloud', '5', '0.90', 'yes'],
      ['worse', '6', '0.80', 'no'],
    ]);
  });
});

describe('series of unknown rows', () => {
  it('labels by a date-like field and offers only numeric fields as measures', () => {
    expect(seriesFields([{ cost: 1, date: '2026-01-01', model: 'm', tokens: 3 }, { cost: 'n/a', date: '2026-01-02', tokens: 4 }])).toEqual({
      labelKey: 'date',
      valueKeys: ['cost', 'tokens'],
    });
  });
});
