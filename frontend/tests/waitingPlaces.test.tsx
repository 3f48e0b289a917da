import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ordinal, WaitingPlaces, waitingText } from '../src/app/WaitingPlaces';
import { emit, fakeBackend } from './fakeBackend';

describe('waiting calls', () => {
  it('tells the window where calls wait and how many are ahead, and clears when none wait', () => {
    fakeBackend({});
    render(<WaitingPlaces />);
    expect(screen.queryByRole('status', { name: 'Waiting calls' })).toBeNull();
    act(() => emit('place-waiting', { place: 'tarnquiver (tiebreakers)', running: 2, waiting: 1 }));
    expect(screen.getByRole('status', { name: 'Waiting calls' }).textContent).toBe(
      'A remote review is waiting to start: 2 are running, and it is next in line.',
    );
    act(() => emit('place-waiting', { place: 'tarnquiver (account calls)', running: 2, waiting: 3 }));
    expect(screen.getByRole('status', { name: 'Waiting calls' }).textContent).toContain(
      '3 account requests are waiting to start: 2 are running, and the latest is 3rd in line.',
    );
    act(() => emit('place-waiting', { place: 'tarnquiver (tiebreakers)', running: 2, waiting: 0 }));
    act(() => emit('place-waiting', { place: 'tarnquiver (account calls)', running: 1, waiting: 0 }));
    expect(screen.queryByRole('status', { name: 'Waiting calls' })).toBeNull();
  });

  it.each([
    [{ place: 'tarnquiver (long jobs)', running: 4, waiting: 12 }, '12 dataset or training jobs are waiting to start: 4 are running, and the latest is 12th in line.'],
    [{ place: 'tarnquiver (explore scans)', running: 1, waiting: 1 }, 'An explore scan stage is waiting to start: 1 is running, and it is next in line.'],
    [{ place: 'training service (polls)', running: 4, waiting: 21 }, '21 remote training status checks are waiting to start: 4 are running, and the latest is 21st in line.'],
    [{ place: 'tarnquiver (platforms)', running: 2, waiting: 1 }, 'A “tarnquiver platforms” command is waiting to start: 2 are running, and it is next in line.'],
    [{ place: 'conversation turns (slot 2)', running: 8, waiting: 40 }, '40 conversation turns on slot 2 are waiting to start: 8 are running, and the latest is 40th in line.'],
    [{ place: 'queries on traces.sqlite', running: 4, waiting: 1 }, 'An explore query on traces is waiting to start: 4 are running, and it is next in line.'],
    [{ place: 'window commands on settings', running: 1, waiting: 2 }, '2 changes to settings are waiting to start: 1 is running, and the latest is 2nd in line.'],
    [{ place: 'somewhere new', running: 0, waiting: 2 }, '2 calls to somewhere new are waiting to start: none has started yet, and the latest is 2nd in line.'],
  ])('says what waits at %j in words, never the internal place', (place, text) => {
    expect(waitingText(place)).toBe(text);
  });

  it('numbers places in line in words', () => {
    expect([1, 2, 3, 4, 11, 12, 13, 21, 22, 23, 101, 111].map(ordinal)).toEqual(
      ['1st', '2nd', '3rd', '4th', '11th', '12th', '13th', '21st', '22nd', '23rd', '101st', '111th'],
    );
  });
});
