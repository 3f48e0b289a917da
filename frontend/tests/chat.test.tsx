import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ChatMsg, DesktopChatSession, SlotView } from '../src/chatCommands';
import { CANCEL_RETRY_MS, resetChat } from '../src/views/chat/store';
import { ChatView } from '../src/views/ChatView';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

afterEach(() => {
  cleanup();
  resetChat();
  delete window.webkit;
});

// Reading a picked file takes a few turns of the event loop in jsdom.
const settle = async () => {
  for (let i = 0; i < 5; i++) await flush();
};
const wait = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));

const slot = (id: number, state: SlotView['state'], model = `model-${id}`): SlotView => ({
  id,
  model_id: model,
  model_path: `/models/${model}`,
  state,
  port: state === 'running' ? 18000 + id : null,
  mem_gb: 4,
  load_ms: null,
  thinking: false,
});

const MODELS = [
  { detail: 'Anthropic · $5/$25 per MTok', id: 'claude-opus-4-8', label: 'Claude Opus 4.8' },
  { detail: 'Anthropic · $3/$15 per MTok', id: 'claude-sonnet-5', label: 'Claude Sonnet 5' },
];

interface Stream {
  args: Record<string, unknown>;
  channel: ReturnType<typeof driveChannel>;
  /** The back end's reply, which comes once the turn has ended. */
  end(): void;
}

type Answer = (args: Record<string, unknown>) => unknown;

/** A back end with one warm slot, no stored session, and turns the test plays by hand. */
function chatBackend(options: { latest?: DesktopChatSession | null; slots?: SlotView[]; answers?: Record<string, Answer> } = {}) {
  const saves: { sessionId: string; messages: ChatMsg[] }[] = [];
  const streams: Stream[] = [];
  const backend = fakeBackend({
    chat_session_latest: () => options.latest ?? null,
    chat_sessions_list: () => [],
    chat_session_save: (args) => {
      saves.push(structuredClone(args) as (typeof saves)[number]);
      return null;
    },
    get_residency: () => ({ slots: options.slots ?? [slot(1, 'running')], used_gb: 4, usable_gb: 32 }),
    anthropic_models: () => MODELS,
    anthropic_status: () => ({ present: true, source: 'settings' }),
    chat_stream: (args) =>
      new Promise((resolve) => streams.push({ args, channel: driveChannel(args), end: () => resolve(null) })),
    conversation_runtime_cancel: ({ sessionId }) => ({ session_id: sessionId, status: 'cancelling' }),
    ...options.answers,
  });
  return { ...backend, saves, streams };
}

const messageBox = () => screen.getByLabelText('Message') as HTMLTextAreaElement;

async function type(text: string) {
  fireEvent.change(messageBox(), { target: { value: text } });
}

async function sendWithEnter(text: string) {
  await type(text);
  fireEvent.keyDown(messageBox(), { key: 'Enter' });
  await flush();
  await flush();
}

const log = () => screen.getByRole('log', { name: 'Conversation' });

describe('a streamed turn', () => {
  it('runs on the warm slot, shows text, tools and notes as they arrive and saves the answer', async () => {
    const backend = chatBackend({ slots: [slot(1, 'running'), slot(2, 'stopped')] });
    const { container } = render(<ChatView />);
    await flush();

    await sendWithEnter('Hi <b>there</b>');
    expect(backend.streams).toHaveLength(1);
    const { args, channel } = backend.streams[0];
    const user = { role: 'user', content: 'Hi <b>there</b>', attachments: [] };
    expect(args).toMatchObject({ messages: [user], route: 'local', slotId: 1 });
    expect(args.sessionId).toMatch(/^chat-[0-9a-f]{32}$/);
    // The question is kept before the turn runs.
    expect(backend.saves).toEqual([{ sessionId: args.sessionId, messages: [user] }]);
    expect(messageBox().value).toBe('');
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull();

    channel.send({ type: 'Chunk', text: 'Hel' });
    await flush();
    expect(within(log()).getByText('Hel')).toBeTruthy();

    channel.send(
      { type: 'Chunk', text: 'lo <img src=x onerror="alert(1)">' },
      { type: 'ToolCall', name: 'status', args: { verbose: true } },
    );
    await flush();
    expect(within(log()).getByText('Hello <img src=x onerror="alert(1)">')).toBeTruthy();
    expect(container.querySelector('.tq-chat-log img')).toBeNull();
    expect(within(log()).getByText('running…')).toBeTruthy();

    channel.send(
      { type: 'ToolResult', name: 'status', ok: true, result: { ready: '<script>x</script>' } },
      { type: 'SidekickEvent', mode: 'supervision', stage: 'student_interrupted', detail: 'the count is wrong' },
      { type: 'ReplaceChunk', text: 'Corrected answer.' },
    );
    await flush();
    const tool = container.querySelector('.tq-chat-tool')!;
    expect(tool.textContent).toContain('status');
    expect(tool.textContent).toContain('done');
    expect(tool.textContent).toContain('"ready": "<script>x</script>"');
    expect(container.querySelector('.tq-chat-log script')).toBeNull();
    expect(within(log()).getByRole('note').textContent).toBe('Supervision · student_interrupted the count is wrong');
    expect(within(log()).getByText('Corrected answer.')).toBeTruthy();
    expect(within(log()).queryByText(/^Hello/)).toBeNull();

    channel.send({ type: 'Done' });
    backend.streams[0].end();
    await flush();
    expect(backend.saves.at(-1)).toEqual({
      sessionId: args.sessionId,
      messages: [user, { role: 'assistant', content: 'Corrected answer.', attachments: [] }],
    });
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
    // What the turn showed stays with its answer.
    expect(container.querySelector('.tq-chat-tool')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('sends the whole transcript on the next turn, in order', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('one');
    backend.streams[0].channel.send({ type: 'Chunk', text: 'first' }, { type: 'Done' });
    backend.streams[0].end();
    await flush();
    await sendWithEnter('two');
    expect((backend.streams[1].args.messages as ChatMsg[]).map((m) => [m.role, m.content])).toEqual([
      ['user', 'one'],
      ['assistant', 'first'],
      ['user', 'two'],
    ]);
    expect(backend.streams[1].args.sessionId).toBe(backend.streams[0].args.sessionId);
  });

  it('Shift+Enter and an empty message do not send', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await type('line one');
    fireEvent.keyDown(messageBox(), { key: 'Enter', shiftKey: true });
    await flush();
    await sendWithEnter('   ');
    expect(backend.called('chat_stream')).toEqual([]);
  });

  it('shows a turn that could not start as the back end wrote it, and keeps only the question', async () => {
    const backend = chatBackend({ answers: { chat_stream: () => new CommandError('selected slot is not warm') } });
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    expect(screen.getByRole('alert').textContent).toBe('selected slot is not warm');
    expect(backend.saves.map((s) => s.messages.length)).toEqual([1]);
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
  });

  it('shows a failed turn with its partial answer, which is kept', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    const message = 'Conversation runtime stopped after the turn began: stream reset';
    backend.streams[0].channel.send({ type: 'Chunk', text: 'Par' }, { type: 'Error', message }, { type: 'Done' });
    backend.streams[0].end();
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(message);
    expect(backend.saves.at(-1)!.messages.at(-1)).toEqual({ role: 'assistant', content: 'Par', attachments: [] });
  });

  it('says so when a turn ends with no answer, and saves nothing more', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    backend.streams[0].channel.send({ type: 'Done' });
    backend.streams[0].end();
    await flush();
    expect(screen.getByText('No answer came back.')).toBeTruthy();
    expect(backend.saves).toHaveLength(1);
  });

  it('takes records that arrive out of order in index order', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    const id = (backend.streams[0].args.onEvent as { __tq_channel: number }).__tq_channel;
    act(() => {
      window.__tq!.channel(id, 1, { type: 'Chunk', text: 'B' });
      window.__tq!.channel(id, 0, { type: 'Chunk', text: 'A' });
      window.__tq!.channel(id, 2, { type: 'Done' });
    });
    await flush();
    expect(backend.saves.at(-1)!.messages.at(-1)!.content).toBe('AB');
  });

  it('goes on and saves the answer when the view is left during the turn', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    cleanup();
    backend.streams[0].channel.send({ type: 'Chunk', text: 'still here' }, { type: 'Done' });
    backend.streams[0].end();
    await flush();
    expect(backend.saves.at(-1)!.messages.at(-1)!.content).toBe('still here');

    // Coming back shows the newest session again.
    render(<ChatView />);
    await flush();
    expect(backend.called('chat_session_latest')).toHaveLength(2);
  });
});

describe('a failed turn after leaving Chat', () => {
  it.each([
    { name: 'no answer', chunks: [] as string[], answer: null as string | null },
    { name: 'a partial answer', chunks: ['Par'], answer: 'Par' },
  ])('keeps its reason beside the question when the view comes back: $name', async ({ chunks, answer }) => {
    // The back end keeps what was saved and hands it back as the newest session.
    let stored: DesktopChatSession | null = null;
    const backend = chatBackend({
      answers: {
        chat_session_latest: () => stored,
        chat_session_save: (args) => {
          stored = { session_id: args.sessionId as string, messages: structuredClone(args.messages) } as DesktopChatSession;
          return null;
        },
      },
    });
    render(<ChatView />);
    await flush();
    await sendWithEnter('hello');
    const message =
      'The Tarnquiver gateway (route cloud) could not be reached: provider request failed: connect ECONNREFUSED 127.0.0.1:9. Try again once the gateway answers.';
    // The socket's code is said in words; the address and the sentence stay.
    const shown = 'The Tarnquiver gateway (route cloud) could not be reached: provider request failed: nothing answered at 127.0.0.1:9. Try again once the gateway answers.';
    backend.streams[0].channel.send(...chunks.map((text) => ({ type: 'Chunk', text })), { type: 'Error', message }, { type: 'Done' });
    backend.streams[0].end();
    await flush();
    cleanup();
    render(<ChatView />);
    await flush(2);
    expect(log().textContent).toContain('hello');
    expect(screen.getByRole('alert').textContent).toBe(shown);
    if (answer) expect(log().textContent).toContain(answer);
    // The reason comes after the question it answers.
    const text = log().textContent!;
    expect(text.indexOf('hello')).toBeLessThan(text.indexOf(shown));
    // Another session never shows it.
    resetChat();
    cleanup();
    stored = { session_id: 'chat-other', messages: [{ role: 'user', content: 'hello', attachments: [] }] } as DesktopChatSession;
    render(<ChatView />);
    await flush(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('cancelling a turn', () => {
  it('Escape asks the back end to stop the session, and the turn ends as stopped', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    await sendWithEnter('long task');
    const sessionId = backend.streams[0].args.sessionId;

    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(backend.called('conversation_runtime_cancel').map((c) => c.args)).toEqual([{ sessionId }]);
    expect(screen.getByText('Stopping…')).toBeTruthy();

    backend.streams[0].channel.send({ type: 'Chunk', text: 'half' }, { type: 'Done' });
    backend.streams[0].end();
    await flush();
    expect(screen.getByText('Stopped.')).toBeTruthy();
    expect(backend.saves.at(-1)!.messages.at(-1)!.content).toBe('half');
    // Escape with no turn running asks nothing.
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(backend.called('conversation_runtime_cancel')).toHaveLength(1);
  });

  it('asks again while the run has not registered yet, and stops asking once the turn is over', async () => {
    let replies = 0;
    const backend = chatBackend({
      answers: {
        conversation_runtime_cancel: ({ sessionId }) => ({ session_id: sessionId, status: replies++ === 0 ? 'idle' : 'cancelling' }),
      },
    });
    render(<ChatView />);
    await flush();
    await sendWithEnter('task');
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await flush();
    await wait(CANCEL_RETRY_MS + 100);
    expect(backend.called('conversation_runtime_cancel')).toHaveLength(2);
    await wait(CANCEL_RETRY_MS + 100);
    expect(backend.called('conversation_runtime_cancel')).toHaveLength(2);
    backend.streams[0].channel.send({ type: 'Done' });
    await flush();
    expect(screen.getByText('Stopped.')).toBeTruthy();
  });

  it('shows a cancel failure and leaves the turn running', async () => {
    chatBackend({ answers: { conversation_runtime_cancel: () => new CommandError('conversation runtime cancellation returned 500 Internal Server Error') } });
    render(<ChatView />);
    await flush();
    await sendWithEnter('task');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'The turn could not be stopped: conversation runtime cancellation returned 500 Internal Server Error',
    );
    expect(screen.getByRole('button', { name: 'Stop' })).toBeTruthy();
  });
});

describe('opening the view', () => {
  it('shows the most recently updated session with its stored messages', async () => {
    const latest: DesktopChatSession = {
      session_id: 'chat-latest',
      messages: [
        { role: 'user', content: 'What is 2+2?', attachments: [] },
        42,
        { content: 'no role' },
        { role: 'assistant', content: '4' },
      ],
      updated_at: '2026-03-01T00:00:00Z',
    };
    const backend = chatBackend({ latest });
    render(<ChatView />);
    await flush();
    const texts = [...log().querySelectorAll('.tq-chat-text')].map((n) => n.textContent);
    expect(texts).toEqual(['What is 2+2?', '4']);

    await sendWithEnter('And 3+3?');
    expect(backend.streams[0].args.sessionId).toBe('chat-latest');
    expect((backend.streams[0].args.messages as ChatMsg[]).map((m) => m.content)).toEqual(['What is 2+2?', '4', 'And 3+3?']);
  });

  it('starts empty when there is no session, and says so', async () => {
    chatBackend();
    render(<ChatView />);
    await flush();
    expect(screen.getByText('No messages yet')).toBeTruthy();
  });

  it('shows a session that cannot be read as the back end wrote it', async () => {
    chatBackend({ answers: { chat_session_latest: () => new CommandError('saved chat transcript is invalid: EOF while parsing') } });
    render(<ChatView />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('saved chat transcript is invalid: EOF while parsing');
  });

  it('shows stored images fetched from the session', async () => {
    const ref = { id: 'ab'.repeat(32), filename: 'plot.png', mediaType: 'image/png' };
    const backend = chatBackend({
      latest: { session_id: 's1', messages: [{ role: 'user', content: 'see', attachments: [ref] }], updated_at: 'x' },
      answers: { chat_attachments_hydrate: () => [{ ...ref, dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }] },
    });
    render(<ChatView />);
    await flush();
    await flush();
    expect(backend.called('chat_attachments_hydrate').map((c) => c.args)).toEqual([{ sessionId: 's1', attachments: [ref] }]);
    expect(within(log()).getByAltText('plot.png').getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  });
});

describe('the route', () => {
  const select = () => screen.getByLabelText('Route') as HTMLSelectElement;
  const optionText = () => [...select().options].map((o) => [o.textContent, o.disabled]);

  it('on a fresh machine says that nothing can answer yet, what each route needs, and sends nothing', async () => {
    const backend = chatBackend({
      slots: [],
      answers: {
        anthropic_status: () => ({ present: false, source: null }),
        account_status: () => ({ ok: true, configured: false, signed_in: false, auth_mode: null, org_id: null, project_slug: null, api_key_suffix: null, gateway_url: 'https://g', source: 'app-native' }),
      },
    });
    render(<ChatView />);
    await flush(3);
    const card = screen.getByLabelText('What can answer here');
    expect(card.textContent).toContain('Nothing can answer a message on this machine yet');
    expect(within(card).getByRole('link', { name: 'Open Slots' }).getAttribute('href')).toBe('#/residency');
    expect(within(card).getByRole('link', { name: 'Add one in Settings' }).getAttribute('href')).toBe('#/settings');
    expect(screen.getByText('Not signed in to the gateway: Account shows how this build reaches it (a key, or a sign-in where the build has one); or choose a warm slot or an Anthropic model.')).toBeTruthy();
    await sendWithEnter('hello');
    expect(backend.called('chat_stream')).toEqual([]);
  });

  it('with no warm slot and not signed in, starts on an Anthropic model when a key is set', async () => {
    chatBackend({
      slots: [],
      answers: {
        account_status: () => ({ ok: true, configured: false, signed_in: false, auth_mode: null, org_id: null, project_slug: null, api_key_suffix: null, gateway_url: 'https://g', source: 'app-native' }),
      },
    });
    render(<ChatView />);
    await flush(3);
    expect(select().value).toBe(`anthropic:${MODELS[0].id}`);
  });

  it('offers warm slots, the gateway and the Anthropic models, and defaults to a warm slot', async () => {
    chatBackend({ slots: [slot(1, 'loading', 'qwen-7b'), slot(2, 'running', 'gemma-2b')] });
    render(<ChatView />);
    await flush();
    expect(optionText()).toEqual([
      ['Slot 1 · qwen-7b (loading)', true],
      ['Slot 2 · gemma-2b', false],
      ['Tarnquiver gateway', false],
      ['Claude Opus 4.8 — Anthropic · $5/$25 per MTok', false],
      ['Claude Sonnet 5 — Anthropic · $3/$15 per MTok', false],
    ]);
    expect(select().value).toBe('local:2');
  });

  it('follows residency changes until the user picks, then keeps the pick', async () => {
    const backend = chatBackend({ slots: [slot(1, 'stopped')] });
    render(<ChatView />);
    await flush();
    expect(select().value).toBe('cloud');

    act(() => window.__tq!.event('residency-changed', { slots: [slot(1, 'running')], used_gb: 4, usable_gb: 32 }));
    await flush();
    expect(select().value).toBe('local:1');

    fireEvent.change(select(), { target: { value: 'anthropic:claude-sonnet-5' } });
    act(() => window.__tq!.event('residency-changed', { slots: [slot(1, 'running'), slot(3, 'running')], used_gb: 8, usable_gb: 32 }));
    await flush();
    expect(select().value).toBe('anthropic:claude-sonnet-5');

    await sendWithEnter('hi');
    expect(backend.streams[0].args).toMatchObject({ route: 'anthropic:claude-sonnet-5' });
    expect(backend.streams[0].args).not.toHaveProperty('slotId');
  });

  it('will not send on a slot that went cold, and says why', async () => {
    const backend = chatBackend();
    render(<ChatView />);
    await flush();
    act(() => window.__tq!.event('residency-changed', { slots: [slot(1, 'stopped')], used_gb: 0, usable_gb: 32 }));
    await flush();
    await sendWithEnter('hi');
    expect(backend.called('chat_stream')).toEqual([]);
    expect(screen.getByText('Slot 1 is not warm; warm it under Slots first.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('says when there is no Anthropic key, without showing any key', async () => {
    chatBackend({ answers: { anthropic_status: () => ({ present: false, source: null }) } });
    render(<ChatView />);
    await flush();
    fireEvent.change(select(), { target: { value: 'anthropic:claude-opus-4-8' } });
    await type('hi');
    expect(screen.getByText('No Anthropic API key is configured; add one in Settings.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('still offers the gateway when slots and models are unavailable', async () => {
    chatBackend({
      answers: {
        get_residency: () => new CommandError('command get_residency is not available in this build'),
        anthropic_models: () => new CommandError('command anthropic_models is not available in this build'),
      },
    });
    render(<ChatView />);
    await flush();
    expect(select().value).toBe('cloud');
    expect(screen.getByText('Local slots: command get_residency is not available in this build')).toBeTruthy();
    expect(screen.getByText('Anthropic models: command anthropic_models is not available in this build')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('images', () => {
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3];
  const png = (name: string) => new File([Uint8Array.from(PNG)], name, { type: 'image/png' });
  const picker = (container: HTMLElement) => container.querySelector('input[type=file]') as HTMLInputElement;
  const pending = () => screen.queryAllByRole('listitem').filter((li) => li.closest('[aria-label="Images to send"]'));

  it('shows the limits before sending, refuses what breaks them, and sends stored references', async () => {
    const ref = { id: 'cd'.repeat(32), filename: 'shot.png', mediaType: 'image/png' };
    const backend = chatBackend({ answers: { chat_attachments_store: () => [ref] } });
    const { container } = render(<ChatView />);
    await flush();
    expect(screen.getByText(/Up to 4 images per message \(PNG, JPEG, GIF or WebP\), 8 MB each and 24 MB together\./)).toBeTruthy();

    const big = new File([new Uint8Array(8 * 1024 * 1024 + 1)], 'big.png', { type: 'image/png' });
    const fake = new File(['not an image'], 'notes.png', { type: 'image/png' });
    fireEvent.change(picker(container), { target: { files: [png('shot.png'), big, fake] } });
    await settle();
    expect(pending().map((li) => li.textContent)).toEqual(['shot.png×']);
    expect(screen.getAllByRole('alert').map((a) => a.textContent)).toEqual([
      'big.png is 8.0 MB; each image may be at most 8 MB.',
      'notes.png is not a PNG, JPEG, GIF or WebP image.',
    ]);

    await sendWithEnter('what is this?');
    expect(backend.called('chat_attachments_store').map((c) => c.args)).toEqual([
      {
        sessionId: backend.streams[0].args.sessionId,
        attachments: [{ filename: 'shot.png', mediaType: 'image/png', dataUrl: 'data:image/png;base64,iVBORw0KGgoBAgM=' }],
      },
    ]);
    expect(backend.streams[0].args.messages).toEqual([{ role: 'user', content: 'what is this?', attachments: [ref] }]);
    expect(pending()).toEqual([]);
  });

  it('takes dropped images and keeps at most four', async () => {
    chatBackend();
    render(<ChatView />);
    await flush();
    const form = screen.getByRole('form', { name: 'New message' });
    fireEvent.drop(form, { dataTransfer: { files: ['a', 'b', 'c', 'd', 'e'].map((n) => png(`${n}.png`)) } });
    await settle();
    expect(pending()).toHaveLength(4);
    expect(screen.getByRole('alert').textContent).toBe('e.png: a message holds at most 4 images.');
    fireEvent.click(screen.getByRole('button', { name: 'Remove b.png' }));
    expect(pending().map((li) => li.textContent)).toEqual(['a.png×', 'c.png×', 'd.png×']);
  });

  it('keeps the message and images when storing them fails', async () => {
    const backend = chatBackend({ answers: { chat_attachments_store: () => new CommandError('unsupported image type: image/bmp') } });
    const { container } = render(<ChatView />);
    await flush();
    fireEvent.change(picker(container), { target: { files: [png('shot.png')] } });
    await settle();
    await sendWithEnter('look');
    expect(screen.getByRole('alert').textContent).toBe('unsupported image type: image/bmp');
    expect(messageBox().value).toBe('look');
    expect(pending()).toHaveLength(1);
    expect(backend.called('chat_stream')).toEqual([]);
  });

  it('will not send images on an Anthropic route', async () => {
    const backend = chatBackend();
    const { container } = render(<ChatView />);
    await flush();
    fireEvent.change(screen.getByLabelText('Route'), { target: { value: 'anthropic:claude-sonnet-5' } });
    fireEvent.change(picker(container), { target: { files: [png('shot.png')] } });
    await settle();
    await sendWithEnter('look');
    expect(screen.getByText('Image attachments need a local model or the Tarnquiver gateway.')).toBeTruthy();
    expect(backend.called('chat_attachments_store')).toEqual([]);
  });
});

describe('sessions', () => {
  const summary = (id: string, title: string) => ({
    session_id: id,
    title,
    message_count: 2,
    updated_at: '2026-01-02T03:04:05Z',
    archived_at: null,
  });

  it('opens a listed session, and leaves it for a new chat when it is archived', async () => {
    const backend = chatBackend({
      latest: { session_id: 'a', messages: [{ role: 'user', content: 'first' }], updated_at: 'x' },
      answers: {
        chat_sessions_list: () => [summary('a', 'first'), summary('b', 'second')],
        chat_session_get: ({ sessionId }) => ({ session_id: sessionId, messages: [{ role: 'user', content: `text of ${String(sessionId)}` }], updated_at: 'x' }),
        chat_session_archive: () => true,
      },
    });
    render(<ChatView />);
    await flush();
    const sessions = screen.getByRole('region', { name: 'Sessions' });
    expect(within(sessions).getByRole('button', { name: 'first' }).getAttribute('aria-current')).toBe('true');

    fireEvent.click(within(sessions).getByRole('button', { name: 'second' }));
    await flush();
    expect(backend.called('chat_session_get').map((c) => c.args)).toEqual([{ sessionId: 'b' }]);
    expect(within(log()).getByText('text of b')).toBeTruthy();

    fireEvent.click(within(sessions).getByRole('button', { name: 'Archive second' }));
    await flush();
    expect(backend.called('chat_session_archive').map((c) => c.args)).toEqual([{ sessionId: 'b' }]);
    expect(screen.getByText('No messages yet')).toBeTruthy();
  });

  it('archiving all leaves the open conversation for a new one', async () => {
    const backend = chatBackend({
      latest: { session_id: 'a', messages: [{ role: 'user', content: 'first' }], updated_at: 'x' },
      answers: { chat_sessions_list: () => [summary('a', 'first')], chat_sessions_archive_all: () => 1 },
    });
    render(<ChatView />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Archive all' }));
    await flush();
    expect(screen.getByText('Archived 1 session.')).toBeTruthy();
    expect(screen.getByText('No messages yet')).toBeTruthy();
    await sendWithEnter('fresh start');
    expect(backend.streams[0].args.sessionId).not.toBe('a');
  });

  it('keeps other sessions closed while a turn runs, and lists the session once it is saved', async () => {
    let listed: ReturnType<typeof summary>[] = [summary('old', 'older')];
    const backend = chatBackend({ answers: { chat_sessions_list: () => listed } });
    render(<ChatView />);
    await flush();
    listed = [summary('new', 'hi'), ...listed];
    await sendWithEnter('hi');
    const sessions = screen.getByRole('region', { name: 'Sessions' });
    expect((within(sessions).getByRole('button', { name: 'older' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'New chat' }) as HTMLButtonElement).disabled).toBe(true);
    expect(backend.called('chat_sessions_list').length).toBeGreaterThanOrEqual(2);
    expect(within(sessions).getByRole('button', { name: 'hi' })).toBeTruthy();
  });
});
