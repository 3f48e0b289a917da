import { describe, expect, it } from 'vitest';
import type { ChatEvent } from '../src/chatCommands';
import { refusal, sniffImageType, toUpload } from '../src/views/chat/attachments';
import { readTranscript } from '../src/views/chat/store';
import { applyEvent, newTurn, type TurnState } from '../src/views/chat/turn';

const play = (events: ChatEvent[], start: TurnState = newTurn()) => events.reduce(applyEvent, start);

describe('turn records', () => {
  it('gives each result to the oldest call of that tool still waiting', () => {
    const turn = play([
      { type: 'ToolCall', name: 'status', args: { n: 1 } },
      { type: 'ToolCall', name: 'residency', args: {} },
      { type: 'ToolCall', name: 'status', args: { n: 2 } },
      { type: 'ToolResult', name: 'status', ok: true, result: 'first' },
      { type: 'ToolResult', name: 'status', ok: false, result: 'second' },
    ]);
    expect(turn.steps.map((s) => (s.kind === 'tool' ? [s.name, s.outcome?.result] : null))).toEqual([
      ['status', 'first'],
      ['residency', undefined],
      ['status', 'second'],
    ]);
  });

  it('keeps a result that matches no call', () => {
    const turn = play([{ type: 'ToolResult', name: 'lost', ok: true, result: 1 }]);
    expect(turn.steps).toEqual([{ kind: 'tool', name: 'lost', args: undefined, outcome: { ok: true, result: 1 } }]);
  });

  it.each<[string, ChatEvent[], Partial<TurnState>]>([
    ['chunks append', [{ type: 'Chunk', text: 'a' }, { type: 'Chunk', text: 'b' }], { text: 'ab', status: 'running' }],
    ['a replacement restarts the answer', [{ type: 'Chunk', text: 'wrong' }, { type: 'ReplaceChunk', text: 'right' }, { type: 'Chunk', text: '!' }], { text: 'right!' }],
    ['reasoning is kept apart', [{ type: 'ReasoningChunk', text: 'hmm' }, { type: 'Chunk', text: 'x' }], { reasoning: 'hmm', text: 'x' }],
    ['an error then Done fails the turn', [{ type: 'Error', message: 'boom' }, { type: 'Done' }], { errors: ['boom'], status: 'failed' }],
    ['nothing changes after Done', [{ type: 'Chunk', text: 'a' }, { type: 'Done' }, { type: 'Chunk', text: 'late' }, { type: 'Error', message: 'late' }], { text: 'a', errors: [], status: 'done' }],
    ['an unknown record is ignored', [{ type: 'Mystery' } as unknown as ChatEvent, { type: 'Chunk', text: 'a' }], { text: 'a' }],
  ])('%s', (_, events, expected) => {
    expect(play(events)).toMatchObject(expected);
  });

  it('ends as stopped when the user asked, unless it failed', () => {
    const asked = { ...newTurn(), cancelRequested: true };
    expect(play([{ type: 'Done' }], asked).status).toBe('cancelled');
    expect(play([{ type: 'Error', message: 'x' }, { type: 'Done' }], asked).status).toBe('failed');
  });
});

describe('image limits', () => {
  const MB = 1024 * 1024;
  const png = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const none = { count: 0, bytes: 0 };

  it.each<[string, { name: string; size: number }, { count: number; bytes: number }, string | null]>([
    ['an 8 MB image', { name: 'a.png', size: 8 * MB }, none, null],
    ['one byte over 8 MB', { name: 'a.png', size: 8 * MB + 1 }, none, 'a.png is 8.0 MB; each image may be at most 8 MB.'],
    ['an empty file', { name: 'a.png', size: 0 }, none, 'a.png is empty.'],
    ['exactly 24 MB together', { name: 'a.png', size: 8 * MB }, { count: 2, bytes: 16 * MB }, null],
    ['one byte over 24 MB together', { name: 'a.png', size: 8 * MB }, { count: 2, bytes: 16 * MB + 1 }, 'a.png would bring this message to 24.0 MB; images may total at most 24 MB.'],
    ['a fifth image', { name: 'e.png', size: 10 }, { count: 4, bytes: 40 }, 'e.png: a message holds at most 4 images.'],
    ['a 200-character name', { name: `${'n'.repeat(196)}.png`, size: 10 }, none, null],
    ['a 201-character name', { name: `${'n'.repeat(197)}.png`, size: 10 }, none, `${'n'.repeat(197)}.png: the file name must be 1 to 200 characters.`],
  ])('%s', (_, file, held, expected) => {
    expect(refusal(file, png, held)).toBe(expected);
  });

  it.each([
    [[0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 'image/png'],
    [[0xff, 0xd8, 0xff, 0xe0], 'image/jpeg'],
    [[...'GIF89a'].map((c) => c.charCodeAt(0)), 'image/gif'],
    [[...'RIFF\0\0\0\0WEBP'].map((c) => c.charCodeAt(0)), 'image/webp'],
    [[...'RIFF\0\0\0\0WAVE'].map((c) => c.charCodeAt(0)), null],
    [[0x42, 0x4d, 0, 0], null],
    [[0x89, 0x50], null],
  ])('reads the type from the bytes %#', (bytes, type) => {
    expect(sniffImageType(Uint8Array.from(bytes))).toBe(type);
  });

  it('writes the data URL with the type the bytes hold', async () => {
    const upload = await toUpload({ key: 1, filename: 'x.png', mediaType: 'image/png', bytes: png, previewUrl: null });
    expect(upload).toEqual({ filename: 'x.png', mediaType: 'image/png', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' });
  });
});

describe('stored transcripts', () => {
  it('keeps messages with a role and drops what is not one', () => {
    const ref = { id: 'a'.repeat(64), filename: 'a.png', mediaType: 'image/png' };
    expect(
      readTranscript([
        { role: 'user', content: 'hi', attachments: [ref, { id: 1 }] },
        'text',
        null,
        { content: 'no role' },
        { role: 'assistant', content: { not: 'text' } },
      ]),
    ).toEqual([
      { role: 'user', content: 'hi', attachments: [ref] },
      { role: 'assistant', content: '', attachments: [] },
    ]);
    expect(readTranscript({ not: 'an array' })).toEqual([]);
  });
});
