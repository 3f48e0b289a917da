import { useState } from 'react';
import { useBackendEvent } from '../ui/hooks';

/** A place where calls wait their turn, as the back end reports it. */
export interface PlaceWaiting {
  place: string;
  running: number;
  waiting: number;
}

/** The sentence for one place: a call that just started waiting has the others ahead of it. */
export function waitingText(p: PlaceWaiting): string {
  const calls = p.waiting === 1 ? '1 call is' : `${p.waiting} calls are`;
  const ahead = p.waiting - 1;
  return `${calls} waiting for a place in ${p.place} (${p.running} running); the newest has ${ahead} ahead of it.`;
}

/** Places with waiting calls, newest report first; a place leaves when nothing waits there. */
export function nextPlaces(places: PlaceWaiting[], report: PlaceWaiting): PlaceWaiting[] {
  const others = places.filter((p) => p.place !== report.place);
  return report.waiting > 0 ? [report, ...others] : others;
}

export function WaitingPlaces() {
  const [places, setPlaces] = useState<PlaceWaiting[]>([]);
  useBackendEvent<PlaceWaiting>('place-waiting', (report) => {
    if (!report || typeof report.place !== 'string' || typeof report.waiting !== 'number') return;
    setPlaces((now) => nextPlaces(now, report));
  });
  if (places.length === 0) return null;
  return (
    <div className="tq-muted tq-small" role="status" aria-label="Waiting calls">
      {places.map((p) => (
        <p key={p.place}>{waitingText(p)}</p>
      ))}
    </div>
  );
}
