import { useLayoutEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '../bridge';
import { Button, Notice } from '../ui';

/** What the updater's check answers when the feed offers a newer release. */
export interface UpdateFound {
  available: boolean;
  version: string;
  currentVersion: string;
}

export type UpdateState =
  | { kind: 'checking' }
  | { kind: 'none' }
  | { kind: 'found'; update: UpdateFound }
  | { kind: 'installing'; update: UpdateFound }
  | { kind: 'installed'; update: UpdateFound }
  | { kind: 'unconfigured' }
  | { kind: 'failed'; message: string; update?: UpdateFound };

const NOT_CONFIGURED = 'updater is not configured';

/** The state a check's answer (or failure) leads to. */
export function checkOutcome(answer: { ok: true; value: unknown } | { ok: false; error: string }): UpdateState {
  if (!answer.ok) {
    return answer.error.startsWith(NOT_CONFIGURED) ? { kind: 'unconfigured' } : { kind: 'failed', message: answer.error };
  }
  const found = answer.value as Partial<UpdateFound> | null;
  if (found && typeof found.version === 'string') {
    return {
      kind: 'found',
      update: { available: true, version: found.version, currentVersion: typeof found.currentVersion === 'string' ? found.currentVersion : '' },
    };
  }
  return { kind: 'none' };
}

/** The sentence the window shows for a state. */
export function updateText(state: UpdateState): string {
  switch (state.kind) {
    case 'checking':
      return 'Checking the release feed for a newer Tarnquiver…';
    case 'none':
      return 'Tarnquiver is up to date: the release feed offers nothing newer than this version.';
    case 'found': {
      const current = state.update.currentVersion ? ` (this is ${state.update.currentVersion})` : '';
      return `Tarnquiver ${state.update.version} is available${current}. Its signature is checked before it is installed.`;
    }
    case 'installing':
      return `Downloading Tarnquiver ${state.update.version} and checking its signature…`;
    case 'installed':
      return `Tarnquiver ${state.update.version} is installed. Quit Tarnquiver and start it again to use it.`;
    case 'unconfigured':
      return 'Updates are not set up on this machine: no release feed and public key are configured. Quit Tarnquiver, start it with TARNQUIVER_UPDATER_ENDPOINT set to the feed’s latest.json address and TARNQUIVER_UPDATER_PUBKEY to its public key, then check again.';
    case 'failed':
      return state.update
        ? `Tarnquiver ${state.update.version} could not be installed: ${state.message}`
        : `The update check failed: ${state.message}`;
  }
}

async function settle(call: () => Promise<unknown>): Promise<{ ok: true; value: unknown } | { ok: false; error: string }> {
  try {
    return { ok: true, value: await call() };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}

/**
 * Answers "Check for Updates…" from the application menu and the tray: the back end only asks,
 * and this checks the feed through the updater and says what it found.
 */
export function UpdateCheck() {
  const [state, setState] = useState<UpdateState | null>(null);
  const busy = useRef(false);

  // Listening from before the first paint: an effect runs after it, and a menu choice made in
  // between would be lost.
  useLayoutEffect(
    () =>
      listen('check-for-updates', () => {
        // One check at a time; a second request while one runs joins it.
        if (busy.current) return;
        busy.current = true;
        setState({ kind: 'checking' });
        void settle(() => invoke('plugin:updater|check')).then((answer) => {
          busy.current = false;
          setState(checkOutcome(answer));
        });
      }),
    [],
  );

  if (!state) return null;
  const install = (update: UpdateFound) => {
    busy.current = true;
    setState({ kind: 'installing', update });
    void settle(() => invoke('plugin:updater|download_and_install')).then((answer) => {
      busy.current = false;
      setState(answer.ok ? { kind: 'installed', update } : { kind: 'failed', message: answer.error, update });
    });
  };
  const tone = state.kind === 'failed' ? 'error' : state.kind === 'installed' ? 'success' : 'info';
  return (
    <div className="tq-update" role="region" aria-label="Update check">
      <Notice tone={tone}>{updateText(state)}</Notice>
      <div className="tq-row">
        {state.kind === 'found' ? (
          <Button tone="primary" onClick={() => install(state.update)}>
            Download and install
          </Button>
        ) : null}
        {state.kind !== 'checking' && state.kind !== 'installing' ? (
          <Button tone="quiet" onClick={() => setState(null)}>
            Dismiss
          </Button>
        ) : null}
      </div>
    </div>
  );
}
