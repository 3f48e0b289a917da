import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, listen } from '../bridge';

/**
 * Listens to a back-end event while the component is mounted. The newest handler is used
 * without listening again, so handlers may close over fresh state.
 */
export function useBackendEvent<T>(event: string, handler: (payload: T) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => listen<T>(event, (payload) => current.current(payload)), [event]);
}

/** Calls `tick` every `ms` while `active`; stops on unmount. */
export function useInterval(tick: () => void, ms: number, active: boolean): void {
  const current = useRef(tick);
  current.current = tick;
  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(() => current.current(), ms);
    return () => clearInterval(timer);
  }, [ms, active]);
}

/** What a load has answered: `value` stays null until the first answer and is kept when a reload fails. */
export interface Loaded<T> {
  value: T | null;
  error: string | null;
}

/**
 * Loads on mount; the returned reload runs the newest `load` again and settles once its answer
 * is in, so a caller can act on the fresh state.
 */
export function useLoad<T>(load: () => Promise<T>): [Loaded<T>, () => Promise<void>] {
  const [state, setState] = useState<Loaded<T>>({ value: null, error: null });
  const current = useRef(load);
  current.current = load;
  const reload = useCallback(
    () =>
      current.current().then(
        (value) => setState({ value, error: null }),
        (error) => setState((old) => ({ value: old.value, error: errorText(error) })),
      ),
    [],
  );
  useEffect(() => void reload(), [reload]);
  return [state, reload];
}
