// @vitest-environment node
// Builds the pages as the application embeds them and checks that they can load under
// tq://app/ with a policy of default-src 'self' and no inline script.
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const root = fileURLToPath(new URL('..', import.meta.url));
let out: string;

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'tq-frontend-'));
  await build({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [relative(out, path).split(sep).join('/')];
  });
}

const PAGES = ['index.html', 'design.html', '404.html'];

/** Where a reference lands when the page is shown at `pageUrl`, as a file of the output. */
function target(ref: string, pageUrl: string): string | null {
  const url = new URL(ref, pageUrl);
  if (url.protocol !== 'tq:' || url.host !== 'app') return null;
  return decodeURIComponent(url.pathname).replace(/^\//, '');
}

describe('built pages', () => {
  it('writes the three pages and the app icons', () => {
    const all = files(out);
    for (const page of PAGES) expect(all).toContain(page);
    for (const id of ['stamp', 'paper', 'graphite', 'classic']) {
      const bytes = readFileSync(join(out, 'brand/app-icons', `${id}.png`));
      expect(bytes.subarray(0, 8).toString('latin1')).toBe('\x89PNG\r\n\x1a\n');
    }
  });

  it.each(PAGES)('%s has no inline script, style or handler', (page) => {
    const html = readFileSync(join(out, page), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(attrs).toMatch(/\bsrc=/);
      expect(body.trim()).toBe('');
    }
    expect(html).not.toMatch(/<style\b/i);
    expect(html).not.toMatch(/\sstyle=/i);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).not.toMatch(/(src|href)="(data|javascript|https?):/i);
  });

  it.each(PAGES)('every file %s refers to is in the output, from any page address', (page) => {
    const html = readFileSync(join(out, page), 'utf8');
    const refs = [...html.matchAll(/\s(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
    expect(refs.length).toBeGreaterThan(1);
    // The start page is also served for unknown deep paths, so references must not
    // depend on where the page was found.
    for (const pageUrl of [`tq://app/${page}`, 'tq://app/some/deep/path']) {
      for (const ref of refs) {
        const file = target(ref, pageUrl);
        expect(file, `${ref} from ${pageUrl}`).not.toBeNull();
        expect(existsSync(join(out, file!)), `${ref} from ${pageUrl}`).toBe(true);
      }
    }
  });

  it('scripts and style sheets need neither eval nor inlined data', () => {
    const all = files(out);
    const scripts = all.filter((f) => f.endsWith('.js'));
    const sheets = all.filter((f) => f.endsWith('.css'));
    expect(scripts.length).toBeGreaterThan(0);
    expect(sheets.length).toBeGreaterThan(0);
    for (const file of scripts) {
      const text = readFileSync(join(out, file), 'utf8');
      expect(text, file).not.toMatch(/\beval\(|new Function\(/);
      expect(text, file).not.toMatch(/["'`]data:/);
    }
    for (const file of sheets) {
      const text = readFileSync(join(out, file), 'utf8');
      for (const [, ref] of text.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)) {
        expect(ref, file).not.toMatch(/^data:/);
        expect(existsSync(join(out, target(ref, `tq://app/${file}`)!)), ref).toBe(true);
      }
    }
  });
});
