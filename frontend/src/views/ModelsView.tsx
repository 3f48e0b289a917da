import { useCallback, useEffect, useRef, useState } from 'react';
import {
  aaAttribution,
  aaModels,
  cancelSnapshotDownload,
  getResidency,
  knowledgeDossiers,
  listModels,
  listSnapshotDownloads,
  listSnapshotModels,
  startSnapshotDownload,
  type AaModel,
  type BootstrapStatus,
  type Dossier,
  type DownloadProgress,
  type ModelInfo,
  type SnapshotInfo,
} from '../commands';
import {
  Badge,
  Bar,
  Button,
  EmptyState,
  formatBytes,
  formatGb,
  formatNumber,
  LoadState,
  Notice,
  PageHeader,
  Section,
  useBackendEvent,
  useInterval,
} from '../ui';
import { useCommand } from '../useCommand';
import { hrefFor } from '../navigation';
import { onMac } from '../ui/machine';

/**
 * Why a catalogue model cannot be served on this machine as it comes, or null when it can:
 * MLX weights need an MLX-capable server, which only a Mac has, and a model must fit the memory
 * budget of the slots.
 */
export function servingObstacle(model: SnapshotInfo, mac: boolean, budgetGb: number | null): string | null {
  if (budgetGb !== null && budgetGb <= 0) return 'This machine has no memory budget for local models, so no model can be warmed here.';
  // Weights this machine cannot load at all come before any question of size.
  if (!mac && mlxOnly(model)) return MLX_ONLY;
  if (budgetGb !== null && model.approx_gb > budgetGb) {
    return `Larger than this machine's model budget of ${formatGb(budgetGb)}.`;
  }
  return null;
}

/** The sentence for MLX weights on a machine without MLX. */
export const MLX_ONLY = 'Built for MLX: these weights need an MLX-capable server, which this machine does not have.';

/** Weights only an MLX server can load: an MLX build that comes without a serving manifest of its own. */
function mlxOnly(model: SnapshotInfo): boolean {
  return model.loader === 'mlx_vlm' && !model.manifest;
}

/** How often running downloads are read again; the registry is watched by polling. */
export const DOWNLOAD_POLL_MS = 1000;

const slugOf = (text: string) => text.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');

/** Dossiers about a model: those naming it among their sizes, or of its family. */
export function dossiersFor(model: SnapshotInfo, dossiers: Dossier[]): Dossier[] {
  return dossiers.filter(
    (d) =>
      d.sizes.includes(model.id) ||
      (model.short_name !== null && d.sizes.includes(model.short_name)) ||
      (model.family !== null && d.family === model.family),
  );
}

/** Market rows of a model's family: a slug (or name) that begins with the family as a whole word. */
export function marketFor(model: SnapshotInfo, market: AaModel[]): AaModel[] {
  if (!model.family) return [];
  const family = slugOf(model.family);
  if (!family) return [];
  return market.filter((row) => {
    const slug = slugOf(row.slug ?? row.name);
    return slug === family || slug.startsWith(`${family}-`);
  });
}

export interface Sample {
  bytes: number;
  at: number;
}

/**
 * Download speeds in bytes per second from two readings of the registry; a download seen for
 * the first time has no speed yet. Returns the readings to measure the next list against.
 */
export function measureSpeeds(
  previous: Map<string, Sample>,
  speeds: Map<string, number>,
  list: DownloadProgress[],
  now: number,
): { samples: Map<string, Sample>; speeds: Map<string, number> } {
  const samples = new Map<string, Sample>();
  const next = new Map<string, number>();
  for (const download of list) {
    if (download.status !== 'running') continue;
    const before = previous.get(download.id);
    samples.set(download.id, { bytes: download.downloaded_bytes, at: now });
    if (before && now > before.at) {
      const rate = Math.max(0, download.downloaded_bytes - before.bytes) / ((now - before.at) / 1000);
      next.set(download.id, rate);
    } else if (speeds.has(download.id)) {
      next.set(download.id, speeds.get(download.id)!);
    }
  }
  return { samples, speeds: next };
}

const STATUS_TEXT: Record<string, string> = {
  running: 'Downloading',
  done: 'Done',
  error: 'Failed',
  cancelled: 'Cancelled',
};

function DownloadRow({
  download,
  speed,
  busy,
  onCancel,
}: {
  download: DownloadProgress;
  speed: number | undefined;
  busy: boolean;
  onCancel: (id: string) => void;
}) {
  const running = download.status === 'running';
  const total = download.total_bytes;
  const amount =
    total !== null
      ? `${formatBytes(download.downloaded_bytes)} of ${formatBytes(total)}`
      : `${formatBytes(download.downloaded_bytes)} so far`;
  const text = [amount, running && speed !== undefined ? `${formatBytes(speed)}/s` : null].filter(Boolean).join(' · ');
  const state = download.status === 'done' ? 'running' : download.status === 'running' ? 'loading' : 'error';
  const lastLog = download.logs.at(-1);
  return (
    <li className="tq-model" aria-label={`Download of ${download.model_id}`}>
      <div className="tq-model__head">
        <p className="tq-list__title">{download.model_id}</p>
        <span className={`tq-state tq-state--${state}`}>{STATUS_TEXT[download.status] ?? download.status}</span>
        {download.resumed_bytes > 0 ? (
          <Badge>Resumed · {formatBytes(download.resumed_bytes)} already on disk</Badge>
        ) : null}
        {running ? (
          <div className="tq-model__actions">
            <Button tone="danger" disabled={busy} onClick={() => onCancel(download.id)}>
              Cancel
            </Button>
          </div>
        ) : null}
      </div>
      {running || download.status === 'done' ? (
        <Bar
          label={`Download of ${download.model_id}`}
          value={download.status === 'done' ? 1 : download.downloaded_bytes}
          max={download.status === 'done' ? 1 : total}
          text={text}
        />
      ) : (
        <p className="tq-muted tq-small">{text}</p>
      )}
      {download.error ? <Notice tone="error">{download.error}</Notice> : null}
      {download.status !== 'running' && download.status !== 'done' && download.resumable ? (
        <p className="tq-muted tq-small">The files received so far are kept: Download it again under Catalogue to continue from them.</p>
      ) : null}
      {running && lastLog ? <p className="tq-muted tq-small">{lastLog}</p> : null}
    </li>
  );
}

function DossierNote({ dossier }: { dossier: Dossier }) {
  return (
    <div className="tq-dossier">
      <p className="tq-list__title">{dossier.title}</p>
      <p className="tq-small">{dossier.excerpt}</p>
      {dossier.strong_at.length ? <p className="tq-muted tq-small">Strong at: {dossier.strong_at.join(', ')}</p> : null}
      {dossier.weak_at.length ? <p className="tq-muted tq-small">Weak at: {dossier.weak_at.join(', ')}</p> : null}
      <p className="tq-muted tq-small">{dossier.source}</p>
    </div>
  );
}

function MarketTable({ rows, label }: { rows: AaModel[]; label: string }) {
  return (
    <div className="tq-table-wrap">
      <table className="tq-table" aria-label={label}>
        <thead>
          <tr>
            <th>Model</th>
            <th>Creator</th>
            <th className="tq-num">Intelligence</th>
            <th className="tq-num">Coding</th>
            <th className="tq-num">$ / M tokens (in · out)</th>
            <th className="tq-num">Tokens / s</th>
            <th className="tq-num">First token (s)</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row, index) => (
            <tr key={`${row.slug ?? row.name}-${index}`}>
              <td>{row.name || row.slug || '—'}</td>
              <td>{row.creator ?? '—'}</td>
              <td className="tq-num">{formatNumber(row.intelligence)}</td>
              <td className="tq-num">{formatNumber(row.coding_index)}</td>
              <td className="tq-num">
                {formatNumber(row.price_in, 2)} · {formatNumber(row.price_out, 2)}
              </td>
              <td className="tq-num">{formatNumber(row.tok_per_sec, 0)}</td>
              <td className="tq-num">{formatNumber(row.ttft, 2)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

function CatalogueRow({
  model,
  local,
  downloading,
  busy,
  dossiers,
  market,
  obstacle,
  mac,
  onDownload,
}: {
  obstacle: string | null;
  mac: boolean;
  model: SnapshotInfo;
  local: ModelInfo | undefined;
  downloading: boolean;
  busy: boolean;
  dossiers: Dossier[];
  market: AaModel[];
  onDownload: (id: string) => void;
}) {
  const onDisk = model.cached || local !== undefined;
  const state = onDisk
    ? `Downloaded${local ? ` · ${formatGb(local.size_gb)} on disk` : ''}`
    : downloading
      ? 'Downloading'
      : model.incomplete
        ? 'Partly downloaded'
        : 'Not downloaded';
  const tone = onDisk ? 'running' : downloading ? 'loading' : model.incomplete ? 'error' : 'stopped';
  const facts = [model.tier, model.quant, model.approx_gb > 0 ? `about ${formatGb(model.approx_gb)}` : null].filter(
    Boolean,
  );
  return (
    <li className="tq-model" aria-label={model.name || model.id}>
      <div className="tq-model__head">
        <p className="tq-list__title">{model.name || model.id}</p>
        {model.default_rung ? <Badge>Default</Badge> : null}
        {model.certified ? <Badge>Certified</Badge> : null}
        <span className={`tq-state tq-state--${tone}`}>{state}</span>
        {!onDisk && model.session_url && !obstacle ? (
          <div className="tq-model__actions">
            <Button tone="primary" disabled={busy || downloading} onClick={() => onDownload(model.id)}>
              {model.incomplete ? 'Resume download' : 'Download'}
            </Button>
          </div>
        ) : null}
      </div>
      <p className="tq-muted tq-small">
        <code>{model.id}</code>
        {facts.length ? ` · ${facts.join(' · ')}` : ''}
      </p>
      {model.notes ? (
        <p className="tq-small">
          {/* The catalogue's notes speak of Mac hardware; elsewhere they are marked as such. */}
          {!mac && model.loader === 'mlx_vlm' ? `On a Mac: ${model.notes}` : model.notes}
        </p>
      ) : null}
      {obstacle ? (
        // Downloading a model this machine cannot serve stays possible, as a secondary action
        // under the sentence that says why it cannot be served here.
        <div className="tq-row tq-row--tight tq-row--center">
          <p className="tq-small tq-warning">{obstacle}</p>
          {!onDisk && model.session_url ? (
            <Button tone="quiet" disabled={busy || downloading} onClick={() => onDownload(model.id)}>
              {model.incomplete ? 'Resume download' : 'Download'}
            </Button>
          ) : null}
        </div>
      ) : null}
      {dossiers.length ? (
        <details className="tq-details">
          <summary>Dossier{dossiers.length === 1 ? '' : 's'}</summary>
          {dossiers.map((dossier) => (
            <DossierNote key={dossier.id} dossier={dossier} />
          ))}
        </details>
      ) : null}
      {market.length ? (
        <details className="tq-details">
          <summary>Market data for the {model.family} family</summary>
          <MarketTable rows={market} label={`Market data for ${model.name || model.id}`} />
        </details>
      ) : null}
    </li>
  );
}

export function ModelsView() {
  const catalogueLoad = useCommand();
  const localLoad = useCommand();
  const downloadsLoad = useCommand();
  const dossierLoad = useCommand();
  const marketLoad = useCommand();
  const change = useCommand();
  const [catalogue, setCatalogue] = useState<SnapshotInfo[] | null>(null);
  const [local, setLocal] = useState<ModelInfo[]>([]);
  const [downloads, setDownloads] = useState<DownloadProgress[]>([]);
  // The slots' memory budget, for saying which models are too large; unknown until read.
  const [budgetGb, setBudgetGb] = useState<number | null>(null);
  useEffect(() => {
    getResidency().then(
      (snapshot) => setBudgetGb(snapshot.usable_gb),
      () => setBudgetGb(null),
    );
  }, []);
  const [speeds, setSpeeds] = useState<Map<string, number>>(new Map());
  const [dossiers, setDossiers] = useState<Dossier[] | null>(null);
  const [market, setMarket] = useState<AaModel[] | null>(null);
  const [attribution, setAttribution] = useState<string | null>(null);
  const samples = useRef(new Map<string, Sample>());
  const speedsRef = useRef(speeds);

  const { run: runCatalogue } = catalogueLoad;
  const { run: runLocal } = localLoad;
  const { run: runDownloads } = downloadsLoad;

  const refreshModels = useCallback(async () => {
    const [entries, onDisk] = await Promise.all([runCatalogue(listSnapshotModels), runLocal(listModels)]);
    if (entries.ok) setCatalogue(entries.value);
    if (onDisk.ok) setLocal(onDisk.value);
  }, [runCatalogue, runLocal]);

  const running = useRef(new Set<string>());
  const refreshDownloads = useCallback(async () => {
    const result = await runDownloads(listSnapshotDownloads);
    if (!result.ok) return;
    const measured = measureSpeeds(samples.current, speedsRef.current, result.value, Date.now());
    samples.current = measured.samples;
    speedsRef.current = measured.speeds;
    setSpeeds(measured.speeds);
    setDownloads(result.value);
    // A download that just ended changes what is on disk.
    const now = new Set(result.value.filter((d) => d.status === 'running').map((d) => d.id));
    const ended = [...running.current].some((id) => !now.has(id));
    running.current = now;
    if (ended) void refreshModels();
  }, [runDownloads, refreshModels]);

  useEffect(() => {
    void refreshModels();
    void refreshDownloads();
    void dossierLoad.run(knowledgeDossiers).then((r) => r.ok && setDossiers(r.value));
    void marketLoad.run(aaModels).then((r) => r.ok && setMarket(r.value));
    void aaAttribution().then(setAttribution, () => setAttribution(null));
    // Once, when the view opens.
  }, []);

  const anyRunning = downloads.some((d) => d.status === 'running');
  useInterval(() => void refreshDownloads(), DOWNLOAD_POLL_MS, anyRunning);

  useBackendEvent<BootstrapStatus>('bootstrap-changed', (status) => {
    if (Array.isArray(status?.snapshots)) setCatalogue(status.snapshots);
    if (Array.isArray(status?.local_models)) setLocal(status.local_models);
  });

  const download = async (modelId: string) => {
    await change.run(() => startSnapshotDownload(modelId));
    await refreshDownloads();
  };

  const cancel = async (downloadId: string) => {
    const result = await change.run(() => cancelSnapshotDownload(downloadId));
    if (result.ok) setDownloads((list) => list.map((d) => (d.id === downloadId ? result.value : d)));
    await refreshDownloads();
  };

  const mac = onMac();
  const known = new Set((catalogue ?? []).map((m) => m.id));
  const others = local.filter((m) => !known.has(m.id));
  const downloadingModels = new Set(downloads.filter((d) => d.status === 'running').map((d) => d.model_id));

  return (
    <div className="tq-view">
      <PageHeader title="Models">
        Model snapshots this desktop can serve, what is already on disk, and notes on each family.
      </PageHeader>

      <Section title="Downloads" description="Downloads started since the desktop was opened, newest first.">
        {change.error ? <Notice tone="error">{change.error}</Notice> : null}
        {downloads.length ? (
          <ul className="tq-list">
            {downloads.map((d) => (
              <DownloadRow
                key={d.id}
                download={d}
                speed={speeds.get(d.id)}
                busy={change.busy}
                onCancel={(id) => void cancel(id)}
              />
            ))}
          </ul>
        ) : downloadsLoad.error ? (
          <LoadState error={downloadsLoad.error} what="Downloads" />
        ) : (
          <p className="tq-muted">No downloads yet.</p>
        )}
      </Section>

      <Section title="Catalogue" description="Every snapshot on offer, joined with the copies on this machine.">
        {!mac ? (
          <Notice tone="info">
            The catalogue&apos;s snapshots are MLX builds: their weights need an MLX-capable server, and MLX runs only
            on a Mac, so this machine cannot serve them. Here a model is served by the program its serving manifest names
            (<code>tarnquiver.serving.json</code> in the model&apos;s folder under <code>~/.tarnquiver/models</code>, as
            the README&apos;s &ldquo;Local model servers&rdquo; describes), with weights that program can load; then
            warm it under <a href={hrefFor('residency')}>Slots</a>.
          </Notice>
        ) : null}
        {catalogue === null ? (
          <LoadState error={catalogueLoad.error} what="The model catalogue" />
        ) : catalogue.length === 0 ? (
          <EmptyState title="The catalogue is empty" />
        ) : (
          <ul className="tq-list">
            {catalogue.map((model) => (
              <CatalogueRow
                key={model.id}
                model={model}
                local={local.find((m) => m.id === model.id)}
                downloading={downloadingModels.has(model.id)}
                busy={change.busy}
                dossiers={dossiersFor(model, dossiers ?? [])}
                market={marketFor(model, market ?? [])}
                obstacle={servingObstacle(model, mac, budgetGb)}
                mac={mac}
                onDownload={(id) => void download(id)}
              />
            ))}
          </ul>
        )}
        {catalogue !== null && catalogueLoad.error ? <Notice tone="error">{catalogueLoad.error}</Notice> : null}
        {localLoad.error ? <Notice tone="error">{localLoad.error}</Notice> : null}
        {others.length ? (
          <>
            <h3 className="tq-subhead">Other models on disk</h3>
            <ul className="tq-list">
              {others.map((m) => (
                <li key={m.id} className="tq-list__row">
                  <div className="tq-list__main">
                    <p className="tq-list__title">{m.id}</p>
                    <p className="tq-muted tq-small">{m.path}</p>
                  </div>
                  <Badge>{formatGb(m.size_gb)}</Badge>
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </Section>

      <Section title="Dossiers" description="Short public notes on the model families the desktop can route to.">
        {dossiers === null ? (
          <LoadState error={dossierLoad.error} what="Dossiers" />
        ) : dossiers.length ? (
          dossiers.map((dossier) => <DossierNote key={dossier.id} dossier={dossier} />)
        ) : (
          <EmptyState title="No dossiers" />
        )}
      </Section>

      <Section title="Market data" description={attribution ?? undefined}>
        {market === null ? (
          <LoadState error={marketLoad.error} what="Market data" />
        ) : market.length === 0 ? (
          <EmptyState title="No market data">It appears once an Artificial Analysis API key is set.</EmptyState>
        ) : (
          <MarketTable rows={market} label="Market data" />
        )}
        {market !== null && marketLoad.error ? <Notice tone="error">{marketLoad.error}</Notice> : null}
      </Section>
    </div>
  );
}
