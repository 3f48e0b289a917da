import { useState } from 'react';
import { useBackendEvent } from '../ui/hooks';

/** A place where calls wait their turn, as the back end reports it. */
export interface PlaceWaiting {
  place: string;
  running: number;
  waiting: number;
}

/** What was started, by the place where it waits its turn: one and many. */
const STARTED: Record<string, [string, string]> = {
  'tarnquiver (readiness checks)': ['check of the conversation runtime', 'checks of the conversation runtime'],
  'tarnquiver (runtime repairs)': ['repair of the conversation runtime', 'repairs of the conversation runtime'],
  'tarnquiver (predictions)': ['classifier prediction', 'classifier predictions'],
  'tarnquiver (listings)': ['listing of classifiers', 'listings of classifiers'],
  'tarnquiver (long jobs)': ['dataset or training job', 'dataset or training jobs'],
  'tarnquiver (training doctor)': ['training check of a workload', 'training checks of workloads'],
  'tarnquiver (explore scans)': ['explore scan stage', 'explore scan stages'],
  'tarnquiver (agent tools)': ['tool call of a chat model', 'tool calls of chat models'],
  'tarnquiver (health checks)': ['toolchain check', 'toolchain checks'],
  'tarnquiver (model runtime checks)': ['check of the local model runtime', 'checks of the local model runtime'],
  'tarnquiver (model runtime installs)': ['install of the local model runtime', 'installs of the local model runtime'],
  'tarnquiver (tool proofs)': ['tool proof run', 'tool proof runs'],
  'tarnquiver (tool proof readings)': ['tool proof listing', 'tool proof listings'],
  'tarnquiver (tiebreakers)': ['remote review', 'remote reviews'],
  'tarnquiver (tiebreaker judgments)': ['judgment of a remote review', 'judgments of remote reviews'],
  'tarnquiver (lineage)': ['experiment record or comparison', 'experiment records or comparisons'],
  'tarnquiver (benchmark builds)': ['benchmark build', 'benchmark builds'],
  'tarnquiver (account calls)': ['account request', 'account requests'],
  'conversation runs over TLS': ['conversation turn', 'conversation turns'],
  'market data': ['market data request', 'market data requests'],
  'training service (starts)': ['remote training start', 'remote training starts'],
  'training service (polls)': ['remote training status check', 'remote training status checks'],
  'training service (cancels)': ['remote training cancel', 'remote training cancels'],
};

/** What waits at a place, in the user's words: one and many. */
export function startedAt(place: string): [string, string] {
  const known = STARTED[place];
  if (known) return known;
  const slot = /^conversation turns \(slot (\d+)\)$/.exec(place)?.[1];
  if (slot) return [`conversation turn on slot ${slot}`, `conversation turns on slot ${slot}`];
  const db = /^queries on (.+)\.sqlite$/.exec(place)?.[1];
  if (db) return [`explore query on ${db}`, `explore queries on ${db}`];
  if (place === 'temporary disk of explore queries') {
    return ['explore query waiting for temporary disk', 'explore queries waiting for temporary disk'];
  }
  const thing = /^window commands on (.+)$/.exec(place)?.[1];
  if (thing) return [`change to ${thing}`, `changes to ${thing}`];
  // A command of the tool that no kind names waits in a place of its own verb.
  const verb = /^tarnquiver \((.+)\)$/.exec(place)?.[1];
  if (verb) return [`“tarnquiver ${verb}” command`, `“tarnquiver ${verb}” commands`];
  return [`call to ${place}`, `calls to ${place}`];
}

/** 1st, 2nd, 3rd, 4th, … 11th, 12th, 13th, … 21st. */
export function ordinal(n: number): string {
  const tens = n % 100;
  const suffix = tens >= 11 && tens <= 13 ? 'th' : (['th', 'st', 'nd', 'rd'][n % 10] ?? 'th');
  return `${n}${suffix}`;
}

/**
 * The sentence for one place: what was started and where it stands. The latest to start has every
 * other waiting one ahead of it.
 */
export function waitingText(p: PlaceWaiting): string {
  const [one, many] = startedAt(p.place);
  const running = p.running === 0 ? 'none has started yet' : p.running === 1 ? '1 is running' : `${p.running} are running`;
  if (p.waiting === 1) return `${/^[aeiou]/i.test(one) ? 'An' : 'A'} ${one} is waiting to start: ${running}, and it is next in line.`;
  return `${p.waiting} ${many} are waiting to start: ${running}, and the latest is ${ordinal(p.waiting)} in line.`;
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
