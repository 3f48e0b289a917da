import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import { focusTarget, viewFromHash } from '../src/navigation';
import { emit, fakeBackend } from './fakeBackend';

afterEach(() => {
  cleanup();
  delete window.webkit;
  window.location.hash = '';
});

describe('server focus', () => {
  it.each([
    [{ view: 'models' }, 'models'],
    [{ view: 'Slots' }, 'residency'],
    [{ pane: ' settings ' }, 'settings'],
    [{ view: 'nowhere', session: 's-1' }, 'chat'],
    [{ model: 'gemma' }, 'models'],
    [{ pane: 'explore', view: 'tasks', session: 's-1' }, 'traces'],
    [{ view: null, pane: null, session: null, model: null }, null],
    [{ view: 42 }, null],
    [null, null],
  ])('%j points at %s', (focus, want) => {
    expect(focusTarget(focus as never)).toBe(want);
  });

  it('moves the window to the view an outside agent names and ignores a stray payload', async () => {
    fakeBackend({});
    window.location.hash = '#/chat';
    render(<App />);
    await act(async () => {
      emit('server-focus', { view: '<img src=x onerror=alert(1)>', pane: null, session: null, model: null });
    });
    expect(viewFromHash(window.location.hash)).toBe('chat');
    await act(async () => {
      emit('server-focus', { view: 'status', pane: null, session: null, model: null });
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(viewFromHash(window.location.hash)).toBe('status');
    expect(document.querySelector('img')).toBeNull();
  });
});
