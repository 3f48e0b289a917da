// Typed wrappers over the back-end commands the views use. Argument names are the
// commands' own (camel case where the command takes it so); field names are those of the
// records the back end writes.
import { invoke } from './bridge';

/** One entry of a chat-session list. */
export interface ChatSessionSummary {
  session_id: string;
  title: string;
  message_count: number;
  updated_at: string;
  archived_at: string | null;
}

export const APP_ICONS = ['stamp', 'paper', 'graphite', 'classic'] as const;
export type AppIconId = (typeof APP_ICONS)[number];

export const getSetting = (key: string) => invoke<string | null>('get_setting', { key });

/**
 * The address the local server listens on (the port it bound, whatever the setting says now);
 * null when it has none. The token that comes with it is dropped here, so no view holds it.
 */
/**
 * The local server as `server_info` tells it: its address (null without the store), whether it
 * listens there now, and why it last stopped when it does not.
 */
export interface ServerState {
  url: string | null;
  running: boolean;
  stoppedReason: string | null;
  /** A TARNQUIVER_SERVER_PORT that this start ignored, and the port it took instead. */
  portNote: string | null;
}

export const serverState = async (): Promise<ServerState> => {
  const info = await invoke<{ base_url?: unknown; running?: unknown; stopped_reason?: unknown; port_note?: unknown } | null>('server_info');
  if (!info || typeof info.base_url !== 'string') return { url: null, running: false, stoppedReason: null, portNote: null };
  return {
    url: info.base_url,
    running: info.running !== false,
    stoppedReason: typeof info.stopped_reason === 'string' ? info.stopped_reason : null,
    portNote: typeof info.port_note === 'string' ? info.port_note : null,
  };
};

export const setSetting = (key: string, value: string) =>
  invoke<null>('set_setting', { key, value });

export const setAppIcon = (iconId: AppIconId) => invoke<string>('set_app_icon', { iconId });

export const chatSessionsList = (options: { limit?: number; archived?: boolean } = {}) =>
  invoke<ChatSessionSummary[]>('chat_sessions_list', options);

export const chatSessionArchive = (sessionId: string) =>
  invoke<boolean>('chat_session_archive', { sessionId });

export const chatSessionRestore = (sessionId: string) =>
  invoke<boolean>('chat_session_restore', { sessionId });

export const chatSessionsArchiveAll = () => invoke<number>('chat_sessions_archive_all');

// ---------------------------------------------------------------------------------------------
// Residency and status

export type SlotState = 'stopped' | 'loading' | 'running' | 'error';

/** Why a slot failed: the reason, how its server ended and the last lines of its error output. */
export interface SlotFailure {
  reason: string;
  exit_status: string | null;
  output: string | null;
  /** Started through the managed MLX launcher (no serving manifest). */
  mlx: boolean;
}

export interface SlotView {
  id: number;
  model_id: string | null;
  model_path: string | null;
  state: SlotState;
  port: number | null;
  mem_gb: number;
  load_ms: number | null;
  thinking: boolean;
  /** Only for a slot in "error" whose failure is known. */
  failure?: SlotFailure;
}

export interface ResidencySnapshot {
  slots: SlotView[];
  used_gb: number;
  usable_gb: number;
}

export interface ServiceState {
  id: string;
  name: string;
  desc: string;
  state: string;
}

export interface StatusSnapshot {
  connected: boolean;
  services: ServiceState[];
  machine: { chip: string; memory_gb: number };
  metrics: { cpu_pct: number; mem_used_gb: number; mem_total_gb: number };
  residency: ResidencySnapshot;
  local_base_url: string;
}

/** Payload of "runtime-repair-needed". */
export interface RepairNeeded {
  command: string;
  reason: string;
  runtime: string;
}

export const getResidency = () => invoke<ResidencySnapshot>('get_residency');
export const addSlot = () => invoke<number>('add_slot');
export const assignSlot = (slotId: number, modelId: string) => invoke<null>('assign_slot', { slotId, modelId });
export const warmSlot = (slotId: number) => invoke<null>('warm_slot', { slotId });
export const coolSlot = (slotId: number) => invoke<null>('cool_slot', { slotId });
export const removeSlot = (slotId: number) => invoke<null>('remove_slot', { slotId });
export const setSlotThinking = (slotId: number, thinking: boolean) =>
  invoke<null>('set_slot_thinking', { slotId, thinking });
export const getStatus = () => invoke<StatusSnapshot>('get_status');

// ---------------------------------------------------------------------------------------------
// Models, downloads, dossiers and market data

export interface SnapshotInfo {
  id: string;
  short_name: string | null;
  session_url: string | null;
  name: string;
  approx_gb: number;
  loader: string;
  default_rung: boolean;
  notes: string;
  certified: boolean | null;
  family: string | null;
  tier: string | null;
  quant: string | null;
  file_count: number | null;
  cached: boolean;
  incomplete: boolean;
  path: string | null;
  manifest: boolean;
}

export interface ModelInfo {
  id: string;
  path: string;
  size_gb: number;
}

export type DownloadStatus = 'running' | 'done' | 'error' | 'cancelled';

export interface DownloadProgress {
  id: string;
  model_id: string;
  status: DownloadStatus;
  started_at: string;
  planned_files: number;
  files: Record<string, { downloaded: number; total: number | null }>;
  downloaded_bytes: number;
  resumed_bytes: number;
  total_bytes: number | null;
  dest: string | null;
  error: string | null;
  resumable: boolean;
  logs: string[];
}

export interface Dossier {
  id: string;
  title: string;
  provider: string | null;
  family: string | null;
  sizes: string[];
  strong_at: string[];
  weak_at: string[];
  last_pricing_check: string | null;
  excerpt: string;
  source: string;
  private: boolean;
}

export interface AaModel {
  name: string;
  slug: string | null;
  creator: string | null;
  intelligence: number | null;
  coding_index: number | null;
  price_in: number | null;
  price_out: number | null;
  price_blended: number | null;
  tok_per_sec: number | null;
  ttft: number | null;
}

export const listSnapshotModels = () => invoke<SnapshotInfo[]>('list_snapshot_models');
export const listModels = () => invoke<ModelInfo[]>('list_models');
export const knowledgeDossiers = () => invoke<Dossier[]>('knowledge_dossiers');
export const aaModels = () => invoke<AaModel[]>('aa_models');
export const aaAttribution = () => invoke<string>('aa_attribution');
export const startSnapshotDownload = (modelId: string) => invoke<string>('start_snapshot_download', { modelId });
export const listSnapshotDownloads = () => invoke<DownloadProgress[]>('list_snapshot_downloads');
export const cancelSnapshotDownload = (downloadId: string) =>
  invoke<DownloadProgress>('cancel_snapshot_download', { downloadId });

// ---------------------------------------------------------------------------------------------
// Toolchain, health and the conversation runtime

export interface ToolStatus {
  id: string;
  label: string;
  installed: boolean;
  update_available: boolean;
  command: string;
  detail: string;
}

export interface BootstrapStatus {
  uv: ToolStatus;
  tarnquiver: ToolStatus;
  scarvane: ToolStatus;
  scarvane_mcp: ToolStatus;
  mlx: ToolStatus;
  account_connected: boolean;
  models_dir: string;
  local_models: ModelInfo[];
  snapshots: SnapshotInfo[];
}

export interface VersionHealth {
  id: string;
  label: string;
  available: boolean;
  installed_version: string | null;
  latest_version: string | null;
  update_available: boolean | null;
  detail: string;
}

export interface DesktopHealth {
  checked_at: string;
  online: boolean;
  desktop: VersionHealth;
  cli: VersionHealth;
  mlx_vlm: VersionHealth;
  conversation_runtime: VersionHealth;
}

/** Payload of "runtime-repair-progress". */
export interface RepairProgress {
  operation: string;
  phase: string;
  message: string;
  step: number;
  total: number;
}

/** What the runtime's start and repair answer (the token file paths are left unread). */
export interface RuntimeStatus {
  installed: boolean;
  running: boolean;
  healthy: boolean;
  runtime_version: string;
  event_schema?: string;
  detail: string;
  base_url?: string | null;
}

export interface DefaultModelPreparation {
  model_id: string;
  slot_id: number;
  state: string;
}

export const bootstrapStatus = () => invoke<BootstrapStatus>('bootstrap_status');
export const desktopHealth = () => invoke<DesktopHealth>('desktop_health');
export const installUv = () => invoke<string>('install_uv');
export const installMlxRuntime = () => invoke<string>('install_mlx_runtime');
export const installAgentTools = () => invoke<string>('install_tarnquiver_agent_tools');
export const prepareDefaultLocalModel = () => invoke<DefaultModelPreparation>('prepare_default_local_model');
export const conversationRuntimeStart = () => invoke<RuntimeStatus>('conversation_runtime_start');
export const conversationRuntimeRepair = () => invoke<RuntimeStatus>('conversation_runtime_repair');

// ---------------------------------------------------------------------------------------------
// Anthropic

/** Whether a key is configured and where it comes from; the key itself never comes back. */
export interface AnthropicStatus {
  present: boolean;
  source: 'settings' | 'env' | null;
}

export const anthropicStatus = () => invoke<AnthropicStatus>('anthropic_status');
export const anthropicKeySet = (key: string) => invoke<AnthropicStatus>('anthropic_key_set', { key });

// Traces and exploration. The explore answers travel as JSON text; the caller parses them.
export const startScarvane = () => invoke<null>('start_scarvane');
export const stopScarvane = () => invoke<null>('stop_scarvane');
export const installScarvane = () => invoke<string>('install_scarvane');
export const listTraces = (limit?: number) => invoke<unknown>('list_traces', limit === undefined ? {} : { limit });
export const searchTraces = (query: string) => invoke<unknown>('search_traces', { query });
export const openTrace = (id: string) => invoke<unknown>('open_trace', { id });
export const exploreScanStart = (limit?: number) =>
  invoke<string>('explore_scan_start', limit === undefined ? {} : { limit });
export const exploreScanStatus = () => invoke<string>('explore_scan_status');
export const exploreScanCancel = () => invoke<null>('explore_scan_cancel');
export const exploreStatus = () => invoke<string>('explore_status');
export const exploreSqliteQuery = (db: 'scan' | 'commits' | 'langs', sql: string, params: string[] = []) =>
  invoke<string>('explore_sqlite_query', { db, sql, params });
export const exploreClickhouseQuery = (sql: string) => invoke<string>('explore_clickhouse_query', { sql });
export const exploreReadJson = (kind: 'evals' | 'benchmarks', name: string) =>
  invoke<string | null>('explore_read_json', { kind, name });
