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
  act(() => result.current[1]());
  await flush();
  expect(result.current[0]).toEqual({ value: 'first', error: 'disk I/O error' });
  act(() => result.current[1]());
  await flush();
  expect(result.current[0]).toEqual({ value: 'third', error: null });
});
