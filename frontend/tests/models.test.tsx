import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AaModel, Dossier, DownloadProgress, SnapshotInfo } from '../src/commands';
import { DOWNLOAD_POLL_MS, dossiersFor, marketFor, measureSpeeds, MLX_ONLY, ModelsView, servingObstacle } from '../src/views/ModelsView';
import { CommandError, emit, fakeBackend, flush } from './fakeBackend';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

const entry = (id: string, fields: Partial<SnapshotInfo> = {}): SnapshotInfo => ({
  id,
  short_name: null,
  session_url: `https://catalog.example/session?model=${id}`,
  name: id,
  approx_gb: 3.6,
  loader: 'mlx_vlm',
  default_rung: false,
  notes: '',
  certified: null,
  family: 'gemma-4',
  tier: 'e2b',
  quant: '4bit',
  file_count: null,
  cached: false,
  incomplete: false,
  path: null,
  manifest: false,
  ...fields,
});

const dossier = (id: string, fields: Partial<Dossier> = {}): Dossier => ({
  id,
  title: id,
  provider: null,
  family: null,
  sizes: [],
  strong_at: [],
  weak_at: [],
  last_pricing_check: null,
  excerpt: `Public bundled note: ${id}.`,
  source: 'bundled public dossier · knowledge/dossiers.json',
  private: false,
  ...fields,
});

const aa = (name: string, slug: string | null): AaModel => ({
  name,
  slug,
  creator: 'Maker',
  intelligence: 40,
  coding_index: null,
  price_in: 0.1,
  price_out: 0.4,
  price_blended: null,
  tok_per_sec: 90,
  ttft: 0.5,
});

const progress = (id: string, model_id: string, fields: Partial<DownloadProgress> = {}): DownloadProgress => ({
  id,
  model_id,
  status: 'running',
  started_at: '2026-12-12T06:05:03Z',
  planned_files: 2,
  files: {},
  downloaded_bytes: 0,
  resumed_bytes: 0,
  total_bytes: 4 * 1024 * 1024,
  dest: null,
  error: null,
  resumable: false,
  logs: [],
  ...fields,
});

function modelsBackend(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const catalogue = [
    entry('small', { name: 'Small model', cached: true, path: '/m/small', default_rung: true }),
    entry('half', { name: 'Half model', incomplete: true }),
    entry('big', { name: 'Big model', family: 'diffusiongemma' }),
  ];
  const downloads: DownloadProgress[] = [];
  const backend = fakeBackend({
    list_snapshot_models: () => catalogue,
    list_models: () => [
      { id: 'small', path: '/m/small', size_gb: 3.5 },
      { id: 'mine', path: '/m/mine', size_gb: 1.25 },
    ],
    knowledge_dossiers: () => [
      dossier('gemma', { title: 'Gemma 4 (family)', family: 'gemma-4' }),
      dossier('other', { title: 'GLM', family: 'glm' }),
    ],
    aa_models: () => [aa('Gemma 4 31B', 'gemma-4-31b'), aa('Gemma 40', 'gemma-40'), aa('GLM 5.2', 'glm-5-2')],
    aa_attribution: () => 'Artificial Analysis · https://artificialanalysis.example',
    list_snapshot_downloads: () => structuredClone(downloads),
    start_snapshot_download: ({ modelId }) => {
      downloads.unshift(progress(`dl-1-${downloads.length}`, modelId as string));
      return downloads[0].id;
    },
    cancel_snapshot_download: ({ downloadId }) => {
      const d = downloads.find((x) => x.id === downloadId)!;
      Object.assign(d, { status: 'cancelled', resumable: true });
      return structuredClone(d);
    },
    ...overrides,
  });
  return { backend, catalogue, downloads };
}

const model = (name: string) => screen.getByRole('listitem', { name });

describe('models view', () => {
  it('joins the catalogue with the disk and shows dossiers and market data beside each model', async () => {
    modelsBackend();
    render(<ModelsView />);
    await flush();
    expect(within(model('Small model')).getByText('Downloaded · 3.5 GB on disk')).toBeTruthy();
    expect(within(model('Small model')).queryByRole('button', { name: /Download/ })).toBeNull();
    expect(within(model('Half model')).getByText('Partly downloaded')).toBeTruthy();
    expect(within(model('Half model')).getByRole('button', { name: 'Resume download' })).toBeTruthy();
    expect(within(model('Big model')).getByRole('button', { name: 'Download' })).toBeTruthy();
    expect(screen.getByText('mine')).toBeTruthy();

    const small = model('Small model');
    expect(within(small).getByText('Gemma 4 (family)')).toBeTruthy();
    expect(within(small).queryByText('GLM')).toBeNull();
    const table = within(small).getByRole('table', { name: 'Market data for Small model' });
    expect(within(table).getAllByRole('row').slice(1).map((r) => r.firstChild!.textContent)).toEqual(['Gemma 4 31B']);
    expect(within(model('Big model')).queryByRole('table')).toBeNull();
    expect(screen.getByText('Artificial Analysis · https://artificialanalysis.example')).toBeTruthy();
  });

  it('starts a download by model id, polls its progress with a speed, and cancels it', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const { backend, downloads } = modelsBackend();
    render(<ModelsView />);
    await flush();
    expect(screen.getByText('No downloads yet.')).toBeTruthy();

    fireEvent.click(within(model('Big model')).getByRole('button', { name: 'Download' }));
    await flush();
    expect(backend.called('start_snapshot_download').map((c) => c.args)).toEqual([{ modelId: 'big' }]);
    expect(within(model('Big model')).getByText('Downloading')).toBeTruthy();
    const row = screen.getByRole('listitem', { name: 'Download of big' });
    const bar = within(row).getByRole('progressbar') as HTMLProgressElement;
    expect([bar.value, bar.max]).toEqual([0, 4 * 1024 * 1024]);

    downloads[0].downloaded_bytes = 2 * 1024 * 1024;
    await act(async () => vi.advanceTimersByTime(DOWNLOAD_POLL_MS));
    await flush();
    expect(bar.value).toBe(2 * 1024 * 1024);
    expect(within(row).getByText('2.0 MB of 4.0 MB · 2.0 MB/s')).toBeTruthy();

    fireEvent.click(within(row).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(backend.called('cancel_snapshot_download').map((c) => c.args)).toEqual([{ downloadId: 'dl-1-0' }]);
    expect(within(row).getByText('Cancelled')).toBeTruthy();
    expect(within(row).queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(within(row).getByText(/Download it again under Catalogue to continue/)).toBeTruthy();
  });

  it('shows a resumed download as such, and reads the models again when a download ends', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const { backend, downloads, catalogue } = modelsBackend();
    downloads.push(progress('dl-1-0', 'half', { resumed_bytes: 3 * 1024 * 1024, downloaded_bytes: 3 * 1024 * 1024, resumable: true }));
    render(<ModelsView />);
    await flush();
    const row = screen.getByRole('listitem', { name: 'Download of half' });
    expect(within(row).getByText('Resumed · 3.0 MB already on disk')).toBeTruthy();

    Object.assign(downloads[0], { status: 'done', dest: '/m/half', resumable: false });
    catalogue[1] = { ...catalogue[1], cached: true, incomplete: false };
    const reads = backend.called('list_snapshot_models').length;
    await act(async () => vi.advanceTimersByTime(DOWNLOAD_POLL_MS));
    await flush();
    expect(within(row).getByText('Done')).toBeTruthy();
    expect(backend.called('list_snapshot_models').length).toBe(reads + 1);
    expect(within(model('Half model')).getByText(/^Downloaded/)).toBeTruthy();
  });

  it('follows "bootstrap-changed" for the catalogue and the disk', async () => {
    const { catalogue } = modelsBackend();
    render(<ModelsView />);
    await flush();
    const snapshots = catalogue.map((m) => (m.id === 'big' ? { ...m, cached: true } : m));
    await act(async () =>
      emit('bootstrap-changed', { snapshots, local_models: [{ id: 'big', path: '/m/big', size_gb: 15.5 }] }),
    );
    expect(within(model('Big model')).getByText('Downloaded · 15.5 GB on disk')).toBeTruthy();
  });

  it('shows each failure where it belongs, in the back end words', async () => {
    modelsBackend({
      list_snapshot_models: () => new CommandError('model catalog cache poisoned'),
      aa_models: () => new CommandError('AA returned 429 Too Many Requests'),
    });
    render(<ModelsView />);
    await flush();
    const section = (title: string) => screen.getByRole('heading', { name: title }).closest('section')!;
    expect(within(section('Catalogue')).getByRole('alert').textContent).toBe('model catalog cache poisoned');
    expect(within(section('Market data')).getByRole('alert').textContent).toBe('AA returned 429 Too Many Requests');
  });

  it('says when this build has no model commands', async () => {
    fakeBackend(
      Object.fromEntries(
        ['list_snapshot_models', 'list_models', 'knowledge_dossiers', 'aa_models', 'aa_attribution', 'list_snapshot_downloads'].map(
          (cmd) => [cmd, () => new CommandError(`command ${cmd} is not available in this build`)],
        ),
      ),
    );
    render(<ModelsView />);
    await flush();
    for (const what of ['The model catalogue', 'Dossiers', 'Market data', 'Downloads']) {
      expect(screen.getByText(`${what} is not available in this build`)).toBeTruthy();
    }
  });

  it('renders catalogue and download texts as text', async () => {
    const hostile = '<img src=x onerror=alert(1)>';
    modelsBackend({
      list_snapshot_models: () => [entry('x', { name: hostile, notes: hostile })],
      list_snapshot_downloads: () => [progress('dl-1-0', 'x', { status: 'error', error: hostile, logs: [hostile] })],
    });
    const { container } = render(<ModelsView />);
    await flush();
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getAllByText(hostile).length).toBeGreaterThan(1);
  });
});

describe('model joins and speeds', () => {
  it('matches dossiers by listed size or family, market rows by family as a whole word', () => {
    const m = entry('gemma-4-e2b', { short_name: 'tq-small', family: 'gemma-4' });
    const byName = dossier('snapshots', { sizes: ['tq-small'] });
    expect(dossiersFor(m, [byName, dossier('fam', { family: 'gemma-4' }), dossier('glm', { family: 'glm' })]).map((d) => d.id)).toEqual([
      'snapshots',
      'fam',
    ]);
    expect(marketFor(m, [aa('a', 'gemma-4'), aa('b', 'gemma-4-31b'), aa('c', 'gemma-40'), aa('Gemma 4 E4B', null)]).map((r) => r.name)).toEqual([
      'a',
      'b',
      'Gemma 4 E4B',
    ]);
    expect(marketFor(entry('y', { family: null }), [aa('a', 'gemma-4')])).toEqual([]);
  });

  it('measures speed between two readings and forgets finished downloads', () => {
    const first = measureSpeeds(new Map(), new Map(), [progress('a', 'm', { downloaded_bytes: 100 })], 1_000);
    expect(first.speeds.has('a')).toBe(false);
    const second = measureSpeeds(first.samples, first.speeds, [progress('a', 'm', { downloaded_bytes: 600 })], 1_500);
    expect(second.speeds.get('a')).toBe(1000);
    const done = measureSpeeds(second.samples, second.speeds, [progress('a', 'm', { status: 'done' })], 2_000);
    expect(done.samples.size + done.speeds.size).toBe(0);
  });
});

describe('what this machine can serve', () => {
  it('says why a catalogue model cannot be served here as it comes', () => {
    const cases: [string, SnapshotInfo, boolean, number | null, string | null][] = [
      ['MLX build on Linux', entry('a'), false, 40, MLX_ONLY],
      ['MLX build on Linux, too large as well', entry('a', { approx_gb: 62 }), false, 40, MLX_ONLY],
      ['MLX build with a manifest', entry('a', { manifest: true }), false, 40, null],
      ['MLX build on a Mac', entry('a'), true, 40, null],
      ['too large for the budget', entry('a', { approx_gb: 62 }), true, 40, "Larger than this machine's model budget of 40.0 GB."],
      ['no budget at all', entry('a'), true, 0, 'This machine has no memory budget for local models, so no model can be warmed here.'],
      ['budget not read', entry('a', { approx_gb: 62 }), true, null, null],
    ];
    for (const [what, model, mac, budget, want] of cases) expect(servingObstacle(model, mac, budget), what).toBe(want);
  });

  it('keeps Download for such a model but not as the main action, and marks the catalogue notes written for Macs', async () => {
    fakeBackend({
      list_snapshot_models: () => [entry('gemma-big', { approx_gb: 62, notes: 'M4/M5 MacBook Pro rung.' })],
      list_models: () => [],
      list_snapshot_downloads: () => [],
      knowledge_dossiers: () => [],
      aa_models: () => [],
      aa_attribution: () => '',
      get_residency: () => ({ slots: [], used_gb: 0, usable_gb: 40 }),
    });
    render(<ModelsView />);
    await flush();
    await flush();
    const row = screen.getByRole('listitem', { name: 'gemma-big' });
    expect(within(row).getByRole('button', { name: 'Download' }).className).not.toContain('tq-button--primary');
    // Weights this machine cannot load at all are said first, with Download beside the sentence.
    expect(within(row).getByText(MLX_ONLY)).toBeTruthy();
    expect(within(row).getByRole('button', { name: 'Download' }).className).toContain('tq-button--quiet');
    expect(within(row).getByText('On a Mac: M4/M5 MacBook Pro rung.')).toBeTruthy();
  });
});
