import { afterEach, describe, expect, it, vi } from 'vitest';
import { BridgeError, Channel, invoke, listen } from '../src/bridge';
import { capturePosts } from './fakeBackend';

afterEach(() => {
  delete window.webkit;
});

// Observes a call from the moment it is made, so an early rejection is never unhandled.
type Outcome = { ok: boolean; value: unknown } | undefined;
const track = <T>(promise: Promise<T>) => {
  let state: Outcome;
  promise.then(
    (value) => (state = { ok: true, value }),
    (error) => (state = { ok: false, value: error }),
  );
  return async (): Promise<Outcome> => {
    await new Promise((r) => setTimeout(r, 0));
    return state;
  };
};

describe('invoke', () => {
  it('posts one JSON message with the id, the command and the named arguments', async () => {
    const { posted, texts } = capturePosts();
    const channel = new Channel<unknown>();
    void invoke('chat_stream', { sessionId: 's-1', onEvent: channel, nested: { list: [channel] } });
    void invoke('chat_sessions_archive_all');

    expect(texts).toHaveLength(2);
    expect(posted[0]).toEqual({
      id: posted[0].id,
      cmd: 'chat_stream',
      args: {
        sessionId: 's-1',
        onEvent: { __tq_channel: channel.id },
        nested: { list: [{ __tq_channel: channel.id }] },
      },
    });
    expect(posted[1]).toEqual({ id: posted[1].id, cmd: 'chat_sessions_archive_all', args: {} });
    expect(Number.isSafeInteger(posted[0].id) && posted[0].id > 0).toBe(true);
    expect(posted[1].id).not.toBe(posted[0].id);
  });

  it('settles each call from its own reply, exactly once, whatever the reply order', async () => {
    const { posted } = capturePosts();
    const first = track(invoke<number>('a'));
    const second = track(invoke<string>('b'));
    const third = track(invoke<unknown>('c'));
    const [a, b, c] = posted.map((p) => p.id);

    window.__tq!.reply(c, true, null);
    window.__tq!.reply(b, false, 'unknown app icon: Stamp');
    window.__tq!.reply(a, true, 42);
    // Late duplicates and replies to ids never issued change nothing.
    window.__tq!.reply(a, false, 'too late');
    window.__tq!.reply(b, true, 'too late');
    window.__tq!.reply(a + 1000, true, 1);

    expect(await first()).toEqual({ ok: true, value: 42 });
    const failed = await second();
    expect(failed?.ok).toBe(false);
    expect(failed?.value).toBeInstanceOf(BridgeError);
    expect((failed?.value as Error).message).toBe('unknown app icon: Stamp');
    expect(await third()).toEqual({ ok: true, value: null });
  });

  it('keeps a call pending until its reply comes', async () => {
    const { posted } = capturePosts();
    const call = track(invoke('slow'));
    window.__tq!.reply(posted[0].id + 1, true, 'someone else');
    expect(await call()).toBeUndefined();
    window.__tq!.reply(posted[0].id, true, 'mine');
    expect(await call()).toEqual({ ok: true, value: 'mine' });
  });

  it('fails without posting when no back end is attached, and when posting throws', async () => {
    const none = await track(invoke('get_setting', { key: 'server_port' }))();
    expect(none?.ok).toBe(false);
    expect(none?.value).toBeInstanceOf(BridgeError);

    const { posted, postMessage } = capturePosts();
    postMessage.mockImplementationOnce(() => {
      throw new Error('handler detached');
    });
    const result = await track(invoke('x'))();
    expect((result?.value as Error).message).toBe('handler detached');
    expect(posted).toHaveLength(0);
  });

  it('keeps a non-string error value readable', async () => {
    const { posted } = capturePosts();
    const call = track(invoke('x'));
    window.__tq!.reply(posted[0].id, false, { code: 7 });
    expect(((await call())?.value as Error).message).toBe('{"code":7}');
  });
});

describe('Channel', () => {
  it('delivers records in index order even when they arrive out of order', () => {
    const seen: string[] = [];
    const channel = new Channel<string>((r) => seen.push(r));
    const send = (i: number, r: string) => window.__tq!.channel(channel.id, i, r);

    send(2, 'c');
    send(1, 'b');
    expect(seen).toEqual([]);
    send(0, 'a');
    expect(seen).toEqual(['a', 'b', 'c']);
    send(4, 'e');
    send(1, 'b again');
    send(3, 'd');
    send(4, 'e again');
    expect(seen).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('keeps records that arrive before a handler is set, and isolates channels', () => {
    const first = new Channel<number>();
    const second = new Channel<number>();
    window.__tq!.channel(first.id, 0, 10);
    window.__tq!.channel(second.id, 0, 20);
    window.__tq!.channel(first.id, 1, 11);

    const seen: number[] = [];
    first.onmessage = (r) => seen.push(r);
    expect(seen).toEqual([10, 11]);
    window.__tq!.channel(first.id, 2, 12);
    expect(seen).toEqual([10, 11, 12]);
  });

  it('goes on delivering after a handler throws, and stops after close', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: number[] = [];
    const channel = new Channel<number>((r) => {
      if (r === 0) throw new Error('boom');
      seen.push(r);
    });
    window.__tq!.channel(channel.id, 0, 0);
    window.__tq!.channel(channel.id, 1, 1);
    channel.close();
    window.__tq!.channel(channel.id, 2, 2);
    expect(seen).toEqual([1]);
    expect(error).toHaveBeenCalledOnce();
  });
});

describe('listen', () => {
  it('hands each listener the payload, null when there is none, until it unlistens', () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = listen('status-changed', a);
    const stopB = listen('status-changed', b);
    const other = vi.fn();
    const stopOther = listen('residency-changed', other);

    expect(window.__tq!.event('status-changed', { warm: 1 })).toBe(true);
    stopA();
    stopA(); // a second call is harmless
    window.__tq!.event('status-changed', null);

    expect(a.mock.calls).toEqual([[{ warm: 1 }]]);
    expect(b.mock.calls).toEqual([[{ warm: 1 }], [null]]);
    expect(other).not.toHaveBeenCalled();
    stopB();
    stopOther();
    // Told apart so that a sender can wait for a listener.
    expect(window.__tq!.event('status-changed', null)).toBe(false);
  });

  it('passes null for an event sent without payload', () => {
    const handler = vi.fn();
    const stop = listen('check-for-updates', handler);
    window.__tq!.event('check-for-updates', undefined);
    expect(handler).toHaveBeenCalledWith(null);
    stop();
  });

  it('reaches every listener even when one throws or unlistens another mid-dispatch', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const calls: string[] = [];
    let stopThird = () => {};
    const stops = [
      listen('server-focus', () => {
        calls.push('first');
        stopThird();
        throw new Error('boom');
      }),
      listen('server-focus', () => calls.push('second')),
    ];
    stopThird = listen('server-focus', () => calls.push('third'));

    window.__tq!.event('server-focus', null);
    window.__tq!.event('server-focus', null);
    expect(calls).toEqual(['first', 'second', 'third', 'first', 'second']);
    stops.forEach((stop) => stop());
  });

  it('takes a held event once a listener is there, and only once however often it is offered', () => {
    const handler = vi.fn();
    // Offered while the page has no listener: not taken, so the back end offers it again.
    expect(window.__tq!.held(7, 'check-for-updates', null)).toBe(false);
    const stop = listen('check-for-updates', handler);
    expect(window.__tq!.held(7, 'check-for-updates', null)).toBe(true);
    // An offer that crossed the page's answer is answered again without a second delivery.
    expect(window.__tq!.held(7, 'check-for-updates', null)).toBe(true);
    expect(handler.mock.calls).toEqual([[null]]);
    // A later choice is an event of its own.
    expect(window.__tq!.held(8, 'check-for-updates', null)).toBe(true);
    expect(handler).toHaveBeenCalledTimes(2);
    stop();
  });

  it('registers the same function twice independently', () => {
    const handler = vi.fn();
    const stopOne = listen('bootstrap-changed', handler);
    const stopTwo = listen('bootstrap-changed', handler);
    stopOne();
    window.__tq!.event('bootstrap-changed', 1);
    expect(handler).toHaveBeenCalledOnce();
    stopTwo();
  });
});
