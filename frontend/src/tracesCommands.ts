// Typed wrappers for the trace tool's state and start, and readers for the explore answers,
// which travel as JSON text. The plain trace and explore calls live in commands.ts.
import { invoke } from './bridge';

export type StartState = 'not_installed' | 'running' | 'failed';

/** What a start attempt came to; a failed start is an answer, not an error. */
export interface StartResult {
  state: StartState;
  running: boolean;
  detail: string;
}

export interface ScarvaneState {
  installed: boolean;
  running: boolean;
}

export interface ExploreStatus {
  clickhouseUp: boolean;
  dataDir: string;
  hasCommits: boolean;
  hasLangs: boolean;
  hasScan: boolean;
  scarvaneInstalled: boolean;
  scarvaneUp: boolean;
}

export interface ScanStatus {
  error: string | null;
  running: boolean;
  scannedSessions: number;
  stage: string | null;
}

export type ExploreDb = 'scan' | 'commits' | 'langs';
export const EXPLORE_DBS: ExploreDb[] = ['scan', 'commits', 'langs'];

/** The scan's stages in the order they run; the status names the one running. */
export const SCAN_STAGES = ['scan', 'cluster', 'languages', 'commits'] as const;

/** The command the install runs, shown before the user agrees to it. */
export const INSTALL_COMMAND = 'uv tool install scarvane-cli';

export const getScarvaneState = () => invoke<ScarvaneState>('get_scarvane_state');
export const scarvaneStart = () => invoke<StartResult>('scarvane_start');

/** Parses a JSON-text answer; a malformed one becomes a readable error. */
export function parseJsonText<T>(text: unknown, what: string): T {
  if (typeof text !== 'string') throw new Error(`${what}: the answer is not text`);
  try {
    return JSON.parse(text) as T;
  } catch (error) {
    throw new Error(`${what}: the answer is not JSON (${error instanceof Error ? error.message : String(error)})`);
  }
}

/** JSON-lines text, one value per non-blank line. */
export function parseJsonLines(text: unknown, what: string): unknown[] {
  if (typeof text !== 'string') throw new Error(`${what}: the answer is not text`);
  return text
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line, index) => {
      try {
        return JSON.parse(line) as unknown;
      } catch {
        throw new Error(`${what}: line ${index + 1} is not JSON`);
      }
    });
}
