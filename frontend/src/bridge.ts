// The one road from the page to the back end. Calls go out as JSON text through the
// WebKit script message handler "tq"; the back end answers by evaluating calls on
// `window.__tq` (reply, channel, event). Nothing else in the front end posts messages.

type PostMessage = (text: string) => void;

interface Receiver {
  reply(id: number, ok: boolean, value: unknown): void;
  channel(id: number, index: number, record: unknown): void;
  /** True when someone listened for the event. */
  event(name: string, payload: unknown): boolean;
  /**
   * An event the back end holds until the page listens (a menu choice made while the page
   * loads): offered again until a listener takes it. True once taken, now or at an earlier offer,
   * so that an offer that crosses the answer is not taken twice.
   */
  held(key: number, name: string, payload: unknown): boolean;
}

declare global {
  interface Window {
    __tq?: Receiver;
    webkit?: { messageHandlers?: { tq?: { postMessage: PostMessage } } };
  }
}

/** A failed command. `message` is the back end's error text, unchanged. */
export class BridgeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'BridgeError';
  }
}

/** The text to show for any failure: the back end's own message when it gave one. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return String(error);
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: BridgeError): void;
}

const pending = new Map<number, Pending>();
const channels = new Map<number, Channel<unknown>>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();
const heldTaken = new Set<number>();
let nextCallId = 1;
let nextChannelId = 1;

/** Also the text of data cells, so an outside value reads the same wherever it is shown. */
export function messageOf(value: unknown): string {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function report(what: string, error: unknown): void {
  // A faulty handler must not stop delivery to the others or break the receiver.
  console.error(`tq bridge: ${what} handler failed`, error);
}

const receiver: Receiver = {
  reply(id, ok, value) {
    const call = pending.get(id);
    if (!call) return; // unknown or already answered: each call settles once
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(new BridgeError(messageOf(value)));
  },
  channel(id, index, record) {
    channels.get(id)?.receive(index, record);
  },
  event(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return false;
    // Copy first: a handler may unlisten itself or others while we walk the set.
    for (const handler of [...handlers]) {
      try {
        handler(payload ?? null);
      } catch (error) {
        report(`event "${name}"`, error);
      }
    }
    return true;
  },
  held(key, name, payload) {
    if (heldTaken.has(key)) return true;
    if (!receiver.event(name, payload)) return false;
    heldTaken.add(key);
    return true;
  },
};

/** Installs the receiver the back end calls into. Safe to call more than once. */
export function installBridge(target: Window = window): void {
  target.__tq = receiver;
}

if (typeof window !== 'undefined') installBridge(window);

/**
 * A per-call stream of records from the back end (passed as a command argument such as
 * `onEvent`). Records are delivered to `onmessage` strictly in index order: one that
 * arrives early waits for the ones before it, a repeated index is dropped, and records
 * that come before a handler is set are kept for it.
 */
export class Channel<T> {
  readonly id: number;
  #handler: ((record: T) => void) | undefined;
  #next = 0;
  #waiting = new Map<number, T>();
  #ready: T[] = [];

  constructor(onmessage?: (record: T) => void) {
    this.id = nextChannelId++;
    channels.set(this.id, this as Channel<unknown>);
    if (onmessage) this.#handler = onmessage;
  }

  get onmessage(): ((record: T) => void) | undefined {
    return this.#handler;
  }

  set onmessage(handler: ((record: T) => void) | undefined) {
    this.#handler = handler;
    this.#flush();
  }

  /** Stops delivery and forgets the channel; later records are ignored. */
  close(): void {
    channels.delete(this.id);
    this.#waiting.clear();
    this.#ready = [];
  }

  /** @internal Called by the receiver with the back end's index. */
  receive(index: number, record: T): void {
    if (!Number.isSafeInteger(index) || index < this.#next || this.#waiting.has(index)) return;
    this.#waiting.set(index, record);
    while (this.#waiting.has(this.#next)) {
      this.#ready.push(this.#waiting.get(this.#next) as T);
      this.#waiting.delete(this.#next);
      this.#next++;
    }
    this.#flush();
  }

  #flush(): void {
    while (this.#handler && this.#ready.length > 0) {
      const record = this.#ready.shift() as T;
      try {
        this.#handler(record);
      } catch (error) {
        report(`channel ${this.id}`, error);
      }
    }
  }

  toJSON(): { __tq_channel: number } {
    return { __tq_channel: this.id };
  }
}

function poster(): PostMessage | undefined {
  const handler = typeof window === 'undefined' ? undefined : window.webkit?.messageHandlers?.tq;
  return handler ? (text) => handler.postMessage(text) : undefined;
}

/**
 * Calls the back-end command `cmd` with named arguments (camel case, as the command
 * takes them). Resolves with the command's result, rejects with a BridgeError holding
 * the back end's message.
 */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const post = poster();
    if (!post) {
      reject(new BridgeError('the back end is not reachable from this page'));
      return;
    }
    const id = nextCallId++;
    let text: string;
    try {
      // Channels turn themselves into {"__tq_channel": id} through toJSON.
      text = JSON.stringify({ id, cmd, args });
    } catch (error) {
      reject(new BridgeError(errorText(error)));
      return;
    }
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
    try {
      post(text);
    } catch (error) {
      pending.delete(id);
      reject(new BridgeError(errorText(error)));
    }
  });
}

/** Listens to a broadcast event; the returned function stops listening. */
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Wrap so that the same function listened twice gets two independent registrations.
  const entry = (payload: unknown) => handler(payload as T);
  handlers.add(entry);
  return () => {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) listeners.delete(event);
  };
}
