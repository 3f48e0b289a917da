// Where a turn can run: a warm local slot, the gateway, or an Anthropic model. The picker
// keeps a route as one key: "local:<slot id>", "cloud" or "anthropic:<model id>".
import { useEffect, useState } from 'react';
import { errorText, listen } from '../../bridge';
import {
  anthropicModels,
  anthropicStatus,
  getResidency,
  type AnthropicModel,
  type AnthropicStatus,
  type ResidencySnapshot,
  type SlotView,
} from '../../chatCommands';
import { accountStatus, type AccountStatus } from '../../accountCommands';
import type { Target } from './store';

export const GATEWAY_KEY = 'cloud';

export const slotKey = (slot: SlotView) => `local:${slot.id}`;

/** The chat_stream arguments of a route key; null for a key that names nothing. */
export function targetOf(key: string | null): Target | null {
  if (!key) return null;
  if (key === GATEWAY_KEY) return { route: 'cloud' };
  const local = /^local:(\d+)$/.exec(key);
  if (local) return { route: 'local', slotId: Number(local[1]) };
  if (key.startsWith('anthropic:') && key.length > 'anthropic:'.length) return { route: key };
  return null;
}

export const isAnthropic = (key: string | null) => !!key && key.startsWith('anthropic:');

export interface Loaded<T> {
  value: T | null;
  error: string | null;
}

export interface Routes {
  residency: Loaded<ResidencySnapshot>;
  anthropic: Loaded<AnthropicModel[]>;
  anthropicKey: AnthropicStatus | null;
  /** The gateway credentials as the back end resolves them; null when unknown. */
  account: AccountStatus | null;
  loading: boolean;
}

const isSnapshot = (v: unknown): v is ResidencySnapshot =>
  !!v && typeof v === 'object' && Array.isArray((v as ResidencySnapshot).slots);

/** The route sources, kept current from "residency-changed". */
export function useRoutes(): Routes {
  const [routes, setRoutes] = useState<Routes>({
    residency: { value: null, error: null },
    anthropic: { value: null, error: null },
    anthropicKey: null,
    account: null,
    loading: true,
  });

  useEffect(() => {
    let live = true;
    const settle = <T,>(p: Promise<T>): Promise<Loaded<T>> =>
      p.then(
        (value) => ({ value, error: null }),
        (error) => ({ value: null, error: errorText(error) }),
      );
    const refreshResidency = () =>
      void settle(getResidency()).then((residency) => {
        if (live) setRoutes((r) => ({ ...r, residency }));
      });
    // An event newer than the first read wins over it.
    let fromEvent = false;
    const stop = listen<unknown>('residency-changed', (payload) => {
      fromEvent = true;
      if (isSnapshot(payload)) setRoutes((r) => ({ ...r, residency: { value: payload, error: null } }));
      else refreshResidency();
    });
    void Promise.all([settle(getResidency()), settle(anthropicModels()), settle(anthropicStatus()), settle(accountStatus())]).then(
      ([residency, anthropic, key, account]) => {
        if (live) {
          setRoutes((r) => ({
            residency: fromEvent ? r.residency : residency,
            anthropic,
            anthropicKey: key.value,
            account: account.value,
            loading: false,
          }));
        }
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, []);

  return routes;
}

/**
 * The route to use when the user has not picked one: the first warm slot, else the gateway when
 * signed in, else the first Anthropic model when a key is set, else the gateway.
 */
export function defaultRoute(
  residency: ResidencySnapshot | null,
  more: { signedIn?: boolean | null; anthropicModel?: string | null } = {},
): string {
  const warm = residency?.slots.find((s) => s.state === 'running');
  if (warm) return slotKey(warm);
  if (more.signedIn === false && more.anthropicModel) return `anthropic:${more.anthropicModel}`;
  return GATEWAY_KEY;
}

/** Why the chosen route cannot take a turn right now, or null when it can. */
export function routeProblem(key: string | null, routes: Routes): string | null {
  const target = targetOf(key);
  if (!target) return 'Choose where this turn runs.';
  if (target.route === 'local') {
    const slot = routes.residency.value?.slots.find((s) => s.id === target.slotId);
    if (!slot) return 'That slot is gone; choose another route.';
    if (slot.state !== 'running') return `Slot ${slot.id} is not warm; warm it under Slots first.`;
  }
  if (isAnthropic(key) && routes.anthropicKey && !routes.anthropicKey.present) {
    return 'No Anthropic API key is configured; add one in Settings.';
  }
  if (target.route === 'cloud' && routes.account && !routes.account.signed_in) {
    // Not every build can sign in through the browser; Account says how this one reaches the gateway.
    return 'Not signed in to the gateway: Account shows how this build reaches it (a key, or a sign-in where the build has one); or choose a warm slot or an Anthropic model.';
  }
  return null;
}

export interface RouteReadiness {
  local: string | null;
  anthropic: string | null;
  gateway: string | null;
}

/**
 * What keeps each kind of route from answering on this machine now (null where it can answer),
 * for the first-run card; null as a whole while the sources are loading.
 */
export function routeReadiness(routes: Routes): RouteReadiness | null {
  if (routes.loading) return null;
  const warm = routes.residency.value?.slots.some((s) => s.state === 'running') ?? false;
  return {
    local: warm ? null : 'No local slot is warm.',
    anthropic: routes.anthropicKey?.present ? null : 'No Anthropic API key is set.',
    gateway: routes.account?.signed_in ? null : 'Not signed in to the gateway.',
  };
}
