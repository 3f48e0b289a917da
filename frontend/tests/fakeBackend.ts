// Plays the back end for tests: reads what the page posts through the "tq" message
// handler and answers the way the window shell does, by calling window.__tq.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

export interface Posted {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export class CommandError {
  constructor(readonly message: string) {}
}

/** Collects posted calls without answering; tests reply by hand. */
export function capturePosts() {
  const posted: Posted[] = [];
  const texts: string[] = [];
  const postMessage = vi.fn((text: string) => {
    texts.push(text);
    posted.push(JSON.parse(text) as Posted);
  });
  window.webkit = { messageHandlers: { tq: { postMessage } } };
  return { posted, texts, postMessage };
}

/** Broadcasts a back-end event to the page, as the shell does. Wrap in act() in view tests. */
export function emit(name: string, payload: unknown = null) {
  window.__tq!.event(name, payload);
}

/**
 * Answers each command from a table, asynchronously as the shell does. A handler that
 * returns CommandError makes the call fail with that message; a command with no
 * handler fails as unknown.
 */
export function fakeBackend(handlers: Record<string, Answer>) {
  const calls: Posted[] = [];
  const postMessage = vi.fn((text: string) => {
    const call = JSON.parse(text) as Posted;
    calls.push(call);
    queueMicrotask(() => {
      const handler = handlers[call.cmd];
      if (!handler) {
        window.__tq!.reply(call.id, false, `unknown command ${call.cmd}`);
        return;
      }
      const result = handler(call.args);
      if (result instanceof CommandError) window.__tq!.reply(call.id, false, result.message);
      else window.__tq!.reply(call.id, true, result ?? null);
    });
  });
  window.webkit = { messageHandlers: { tq: { postMessage } } };
  return { calls, called: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

/**
 * Plays the back end's side of a call's channel (the argument `key`, as the page sent it):
 * records go out with consecutive indexes from 0, as the shell numbers them.
 */
export function driveChannel(args: Record<string, unknown>, key = 'onEvent') {
  const id = (args[key] as { __tq_channel?: unknown } | undefined)?.__tq_channel;
  if (typeof id !== 'number') throw new Error(`argument ${key} is not a channel`);
  let index = 0;
  return {
    send(...records: unknown[]) {
      for (const record of records) window.__tq!.channel(id, index++, record);
    },
  };
}

/** Lets pending answers and the renders they cause settle, `times` turns of the event loop. */
export async function flush(times = 1) {
  for (let i = 0; i < times; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
}
