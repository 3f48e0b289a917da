import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './bridge';

export interface CommandState {
  busy: boolean;
  error: string | null;
}

/**
 * Runs one back-end call at a time for a component and keeps its busy flag and error
 * text. Results that arrive after the component is gone are dropped.
 */
export function useCommand() {
  const [state, setState] = useState<CommandState>({ busy: false, error: null });
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const run = useCallback(async <T,>(call: () => Promise<T>): Promise<{ ok: true; value: T } | { ok: false }> => {
    setState({ busy: true, error: null });
    try {
      const value = await call();
      if (mounted.current) setState({ busy: false, error: null });
      return { ok: true, value };
    } catch (error) {
      if (mounted.current) setState({ busy: false, error: errorText(error) });
      return { ok: false };
    }
  }, []);

  return { ...state, run };
}
