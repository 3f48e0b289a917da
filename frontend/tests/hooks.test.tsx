import { act, renderHook } from '@testing-library/react';
import { expect, it } from 'vitest';
import { useLoad } from '../src/ui/hooks';
import { flush } from './fakeBackend';

it('loads on mount, keeps the last value when a reload fails, and clears the error on the next answer', async () => {
  const answers: (() => Promise<string>)[] = [
    () => Promise.resolve('first'),
    () => Promise.reject(new Error('disk I/O error')),
    () => Promise.resolve('third'),
  ];
  const { result } = renderHook(() => useLoad(() => answers.shift()!()));
  await flush();
  expect(result.current[0]).toEqual({ value: 'first', error: null });
  act(() => void result.current[1]());
  await flush();
  expect(result.current[0]).toEqual({ value: 'first', error: 'disk I/O error' });
  act(() => void result.current[1]());
  await flush();
  expect(result.current[0]).toEqual({ value: 'third', error: null });
});

it('settles a reload only once its answer is in, so a caller can act on the fresh value', async () => {
  let answer: (value: string) => void = () => {};
  const { result } = renderHook(() => useLoad(() => new Promise<string>((resolve) => (answer = resolve))));
  act(() => answer('first'));
  await flush();
  let settled = false;
  act(() => void result.current[1]().then(() => (settled = true)));
  await flush();
  expect(settled).toBe(false);
  act(() => answer('second'));
  await flush();
  expect(settled).toBe(true);
  expect(result.current[0]).toEqual({ value: 'second', error: null });
});
