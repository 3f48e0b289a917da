import { useEffect, useRef } from 'react';
import { listen } from '../bridge';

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
