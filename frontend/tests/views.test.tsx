import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ChatSessionSummary } from '../src/commands';
import { ChatView } from '../src/views/ChatView';
import { parsePort, SettingsView } from '../src/views/SettingsView';
import { CommandError, fakeBackend, flush } from './fakeBackend';

// The settings commands over a small store; `anthropic_key_set` keeps only whether a key is set.
function settingsBackend(
  store: Record<string, string> = {},
  extra: Record<string, (args: Record<string, unknown>) => unknown> = {},
) {
  let keyStored = false;
  const anthropic = () => ({ present: keyStored, source: keyStored ? 'settings' : null });
  return fakeBackend({
    get_setting: ({ key }) => store[key as string] ?? null,
    set_setting: ({ key, value }) => {
      store[key as string] = value as string;
      return null;
    },
    anthropic_status: anthropic,
    anthropic_key_set: ({ key }) => {
      keyStored = String(key).trim() !== '';
      return anthropic();
    },
    ...extra,
  });
}

describe('settings', () => {
  it('shows the stored port and saves a new one as text', async () => {
    const store: Record<string, string> = { server_port: '18000' };
    const backend = settingsBackend(store);
    render(<SettingsView />);
    await flush();
    const port = screen.getByLabelText('Port') as HTMLInputElement;
    expect(port.value).toBe('18000');

    fireEvent.change(port, { target: { value: ' 19001 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(backend.called('set_setting').map((c) => c.args)).toEqual([{ key: 'server_port', value: '19001' }]);
    expect(screen.getByText(/^Saved/)).toBeTruthy();
  });

  it.each(['0', '65536', '80a', '-1', '8080.5', ''])('refuses the port %j without writing', async (text) => {
    const backend = settingsBackend();
    render(<SettingsView />);
    await flush();
    fireEvent.change(screen.getByLabelText('Port'), { target: { value: text } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(backend.called('set_setting')).toEqual([]);
    expect(screen.getByRole('alert').textContent).toBe('Enter a whole number from 1 to 65535.');
  });

  it('accepts the port range ends', () => {
    expect([parsePort('1'), parsePort('65535')]).toEqual([1, 65535]);
  });

  it('sets the Anthropic key through its command, shows only whether one is present, never the key', async () => {
    const secret = 'sk-test-0123456789';
    const backend = settingsBackend();
    const { container } = render(<SettingsView />);
    await flush();
    expect(screen.getByText('No key')).toBeTruthy();
    const field = screen.getByLabelText('API key') as HTMLInputElement;
    expect(field.type).toBe('password');

    fireEvent.change(field, { target: { value: `${secret}\n` } });
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await flush();

    expect(backend.called('anthropic_key_set').map((c) => c.args)).toEqual([{ key: secret }]);
    expect(backend.called('set_setting')).toEqual([]);
    expect(backend.called('get_setting').map((c) => c.args.key)).not.toContain('anthropic.api_key');
    expect(field.value).toBe('');
    expect(container.innerHTML).not.toContain(secret);
    expect(screen.getByText('Key present')).toBeTruthy();
    expect(screen.getByText('A key is stored on this machine.')).toBeTruthy();
  });

  it('clears the key field even when storing the key fails', async () => {
    const secret = 'sk-test-abcdefghij';
    settingsBackend({}, { anthropic_key_set: () => new CommandError('database unavailable') });
    const { container } = render(<SettingsView />);
    await flush();
    const field = screen.getByLabelText('API key') as HTMLInputElement;
    fireEvent.change(field, { target: { value: secret } });
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('database unavailable');
    expect(field.value).toBe('');
    expect(container.innerHTML).not.toContain(secret);
  });

  it.each([
    ['enabled', true],
    ['true', true],
    ['on', true],
    ['On', false],
    [' on', false],
    ['disabled', false],
    [undefined, false],
  ])('reads supervision %j as %s, and the switch writes the opposite', async (stored, on) => {
    const store: Record<string, string> = stored === undefined ? {} : { 'conversation.supervision': stored };
    const backend = settingsBackend(store);
    render(<SettingsView />);
    await flush();
    const toggle = screen.getByRole('switch', { name: 'Supervise chat turns' });
    expect(toggle.getAttribute('aria-checked')).toBe(String(on));
    fireEvent.click(toggle);
    await flush();
    expect(backend.called('set_setting').map((c) => c.args)).toEqual([
      { key: 'conversation.supervision', value: on ? 'disabled' : 'enabled' },
    ]);
    expect(toggle.getAttribute('aria-checked')).toBe(String(!on));
  });

  it('shows the back end error text unchanged', async () => {
    settingsBackend(
      {},
      {
        get_setting: () => new CommandError('db connection lock poisoned'),
        set_app_icon: ({ iconId }) => new CommandError(`read icon failed: no such file (${String(iconId)})`),
      },
    );
    render(<SettingsView />);
    await flush();
    const alerts = () => screen.getAllByRole('alert').map((n) => n.textContent);
    expect(alerts()).toEqual(['db connection lock poisoned', 'db connection lock poisoned']);
    fireEvent.click(screen.getByRole('button', { name: 'Paper' }));
    await flush();
    expect(alerts()).toContain('read icon failed: no such file (paper)');
  });

  it('says when this build cannot tell whether a key is set', async () => {
    settingsBackend({}, { anthropic_status: () => new CommandError('command anthropic_status is not available in this build') });
    render(<SettingsView />);
    await flush();
    expect(screen.getByText('The key status is not available in this build')).toBeTruthy();
  });

  it('sets the app icon by id and marks the one the back end confirmed', async () => {
    const backend = settingsBackend({}, { set_app_icon: ({ iconId }) => iconId });
    render(<SettingsView />);
    await flush();
    const group = screen.getByRole('group', { name: 'App icon' });
    const buttons = within(group).getAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(['Stamp', 'Paper', 'Graphite', 'Classic']);
    expect(buttons.map((b) => b.querySelector('img')!.getAttribute('src'))).toEqual([
      '/brand/app-icons/stamp.png',
      '/brand/app-icons/paper.png',
      '/brand/app-icons/graphite.png',
      '/brand/app-icons/classic.png',
    ]);

    fireEvent.click(buttons[2]);
    await flush();
    expect(backend.called('set_app_icon').map((c) => c.args)).toEqual([{ iconId: 'graphite' }]);
    expect(buttons.map((b) => b.getAttribute('aria-pressed'))).toEqual(['false', 'false', 'true', 'false']);
  });
});

describe('chat sessions', () => {
  const row = (id: string, title: string, archived_at: string | null = null): ChatSessionSummary => ({
    session_id: id,
    title,
    message_count: 2,
    updated_at: '2026-01-02T03:04:05Z',
    archived_at,
  });

  // The view also reads the newest session and the routes; these tests need none of them.
  const quiet = {
    chat_session_latest: () => null,
    get_residency: () => ({ slots: [], used_gb: 0, usable_gb: 0 }),
    anthropic_models: () => [],
    anthropic_status: () => ({ present: false, source: null }),
  };

  // A small store with live and archived sessions, answering like the back end.
  function sessionsBackend() {
    const sessions = [row('a', 'First question'), row('b', ''), row('c', 'Old one', '2026-01-01T00:00:00Z')];
    const move = (id: unknown, fromArchived: boolean, archivedAt: string | null) => {
      const s = sessions.find((x) => x.session_id === id && (x.archived_at !== null) === fromArchived);
      if (s) s.archived_at = archivedAt;
      return Boolean(s);
    };
    return fakeBackend({
      ...quiet,
      chat_sessions_list: ({ archived }) => sessions.filter((s) => (s.archived_at !== null) === Boolean(archived)),
      chat_session_archive: ({ sessionId }) => move(sessionId, false, '2026-02-01T00:00:00Z'),
      chat_session_restore: ({ sessionId }) => move(sessionId, true, null),
      chat_sessions_archive_all: () => {
        const live = sessions.filter((s) => s.archived_at === null);
        live.forEach((s) => (s.archived_at = '2026-02-01T00:00:00Z'));
        return live.length;
      },
    });
  }

  const titles = () =>
    within(screen.getByRole('region', { name: 'Sessions' }))
      .queryAllByRole('listitem')
      .map((li) => li.querySelector('.tq-list__title')!.textContent);

  it('lists live sessions, archives one by its id and lists it again under archived', async () => {
    const backend = sessionsBackend();
    render(<ChatView />);
    await flush();
    expect(titles()).toEqual(['First question', 'Untitled session']);

    const first = screen.getAllByRole('listitem')[0];
    fireEvent.click(within(first).getByRole('button', { name: 'Archive First question' }));
    await flush();
    expect(backend.called('chat_session_archive').map((c) => c.args)).toEqual([{ sessionId: 'a' }]);
    expect(titles()).toEqual(['Untitled session']);

    fireEvent.click(screen.getByRole('button', { name: 'Archived' }));
    await flush();
    expect(backend.called('chat_sessions_list').at(-1)!.args).toMatchObject({ archived: true });
    expect(titles()).toEqual(['First question', 'Old one']);

    const old = screen.getAllByRole('listitem')[1];
    fireEvent.click(within(old).getByRole('button', { name: 'Restore Old one' }));
    await flush();
    expect(backend.called('chat_session_restore').map((c) => c.args)).toEqual([{ sessionId: 'c' }]);
    expect(titles()).toEqual(['First question']);
  });

  it('archives all live sessions and says how many', async () => {
    sessionsBackend();
    render(<ChatView />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Archive all' }));
    await flush();
    expect(screen.getByText('Archived 2 sessions.')).toBeTruthy();
    expect(titles()).toEqual([]);
    expect(screen.getByText('No sessions yet')).toBeTruthy();
  });

  it('shows a list failure as the back end wrote it', async () => {
    fakeBackend({ ...quiet, chat_sessions_list: () => new CommandError('saved legacy chat transcript is invalid: expected value at line 1 column 1') });
    render(<ChatView />);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(
      'saved legacy chat transcript is invalid: expected value at line 1 column 1',
    );
  });
});
