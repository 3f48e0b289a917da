// Runs after every test in every file: unmount what was rendered and remove the fake back end.
// The build test runs without a DOM, so there is no window to clear there.
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  if (typeof window !== 'undefined') delete window.webkit;
});
