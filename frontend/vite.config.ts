/// <reference types="vitest" />
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = fileURLToPath(new URL('.', import.meta.url));

// The pages are served from tq://app/ under a strict Content-Security-Policy
// (default-src 'self', no inline script): every script, style sheet and image must be
// its own file under an absolute path, never inlined.
export default defineConfig({
  root,
  base: '/',
  esbuild: { jsx: 'automatic' },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    target: 'es2021',
    // Inlined assets would become data: URLs, which the policy refuses.
    assetsInlineLimit: 0,
    // The preload polyfill is an inline script.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        design: resolve(root, 'design.html'),
        '404': resolve(root, '404.html'),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // Generous: the suite shares the machine with C++ builds; nothing here is timed.
    testTimeout: 30_000,
  },
});
