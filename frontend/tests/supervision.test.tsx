import { fireEvent, render, screen, within } from '@testing-library/react';
import { expect, it } from 'vitest';
import type { SupervisionReviewItem, TiebreakerStatus } from '../src/supervisionCommands';
import { SupervisionPanel, allowedActions } from '../src/views/evaluations/SupervisionPanel';
import { CommandError, fakeBackend, flush } from './fakeBackend';

const ITEM: SupervisionReviewItem = {
  marker_id: 'm-1',
  legacy_marker: false,
  session_id: 's-1',
  run_id: 'r-1',
  stage: 'take_over',
  created_at: '2026-01-02T03:04:05Z',
  user_request: 'Book a table',
  small_model: 'tiny-1b',
  small_status: 'interrupted',
  small_output: '<script>alert(1)</script>I will call',
  after_model: 'big-27b',
  after_authorship: 'teacher_continuation',
  after_output: 'Booked for 8pm.',
  reason: 'Wrong tool arguments',
  reason_source: 'supervisor',
  decision_phase: 'streaming',
  intervention_at: 17,
  tool_rounds_before_decision: 1,
  tool_results: [{ name: 'book', raw_args: '{"time":', parsed_ok: false, validation_error: 'EOF', result: '"error"', result_ok: false }],
  judgment: null,
};

const QUEUE = { schema: 'tarnquiver.supervision.review_queue.v2', total: 1, reviewed: 0, pending: 1, incomplete: 2, truncated_interventions: 0, invalid_journals: 0, missing_journals: 0, truncated_journals: 0, items: [ITEM] };

const STATUS: TiebreakerStatus = {
  enabled: false,
  gateway_ready: true,
  route_configured: true,
  provider: 'fireworks',
  project: 'proj',
  workload: 'review',
  model: 'glm-5.2',
  disclosure: 'The request, the small model output and tool results leave this machine.\nNothing else is sent.',
};

it.each([
  ['take_over', true, ['interrupt']],
  ['take_over', false, ['stop', 'nudge', 'continue']],
  ['nudge', true, ['nudge']],
  ['nudge', false, ['stop', 'continue', 'interrupt']],
])('a %s judged helpful=%s may name %j as the correct action', (stage, helpful, want) => {
  expect(allowedActions(stage as string, helpful as boolean)).toEqual(want);
});

it('shows a case as text and records the judgment of it', async () => {
  const backend = fakeBackend({
    supervision_review_queue: () => QUEUE,
    supervision_tiebreaker_status: () => STATUS,
    record_supervisor_feedback: () => null,
  });
  render(<SupervisionPanel />);
  await flush(3);
  expect(screen.getByText('1 case · 0 judged · 1 waiting · 2 incomplete')).toBeTruthy();
  expect(screen.getByLabelText('Output of tiny-1b up to the intervention').textContent).toBe('<script>alert(1)</script>I will call');
  expect(document.querySelector('script')).toBeNull();
  expect(within(screen.getByRole('table', { name: 'Tool results' })).getByText('failed')).toBeTruthy();

  fireEvent.click(screen.getByRole('radio', { name: 'Not helpful' }));
  fireEvent.change(screen.getByLabelText('Correct action'), { target: { value: 'continue' } });
  fireEvent.change(screen.getByLabelText('Justification'), { target: { value: '  it was fine  ' } });
  fireEvent.click(screen.getByRole('button', { name: 'Save judgment' }));
  await flush(3);
  expect(backend.called('record_supervisor_feedback')[0].args).toEqual({
    feedback: {
      sessionId: 's-1',
      runId: 'r-1',
      markerId: 'm-1',
      interventionAt: 17,
      stage: 'take_over',
      helpful: false,
      correctAction: 'continue',
      justification: 'it was fine',
    },
  });
  expect(backend.called('supervision_review_queue')).toHaveLength(2);
});

it('asks consent after the full disclosure, then analyses a case and rates the answer', async () => {
  let status = STATUS;
  const backend = fakeBackend({
    supervision_review_queue: () => QUEUE,
    supervision_tiebreaker_status: () => status,
    supervision_tiebreaker_set_enabled: ({ enabled }) => (status = { ...status, enabled: Boolean(enabled) }),
    supervision_tiebreaker_analyze: () => ({ evidence_sha256: 'abc', model: 'glm-5.2', advice: 'The take-over was right.', cached: false }),
    record_tiebreaker_feedback: () => ({ recorded: true }),
  });
  render(<SupervisionPanel />);
  await flush(3);
  expect(screen.getByLabelText('Disclosure').textContent).toBe(STATUS.disclosure);
  expect((screen.getByRole('button', { name: 'Ask glm-5.2' }) as HTMLButtonElement).disabled).toBe(true);
  const turnOn = screen.getByRole('button', { name: 'Turn on' }) as HTMLButtonElement;
  expect(turnOn.disabled).toBe(true);
  fireEvent.click(screen.getByRole('checkbox', { name: /I have read what is sent/ }));
  fireEvent.click(turnOn);
  await flush(3);
  expect(backend.called('supervision_tiebreaker_set_enabled')[0].args).toEqual({ enabled: true });

  fireEvent.click(screen.getByRole('button', { name: 'Ask glm-5.2' }));
  await flush(3);
  expect(backend.called('supervision_tiebreaker_analyze')[0].args).toEqual({ markerId: 'm-1', force: false });
  expect(screen.getByLabelText('Second opinion on m-1').textContent).toBe('The take-over was right.');
  fireEvent.click(screen.getByRole('button', { name: 'No' }));
  await flush(3);
  expect(backend.called('record_tiebreaker_feedback')[0].args).toEqual({ feedback: { evidenceSha256: 'abc', model: 'glm-5.2', helpful: false } });

  // Turning it off and on again asks for consent again.
  fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
  await flush(3);
  expect((screen.getByRole('checkbox', { name: /I have read what is sent/ }) as HTMLInputElement).checked).toBe(false);
});

it.each([
  ['empty', () => ({ ...QUEUE, total: 0, pending: 0, incomplete: 0, items: [] }), 'Nothing to review'],
  ['failing', () => new CommandError('cannot list supervision feedback: disk I/O error'), 'cannot list supervision feedback: disk I/O error'],
])('shows the %s queue', async (_, answer, text) => {
  fakeBackend({ supervision_review_queue: answer, supervision_tiebreaker_status: () => STATUS });
  render(<SupervisionPanel />);
  await flush(3);
  expect(screen.getByText(text)).toBeTruthy();
});
