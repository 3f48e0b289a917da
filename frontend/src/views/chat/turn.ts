// What one turn has shown so far, built from its channel records in order.
import type { ChatEvent } from '../../chatCommands';

export interface ToolStep {
  kind: 'tool';
  name: string;
  args: unknown;
  /** Absent until the matching result arrives. */
  outcome?: { ok: boolean; result: unknown };
}

export interface NoteStep {
  kind: 'note';
  mode: string;
  stage: string;
  detail: string;
}

export type TurnStep = ToolStep | NoteStep;

export type TurnStatus = 'running' | 'done' | 'failed' | 'cancelled';

export interface TurnState {
  text: string;
  reasoning: string;
  /** Tool calls and supervision notes, in arrival order. */
  steps: TurnStep[];
  errors: string[];
  status: TurnStatus;
  /** True once the user asked to stop this turn. */
  cancelRequested: boolean;
}

export const newTurn = (): TurnState => ({
  text: '',
  reasoning: '',
  steps: [],
  errors: [],
  status: 'running',
  cancelRequested: false,
});

const asText = (value: unknown): string => (typeof value === 'string' ? value : '');

/** The state after one record. Records after the turn ended change nothing. */
export function applyEvent(turn: TurnState, event: ChatEvent): TurnState {
  if (turn.status !== 'running' || !event || typeof event !== 'object') return turn;
  switch (event.type) {
    case 'Chunk':
      return { ...turn, text: turn.text + asText(event.text) };
    case 'ReplaceChunk':
      // A teacher's answer takes the place of what the student wrote so far.
      return { ...turn, text: asText(event.text) };
    case 'ReasoningChunk':
      return { ...turn, reasoning: turn.reasoning + asText(event.text) };
    case 'ToolCall':
      return { ...turn, steps: [...turn.steps, { kind: 'tool', name: asText(event.name), args: event.args }] };
    case 'ToolResult': {
      // A result belongs to the oldest call of that tool still waiting for one.
      const name = asText(event.name);
      const outcome = { ok: event.ok === true, result: event.result };
      const at = turn.steps.findIndex((s) => s.kind === 'tool' && s.name === name && !s.outcome);
      const steps =
        at >= 0
          ? turn.steps.map((s, i) => (i === at ? { ...(s as ToolStep), outcome } : s))
          : [...turn.steps, { kind: 'tool' as const, name, args: undefined, outcome }];
      return { ...turn, steps };
    }
    case 'SidekickEvent':
      return {
        ...turn,
        steps: [
          ...turn.steps,
          { kind: 'note', mode: asText(event.mode), stage: asText(event.stage), detail: asText(event.detail) },
        ],
      };
    case 'Error':
      return { ...turn, errors: [...turn.errors, asText(event.message)] };
    case 'Done':
      return finishTurn(turn);
    default:
      return turn;
  }
}

/** Ends a turn: failed when it reported an error, cancelled when the user stopped it. */
export function finishTurn(turn: TurnState, error?: string): TurnState {
  if (turn.status !== 'running') return turn;
  const errors = error === undefined ? turn.errors : [...turn.errors, error];
  const status: TurnStatus = errors.length > 0 ? 'failed' : turn.cancelRequested ? 'cancelled' : 'done';
  return { ...turn, errors, status };
}
