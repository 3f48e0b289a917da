import { describe, expect, it } from 'vitest';
import { distinctLabels } from '../src/ui/charts';
import { busyRunStep, codesInWords, countsInText, formatCount, formatDuration, formatTime, noteParts, plural, toolMessage } from '../src/ui/format';

describe('formatting helpers', () => {
  it.each([
    ['benchmark run already in progress: fusion-1797352922771', 'run fusion-1797352922771 is still going'],
    ['benchmark run already in progress: agent-run-rv7', 'Benchmarks → Runs lists the rows it has finished so far, under run ids that begin with agent-run-rv7'],
    ['benchmark run already in progress', null],
    ['slot 1 is not warm; warm it first', null],
    [null, null],
  ])('a refusal %j is followed by the next step %j', (message, step) => {
    const got = busyRunStep(message);
    if (step === null) expect(got).toBeNull();
    else expect(got).toContain(step);
  });

  it('writes stamps as local time to the second, whatever their fraction, and leaves non-times alone', () => {
    // The expected text is built from the same instant in this machine's zone.
    const local = (iso: string) => {
      const d = new Date(iso);
      const p = (n: number) => String(n).padStart(2, '0');
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
    };
    const cases: [string | number | null, string][] = [
      ['2026-12-14T17:26:18.123456789Z', local('2026-12-14T17:26:18.123Z')],
      ['2026-12-14T17:26:18+02:00', local('2026-12-14T15:26:18Z')],
      [1_765_000_000, local(new Date(1_765_000_000_000).toISOString())],
      ['yesterday', 'yesterday'],
      [null, '—'],
    ];
    for (const [stamp, text] of cases) expect(formatTime(stamp)).toBe(text);
  });

  it('gives durations and counts in words a person reads', () => {
    expect([850, 12_340, 245_000, 7_380_000, -1].map(formatDuration)).toEqual(['850 ms', '12.3 s', '4 min 05 s', '2 h 03 min', '—']);
    expect([plural(1, 'example'), plural(2, 'example'), plural(0, 'entry', 'entries')]).toEqual(['1 example', '2 examples', '0 entries']);
    expect([0, 999, 4096, 50_000, 1_234_567, Number.NaN].map(formatCount)).toEqual(['0', '999', '4,096', '50,000', '1,234,567', '—']);
    // Counts in a back-end sentence, grouped the same way; digits in a word, a decimal or a
    // number grouped already stay as they came.
    expect(countsInText('48000 row(s); 1753 more, 999 less')).toBe('48,000 row(s); 1,753 more, 999 less');
    expect(countsInText('v2024a id_12345 3.14159 12,345 1234567.5 run 1234567890123456789')).toBe(
      'v2024a id_12345 3.14159 12,345 1234567.5 run 1,234,567,890,123,456,789',
    );
  });

  it.each([
    // The address stays; the full stop after it is the sentence's.
    [
      'Anthropic (route anthropic) could not be reached: provider request failed: connect ECONNREFUSED 127.0.0.1:9. Try again once Anthropic answers.',
      'Anthropic (route anthropic) could not be reached: provider request failed: nothing answered at 127.0.0.1:9. Try again once Anthropic answers.',
    ],
    ['connect ECONNREFUSED ::1:8089', 'nothing answered at ::1:8089'],
    ['could not be reached: connect ECONNREFUSED. Try again', 'could not be reached: nothing answered. Try again'],
    ['failed: connect ETIMEDOUT 10.0.0.1:443', 'failed: 10.0.0.1:443 did not answer in time'],
    ['failed: connect EHOSTUNREACH 10.0.0.1:443 - Local (10.0.0.2:5123)', 'failed: no route leads to 10.0.0.1:443'],
    ['failed: connect ENETUNREACH 2001:db8::1:443 - Local (:::0)', 'failed: no network reaches 2001:db8::1:443'],
    ['failed: getaddrinfo ENOTFOUND api.anthropic.com', 'failed: the name api.anthropic.com was not found'],
    ['failed: getaddrinfo EAI_AGAIN gateway.example (twice)', 'failed: the name gateway.example could not be looked up (twice)'],
    ['failed: read ECONNRESET', 'failed: the other side dropped the connection'],
    // Texts without a socket code, and codes outside node's phrase, stay as they came.
    ['HTTP 500: ECONNREFUSED_FOO is a field name', 'HTTP 500: ECONNREFUSED_FOO is a field name'],
    ['slot 1 is not warm', 'slot 1 is not warm'],
  ])('says the socket codes in %j in words', (text, words) => {
    expect(codesInWords(text)).toBe(words);
  });

  it('finds the sentence in a tool answer, and nothing in plain text', () => {
    expect(toolMessage('{"ok":false,"message":"MLX needs macOS"}\ntarnquiver: MLX needs macOS')).toBe('MLX needs macOS');
    expect(toolMessage('{"error":{"message":"no key"}}')).toBe('no key');
    expect(toolMessage('plain failure: {"not json')).toBeNull();
    expect(noteParts('executed:local; status=ok;  ;bare')).toEqual([['executed', 'local'], ['status', 'ok'], ['bare', '']]);
  });

  it('cuts chart labels so that different series never read the same', () => {
    const labels = distinctLabels(['fusion-17970001-local-main', 'fusion-17970001-gateway-glm', 'short'], 12);
    expect(new Set(labels).size).toBe(3);
    expect(labels.every((l) => l.length <= 12)).toBe(true);
    expect(labels[2]).toBe('short');
    // Labels that were never alike keep the plain cut.
    expect(distinctLabels(['alpha-long-name-1', 'beta-long-name-2'], 8)).toEqual(['alpha-l…', 'beta-lo…']);
  });
});
