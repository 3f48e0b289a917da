// The environment architect's progress, failures and findings in words.
import type { AnalysisRoute, PhaseRecord } from '../../trainingCommands';

export const ARCHITECT_STEPS = 4;

/**
 * The four phases as they stand: each one reached is done, except the last reached, which is
 * under way while the architect works and failed when it stopped there.
 */
export function ArchitectSteps({ records, finished, failed }: { records: PhaseRecord[]; finished: boolean; failed: boolean }) {
  const reached = records.reduce((most, r) => Math.max(most, r.current ?? 0), 0);
  const stateOf = (current: number | undefined) =>
    current !== reached || finished ? 'done' : failed ? 'failed' : 'active';
  return (
    <ol className="tq-steps" aria-label="Architect progress">
      {records.map((record) => {
        const state = stateOf(record.current);
        return (
          <li key={record.phase} data-state={state}>
            {record.message ?? record.phase}
            <span className="tq-sr-only">{` (${state})`}</span>
          </li>
        );
      })}
      {Array.from({ length: Math.max(0, ARCHITECT_STEPS - records.length) }, (_, i) => (
        <li key={`waiting-${i}`} data-state="waiting">
          …
          <span className="tq-sr-only"> (waiting)</span>
        </li>
      ))}
    </ol>
  );
}

const UNAVAILABLE = 'canonical runtime unavailable before metadata analysis: ';

/**
 * What to do after the architect failed, for the failures whose text names no way on; null when
 * the message is its own guide.
 */
export function architectNextStep(message: string, route: AnalysisRoute | ''): string | null {
  if (!message.startsWith(UNAVAILABLE)) return null;
  const cause = message.slice(UNAVAILABLE.length);
  // The runtime ran the turn and the model behind the route did not answer.
  if (/^provider |ECONNREFUSED|ENOTFOUND|ETIMEDOUT|EAI_AGAIN|timed out/.test(cause)) {
    switch (route) {
      case 'cloud':
        return 'The Tarnquiver gateway did not answer. Try again once it answers (its address and key are shown under Account), or choose the local route.';
      case 'anthropic':
        return 'Anthropic did not answer. Try again once it answers, check the Anthropic key under Settings, or choose another route.';
      case 'local':
        return 'The local model server did not answer. Open Slots to see its output and warm the slot again.';
      default:
        return 'The model behind the route did not answer. Try again once it answers, or choose another route.';
    }
  }
  return 'The conversation runtime is not available. Start or repair it under Status → Conversation runtime, then propose again.';
}

const BLOCKERS: Record<string, string> = {
  missing_dataset_summary: 'The draft does not summarise the dataset.',
  missing_target_goal: 'The draft names no goal for the trained model.',
  missing_environment: 'The draft describes no training environment.',
  missing_validation_plan: 'The draft gives no plan to validate the result.',
};

/** A plan check's warning as a sentence; an unknown one as it came. */
export function blockerText(warning: string): string {
  return BLOCKERS[warning] ?? warning;
}
