import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { UpdateCheck } from '../src/app/UpdateCheck';
import { CommandError, emit, fakeBackend, flush } from './fakeBackend';

const region = () => screen.getByRole('region', { name: 'Update check' });

describe('check for updates', () => {
  it('stays silent until the menu or the tray asks', async () => {
    const backend = fakeBackend({});
    render(<UpdateCheck />);
    await flush();
    expect(screen.queryByRole('region', { name: 'Update check' })).toBeNull();
    expect(backend.calls).toEqual([]);
  });

  it.each([
    {
      name: 'a newer release',
      answer: () => ({ available: true, currentVersion: '0.3.44', version: '0.4.0' }),
      shown: 'Tarnquiver 0.4.0 is available (this is 0.3.44).',
      install: true,
    },
    { name: 'nothing newer', answer: () => null, shown: 'Tarnquiver is up to date', install: false },
    {
      name: 'no feed configured',
      answer: () => new CommandError('updater is not configured: no release feed or public key'),
      shown: 'start it with TARNQUIVER_UPDATER_ENDPOINT set to the feed’s latest.json address and TARNQUIVER_UPDATER_PUBKEY to its public key, then check again.',
      install: false,
    },
    {
      name: 'a feed out of reach',
      answer: () => new CommandError('updater fetch failed: http://127.0.0.1:9/latest.json answered 503'),
      shown: 'The update check failed: updater fetch failed: http://127.0.0.1:9/latest.json answered 503',
      install: false,
    },
  ])('checks once per request and says what it found: $name', async ({ answer, shown, install }) => {
    const backend = fakeBackend({ 'plugin:updater|check': answer });
    render(<UpdateCheck />);
    act(() => emit('check-for-updates', null));
    // A second request while the first is checking joins it.
    act(() => emit('check-for-updates', null));
    expect(within(region()).getByText(/Checking the release feed/)).toBeTruthy();
    await flush(2);
    expect(backend.called('plugin:updater|check')).toHaveLength(1);
    expect(region().textContent).toContain(shown);
    // Only what this build offers: the Settings view has no updater settings.
    expect(region().textContent).not.toMatch(/updater\.(endpoint|pubkey)/);
    expect(within(region()).queryByRole('button', { name: 'Download and install' }) !== null).toBe(install);
    fireEvent.click(within(region()).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('region', { name: 'Update check' })).toBeNull();
    act(() => emit('check-for-updates', null));
    await flush(2);
    expect(backend.called('plugin:updater|check')).toHaveLength(2);
  });

  it('installs only when asked and names a signature that does not verify', async () => {
    let verified = false;
    const backend = fakeBackend({
      'plugin:updater|check': () => ({ available: true, currentVersion: '0.3.44', version: '0.4.0' }),
      'plugin:updater|download_and_install': () =>
        verified ? null : new CommandError('update signature does not verify'),
    });
    render(<UpdateCheck />);
    act(() => emit('check-for-updates', null));
    await flush(2);
    expect(backend.called('plugin:updater|download_and_install')).toHaveLength(0);
    fireEvent.click(within(region()).getByRole('button', { name: 'Download and install' }));
    await flush(2);
    expect(region().textContent).toContain('Tarnquiver 0.4.0 could not be installed: update signature does not verify');
    verified = true;
    act(() => emit('check-for-updates', null));
    await flush(2);
    fireEvent.click(within(region()).getByRole('button', { name: 'Download and install' }));
    await flush(2);
    expect(region().textContent).toContain('Tarnquiver 0.4.0 is installed. Quit Tarnquiver and start it again');
  });
});
