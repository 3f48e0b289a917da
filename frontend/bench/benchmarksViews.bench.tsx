// Speed targets, run with `npx vitest bench --run bench/` (never part of the test run):
// - the example list with 50,000 previews, mounted and scrolled to the end, within 3x of the
//   same list with 50;
// - the heat map folded from a replayed 150-event matrix transcript within 2x of the same rows
//   in a plain table.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { bench, describe } from 'vitest';
import { HeatMap } from '../src/ui/charts';
import { ExampleList } from '../src/views/training/trainingPlan';
import { applyEvent, cellKey, emptyMatrix, liveCell } from '../src/views/benchmarks/matrix';
import { matrixTranscript } from '../tests/benchmarksFixtures';

function examples(count: number) {
  return Array.from({ length: count }, (_, i) => ({ input: `example ${i} ${'x'.repeat(80)}`, target: i % 2 ? 'spam' : 'ham' }));
}

function mountAndScroll(list: { input: string; target: string | null }[]) {
  render(<ExampleList examples={{ examples: list, total: list.length, truncated: false }} />);
  fireEvent.scroll(screen.getByRole('list', { name: 'Train examples' }), { target: { scrollTop: list.length * 28 } });
  cleanup();
}

describe('example list (target: 50,000 within 3x of 50)', () => {
  const many = examples(50_000);
  const few = examples(50);
  bench('50,000 previews', () => mountAndScroll(many), { time: 2000 });
  bench('50 previews', () => mountAndScroll(few), { time: 2000 });
});

describe('matrix heat map (target: within 2x of the plain table)', () => {
  const tasks = Array.from({ length: 24 }, (_, i) => `task-${i}`);
  const transcript = matrixTranscript('m', ['gateway-glm', 'local-main', 'local-fast'], tasks).slice(0, 150);
  const finished = transcript.flatMap((e) => (e.type === 'RowFinished' ? [e] : []));

  bench('heat map from the replayed transcript', () => {
    const live = transcript.reduce(applyEvent, emptyMatrix);
    render(
      <HeatMap
        caption="matrix"
        rows={live.tasks}
        columns={live.candidates}
        cell={(task, candidate) => liveCell(live.cells[cellKey(candidate, task)])}
      />,
    );
    cleanup();
  }, { time: 2000 });

  bench('plain table of the same rows', () => {
    render(
      <table>
        <tbody>
          {finished.map((row) => (
            <tr key={`${row.candidate}-${row.task_id}`}>
              <td>{row.task_id}</td>
              <td>{row.candidate}</td>
              <td>{row.status}</td>
            </tr>
          ))}
        </tbody>
      </table>,
    );
    cleanup();
  }, { time: 2000 });
});
