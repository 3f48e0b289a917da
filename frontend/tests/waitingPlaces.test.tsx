import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { WaitingPlaces } from '../src/app/WaitingPlaces';
import { emit, fakeBackend } from './fakeBackend';

describe('waiting calls', () => {
  it('tells the window where calls wait and how many are ahead, and clears when none wait', () => {
    fakeBackend({});
    render(<WaitingPlaces />);
    expect(screen.queryByRole('status', { name: 'Waiting calls' })).toBeNull();
    act(() => emit('place-waiting', { place: 'tarnquiver (tiebreakers)', running: 2, waiting: 1 }));
    expect(screen.getByRole('status', { name: 'Waiting calls' }).textContent).toBe(
      '1 call is waiting for a place in tarnquiver (tiebreakers) (2 running); the newest has 0 ahead of it.',
    );
    act(() => emit('place-waiting', { place: 'tarnquiver (account calls)', running: 2, waiting: 3 }));
    expect(screen.getByRole('status', { name: 'Waiting calls' }).textContent).toContain(
      '3 calls are waiting for a place in tarnquiver (account calls) (2 running); the newest has 2 ahead of it.',
    );
    act(() => emit('place-waiting', { place: 'tarnquiver (tiebreakers)', running: 2, waiting: 0 }));
    act(() => emit('place-waiting', { place: 'tarnquiver (account calls)', running: 1, waiting: 0 }));
    expect(screen.queryByRole('status', { name: 'Waiting calls' })).toBeNull();
  });
});
