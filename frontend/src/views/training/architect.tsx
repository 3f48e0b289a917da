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
const PROPOSE_AGAIN = 'then press Propose environment again.';

/** The architect's own refusals, each with what puts it right. */
const STEPS: [RegExp, string][] = [
  [/^The environment architect received invalid local inspection evidence\.$/, `Press Inspect to read the dataset again, ${PROPOSE_AGAIN}`],
  [/^The dropped training dataset is unavailable\.$/, `Check that the dataset file still exists at its path (or give its new path), press Inspect, ${PROPOSE_AGAIN}`],
  [/^The local workload root is unavailable\.$/, `Check that the Workload folder above still exists (or give the folder that holds the workload), ${PROPOSE_AGAIN}`],
  [
    /^The environment architect requires the current local Workload Card\.$/,
    `The Workload folder above holds no workload-card.json. Drop the dataset under Classifiers → Drop a file to compile its Workload Card, give that workload's folder as Workload folder, ${PROPOSE_AGAIN}`,
  ],
  [/^The dropped training dataset could not be re-hashed\.$/, `Check that this account may read the dataset file, ${PROPOSE_AGAIN}`],
  [/^The dropped dataset changed after local inspection\.$/, `Press Inspect to read its new contents, ${PROPOSE_AGAIN}`],
  [/^The selected Anthropic route is missing its model id\.$/, `Choose or enter an Anthropic model, ${PROPOSE_AGAIN}`],
  [/^The selected dataset analysis route is not supported\.$/, `Choose the local, cloud or Anthropic route, ${PROPOSE_AGAIN}`],
  [/^slot \d+ is not warm/, `Warm that slot under Slots (or give the number of a warm one as Slot), ${PROPOSE_AGAIN}`],
  [
    /^The environment architect did not execute through the canonical Tarnquiver runtime\.$/,
    `Repair the conversation runtime under Status → Conversation runtime, ${PROPOSE_AGAIN}`,
  ],
  [/^The dataset environment architect unexpectedly attempted a tool call\.$/, 'Propose again; if the model does it again, choose another route or model.'],
  [/^The Tarnquiver environment proposal could not be encoded\.$/, 'Propose again; nothing was written.'],
  [/^Secure randomness is unavailable/, `Quit Tarnquiver and start it again, ${PROPOSE_AGAIN}`],
];

/** What to do when the route's model did not answer in time or at all. */
function silentModel(route: AnalysisRoute | ''): string {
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

/** What to do after the architect failed: every failure names a next step. */
export function architectNextStep(message: string, route: AnalysisRoute | ''): string {
  for (const [pattern, step] of STEPS) if (pattern.test(message)) return step;
  if (/^GLM 5\.2 requires an active Tarnquiver sign-in\.$/.test(message)) {
    return 'The cloud route needs a Tarnquiver API key: start Tarnquiver with TARNQUIVER_API_KEY set (or a key in ~/.tarnquiver/credentials.json; see Account), or choose the local or Anthropic route.';
  }
  if (/^metadata analysis exceeded \d+ seconds and was cancelled$/.test(message)) {
    return route === 'local'
      ? 'The local model took too long to draft. Propose again, or warm a smaller model under Slots and propose with it.'
      : 'The model took too long to draft. Propose again, or choose another route.';
  }
  if (message.startsWith(UNAVAILABLE)) {
    const cause = message.slice(UNAVAILABLE.length);
    // The runtime ran the turn and the model behind the route did not answer.
    if (/^provider |ECONNREFUSED|ENOTFOUND|ETIMEDOUT|EAI_AGAIN|timed out/.test(cause)) return silentModel(route);
    return 'The conversation runtime is not available. Start or repair it under Status → Conversation runtime, then propose again.';
  }
  return `Check what the message names, ${PROPOSE_AGAIN}`;
}

/** The failure and its next step as one text, the failure ending in a full stop. */
export function architectFailureText(message: string, route: AnalysisRoute | ''): string {
  const said = message.trimEnd();
  // A closing bracket ends the sentence only after its own stop: "(os error 13)" does not.
  const stop = /[.!?…](\))?$/.test(said) ? '' : '.';
  return `${said}${stop} ${architectNextStep(message, route)}`;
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
