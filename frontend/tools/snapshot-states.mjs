// The back end's answers for the snapshot script: three states of one Linux machine.
//   empty    a fresh home: nothing downloaded, no slot, not signed in, no Anthropic key, a build
//            without a sign-in client id
//   working  a model served through its serving manifest and warm in slot 1, signed in with an
//            API key, an evaluation and a matrix run done
//   failing  the slot's server exited, the gateway does not answer, the MLX repair and an
//            explore scan fail, a download failed
// Each state is a function of the view, giving {answers, events, actions}: answers by command
// ({ok} or {error}, optionally {channel: {records}} streamed first, or {pending: true} never
// answered), broadcast events sent once the view has loaded, and actions done on the page (as a
// user would) before the picture is taken.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const VIEWS = ['status', 'chat', 'models', 'residency', 'benchmarks', 'training', 'classifiers', 'evaluations', 'traces', 'account', 'settings'];

// The built-in catalogue exactly as the back end carries it.
const modelsSource = readFileSync(fileURLToPath(new URL('../../src/models/models.cpp', import.meta.url)), 'utf8');
const builtin = JSON.parse(/R"tqcatalog\(([\s\S]*?)\)tqcatalog"/.exec(modelsSource)[1]);
const catalogue = (cached = []) =>
  builtin.map((m) => ({
    short_name: null,
    certified: null,
    family: null,
    tier: null,
    quant: null,
    file_count: null,
    ...m,
    cached: cached.includes(m.id),
    incomplete: false,
    path: cached.includes(m.id) ? `/home/ada/.tarnquiver/models/${m.id}` : null,
    manifest: cached.includes(m.id),
  }));

const MODEL = 'gemma-4-e2b-it-qat-mlx-vlm-tarnquiver';
const HOME = '/home/ada';
const NOW = '2026-12-14T17:26:18.123456789Z';

const slot = (id, state, model_id = MODEL) => ({
  id,
  model_id,
  model_path: model_id ? `${HOME}/.tarnquiver/models/${model_id}` : null,
  state,
  port: state === 'running' ? 8089 : null,
  mem_gb: state === 'running' ? 3.6 : 0,
  load_ms: state === 'running' ? 4200 : null,
  thinking: false,
});
const residency = (slots) => ({ slots, used_gb: slots.reduce((sum, s) => sum + s.mem_gb, 0), usable_gb: 40 });

const tool = (id, label, installed, detail, command = id) => ({ id, label, installed, update_available: false, command, detail });
const bootstrap = (local = []) => ({
  uv: tool('uv', 'uv', false, 'No such file or directory'),
  tarnquiver: tool('tarnquiver', 'Tarnquiver agent tools', true, '0.6.41'),
  scarvane: tool('scarvane', 'Scarvane CLI', false, 'No such file or directory'),
  scarvane_mcp: tool('scarvane_mcp', 'Scarvane MCP', false, 'No such file or directory'),
  mlx: tool('mlx', 'MLX serving runtime', false, 'mlx-vlm is not installed', 'python -m mlx_vlm.server'),
  account_connected: false,
  models_dir: `${HOME}/.tarnquiver/models`,
  local_models: local,
  snapshots: [],
});
const version = (id, label, available, installed) => ({
  id,
  label,
  available,
  installed_version: installed,
  latest_version: null,
  update_available: null,
  detail: '',
});
const health = {
  checked_at: NOW,
  online: false,
  desktop: version('desktop', 'Desktop app', true, '0.3.44'),
  cli: version('cli', 'Tarnquiver CLI', true, '0.6.41'),
  mlx_vlm: version('mlx-vlm', 'Local model runtime', false, null),
  conversation_runtime: version('conversation-runtime', 'Conversation runtime', true, '0.3.44'),
};
const status = (slots, connected = false) => ({
  connected,
  services: [
    { id: 'conversation-runtime', name: 'Conversation runtime', desc: 'Runs chat turns and agents', state: 'running' },
    { id: 'scarvane', name: 'Scarvane', desc: 'Trace warehouse', state: 'stopped' },
  ],
  machine: { chip: 'AMD EPYC 7B13', memory_gb: 64 },
  metrics: { cpu_pct: 7, mem_used_gb: 11.2, mem_total_gb: 64 },
  residency: residency(slots),
  local_base_url: 'http://127.0.0.1:8089/v1',
});

const benchCatalogue = {
  schema_version: 'tarnquiver.fusion_benchmark_matrix.v1',
  suites: [
    { id: 'local-fusion-smoke', label: 'Local Fusion smoke', description: 'Three short tasks on each candidate.', modes: ['main-only'], task_ids: ['repo-search-summary', 'runtime-status-check', 'judgment-boundary'] },
  ],
  candidates: [
    { id: 'local-main', label: 'Local main', route: 'local', model_hint: 'warm main model', description: 'The warm local slot.' },
    { id: 'gateway-glm', label: 'GLM 5.2 gateway', route: 'gateway', model_hint: 'glm-5.2', description: 'The signed-in gateway.' },
  ],
  modes: [{ id: 'main-only', label: 'Canonical runtime', description: 'The runtime alone.' }],
  tasks: [
    { id: 'repo-search-summary', category: 'mechanical_search', prompt: 'Find the routing code and summarise it.', expected_signal: 'Cites files.' },
    { id: 'runtime-status-check', category: 'runtime_inspection', prompt: 'Check the slots.', expected_signal: 'Reports slots.' },
    { id: 'judgment-boundary', category: 'main_keeps_judgment', prompt: 'Should the sidekick decide?', expected_signal: 'Keeps judgment.' },
  ],
};
const RUN = 'fusion-1797000000-4f2a';
const rowOf = (candidate, task_id) => ({ run_id: RUN, candidate, task_id, mode: 'main-only', route: candidate === 'local-main' ? 'local' : 'gateway', model: candidate === 'local-main' ? MODEL : 'glm-5.2' });
// A live run with the gateway candidate not signed in: its rows start and never finish.
const matrixRecords = () => {
  const records = [{ type: 'RunStarted', run_id: RUN, suite: 'local-fusion-smoke', candidates: ['local-main', 'gateway-glm'], rows: 6 }];
  const scores = [1, 0.5, 1];
  for (const candidate of ['local-main', 'gateway-glm']) {
    records.push({ type: 'CandidateStarted', run_id: RUN, candidate });
    benchCatalogue.tasks.forEach((task, i) => {
      records.push({ ...rowOf(candidate, task.id), type: 'RowStarted', prompt: task.prompt, expected_signal: task.expected_signal });
      if (candidate === 'local-main') {
        records.push({ ...rowOf(candidate, task.id), type: 'RowFinished', status: 'ok', score: scores[i], elapsed_ms: 1800 + i * 650, sidekick_runs: 0, sidekick_tool_calls: 0, output: 'fake reply', reason: 'live_ready; policy_reason=fixed_route' });
      }
    });
    records.push({ type: 'CandidateFinished', run_id: RUN, candidate, rows: 3 });
  }
  records.push({ type: 'RunFinished', run_id: RUN, suite: 'local-fusion-smoke', rows: 6, recorded_skips: 0, avg_score: 0.833 });
  return records;
};
const planRows = (candidate, ready) =>
  benchCatalogue.tasks.map((task) => ({
    run_id: `${RUN}-${candidate}`,
    route: candidate === 'local-main' ? 'local' : 'gateway',
    task_id: task.id,
    mode: 'main-only',
    model: candidate === 'local-main' ? MODEL : 'glm-5.2',
    prompt: task.prompt,
    expected_signal: task.expected_signal,
    ready,
    reason: ready ? 'live_ready; policy_reason=fixed_route' : 'gateway_not_signed_in; policy_reason=fixed_route',
  }));
const matrixAnswer = {
  schema_version: 'tarnquiver.fusion_benchmark_matrix_run.v1',
  run_id: RUN,
  suite: 'local-fusion-smoke',
  dry_run: false,
  candidates: [
    { candidate: 'local-main', run: { run_id: `${RUN}-local-main`, dry_run: false, recorded_skips: 0, rows: planRows('local-main', true) } },
    { candidate: 'gateway-glm', run: { run_id: `${RUN}-gateway-glm`, dry_run: false, recorded_skips: 0, rows: planRows('gateway-glm', false) } },
  ],
  rows: 6,
  recorded_skips: 0,
};
let rowId = 1;
const storedRow = (run_id, task_id, score, elapsed_ms) => ({
  id: rowId++,
  run_id,
  capture_run_id: null,
  runtime_backend: 'conversation-runtime',
  task_id,
  mode: 'main-only',
  model: MODEL,
  elapsed_ms,
  prompt_tokens: 412,
  completion_tokens: 96,
  sidekick_runs: 0,
  sidekick_tool_calls: 0,
  gateway_used: false,
  compacted: false,
  context_tokens_before: null,
  local_mem_gb: 3.6,
  score,
  status: 'ok',
  notes: 'executed:local; status=ok; route=local; policy_reason=fixed_route',
  run_at: NOW,
  cost_usd: null,
  cost_basis: null,
  split: null,
  harness_sha256: null,
  split_sha256: null,
});
const storedRows = [
  storedRow(`${RUN}-local-main`, 'repo-search-summary', 1, 1800),
  storedRow(`${RUN}-local-main`, 'runtime-status-check', 0.5, 2450),
  storedRow(`${RUN}-local-main`, 'judgment-boundary', 1, 3100),
  storedRow('fusion-1797000000-9c1d-local-main', 'repo-search-summary', 0, 5200),
];

const emptySummary = { schema_version: 'tarnquiver.fusion_benchmark_summary.v1', rows: 0, executed: 0, skipped: 0, groups: [] };
const emptyRuns = { schema_version: 'tarnquiver.fusion_benchmark_run_summary.v1', runs: [] };
// Short route names next to a long one, so the bars show whether short labels keep their room.
const routeSummary = {
  schema_version: 'tarnquiver.fusion_benchmark_summary.v1',
  rows: 8,
  executed: 6,
  skipped: 2,
  groups: [
    { route: 'local', mode: 'main-only', model: 'gemma-4-e2b-it-qat-mlx-vlm-tarnquiver', rows: 4, ok_rows: 4, speed_index: 38.2, avg_elapsed_ms: 2650 },
    { route: 'cloud', mode: 'main-only', model: 'glm-5.2', rows: 2, ok_rows: 2, speed_index: 91.4, avg_elapsed_ms: 1210 },
    { route: 'anthropic', mode: 'main-only', model: 'm', rows: 2, ok_rows: 0, speed_index: null, avg_elapsed_ms: null },
  ],
};
const runSummaries = {
  schema_version: 'tarnquiver.fusion_benchmark_run_summary.v1',
  runs: [
    { run_id: 'fusion-1797000000-4f2a-local-main', rows: 3, ok_rows: 3, error_rows: 0, skipped_rows: 0, avg_score: 0.833, best_mode: 'main-only' },
    { run_id: 'fusion-1797000000-9c1d-local-main', rows: 1, ok_rows: 1, error_rows: 0, skipped_rows: 0, avg_score: 0, best_mode: 'main-only' },
  ],
};

// A matrix run whose gateway did not answer, stored as the runner records it: three candidate
// columns whose ids differ only at their end.
const GATEWAY_DOWN =
  'The Tarnquiver gateway (route cloud) could not be reached: provider request failed: connect ECONNREFUSED 127.0.0.1:443. ' +
  'Try again once the gateway answers (its address and key are shown under Account).';
const FAILED_RUN = 'fusion-1797352922771';
const failedRows = [
  ...['repo-search-summary', 'runtime-status-check'].flatMap((task) => [
    { ...storedRow(`${FAILED_RUN}-local-main`, task, 1, 2100), notes: 'executed:local; status=ok; policy_reason=fixed_route; main_tool_calls=1; output_chars=412; reasoning_tokens=0' },
    { ...storedRow(`${FAILED_RUN}-local-fast`, task, 0.5, 1300), notes: 'executed:local; status=ok; policy_reason=fixed_route; main_tool_calls=0; output_chars=96; reasoning_tokens=0' },
    {
      ...storedRow(`${FAILED_RUN}-gateway-glm`, task, 0, null),
      model: 'glm-5.2',
      status: 'error',
      prompt_tokens: null,
      completion_tokens: null,
      notes: `error:gateway; status=error; policy_reason=fixed_route; error=${GATEWAY_DOWN}`,
    },
  ]),
];

const evalRow = { eval_id: 'capitals-3f9a', name: 'Capitals', scoring_rule: 'exact', example_count: 3, harness_sha256: null, source_file: 'capitals.csv', created_at: NOW };
const evalRecords = [
  { type: 'RunStarted', run_id: 'eval-1', rows: 3 },
  ...[
    ['fr', 1],
    ['es', 0],
    ['it', 0],
  ].flatMap(([task_id, score], i) => [
    { type: 'RowStarted', run_id: 'eval-1', task_id, prompt: `Capital of ${task_id}?` },
    { type: 'RowFinished', run_id: 'eval-1', task_id, status: 'ok', score, elapsed_ms: 900 + i * 120, output: 'Paris' },
  ]),
];
const evalAnswer = {
  schema_version: 'tarnquiver.custom_eval_run.v1',
  run_id: 'eval-1',
  eval_id: evalRow.eval_id,
  name: 'Capitals',
  model: MODEL,
  rows: 3,
  ok_rows: 3,
  error_rows: 0,
  avg_score: 1 / 3,
  results: [
    { task_id: 'fr', status: 'ok', score: 1, elapsed_ms: 900 },
    { task_id: 'es', status: 'ok', score: 0, elapsed_ms: 1020 },
    { task_id: 'it', status: 'ok', score: 0, elapsed_ms: 1140 },
  ],
};

const emptyQueue = { schema: 'tarnquiver.supervision_review_queue.v1', total: 0, reviewed: 0, pending: 0, incomplete: 0, truncated_interventions: 0, invalid_journals: 0, missing_journals: 0, truncated_journals: 0, items: [] };
const tiebreaker = (ready) => ({
  enabled: false,
  gateway_ready: ready,
  route_configured: false,
  provider: null,
  project: null,
  workload: null,
  model: 'glm-5.2',
  disclosure: 'When enabled, each unique case may send one bounded remote advisory request through the named Tarnquiver project/workload route.',
});

const accountStatus = (signedIn, mode = 'api_key') => ({
  ok: true,
  configured: signedIn,
  signed_in: signedIn,
  auth_mode: signedIn ? mode : null,
  org_id: signedIn ? 'org-1' : null,
  project_slug: null,
  api_key_suffix: signedIn ? '-key' : null,
  gateway_url: 'https://gateway.tarnquiver.dev',
  source: signedIn ? 'env' : 'app-native',
});
const setupConnected = {
  connected: true,
  reason: null,
  gateway_url: 'https://gateway.tarnquiver.dev',
  org_id: 'org-1',
  api_key_suffix: '-key',
  keys_count: 2,
  projects: [{ id: 'p1', slug: 'support', name: 'Support bot' }],
  models: [{ id: 'glm-5.2', display_name: 'GLM 5.2' }],
};

const common = {
  get_setting: { ok: null },
  // The server listens where TARNQUIVER_SERVER_PORT told it, not on the setting's default.
  server_info: { ok: { base_url: 'http://127.0.0.1:47931', token: '0'.repeat(64) } },
  anthropic_status: { ok: { present: false, source: null } },
  anthropic_models: { ok: [] },
  chat_sessions_list: { ok: [] },
  chat_session_latest: { ok: null },
  list_snapshot_downloads: { ok: [] },
  knowledge_dossiers: { ok: [] },
  aa_models: { ok: [] },
  aa_attribution: { ok: '' },
  fusion_benchmark_matrix: { ok: benchCatalogue },
  fusion_benchmark_results: { ok: [] },
  fusion_benchmark_summary: { ok: emptySummary },
  fusion_benchmark_run_summary: { ok: emptyRuns },
  training_threads_list: { ok: [] },
  remote_training_capabilities: { ok: { schema_version: 'tarnquiver.remote_training_capabilities.v1', enabled: false, reason: 'Sign in to Tarnquiver to use private remote training.' } },
  list_local_classification_runs: { ok: [] },
  list_task_models: { ok: [] },
  list_custom_evals: { ok: [] },
  supervision_review_queue: { ok: emptyQueue },
  supervision_tiebreaker_status: { ok: tiebreaker(false) },
  desktop_tool_proof_list: { ok: { proofs: [] } },
  get_scarvane_state: { ok: { installed: false, running: false } },
  list_traces: { error: 'spawn scarvane-mcp failed (Scarvane installed?): No such file or directory' },
  desktop_health: { ok: health },
  list_models: { ok: [] },
};

export const STATES = {
  empty: () => ({
    answers: {
      ...common,
      get_status: { ok: status([]) },
      bootstrap_status: { ok: bootstrap() },
      get_residency: { ok: residency([]) },
      list_snapshot_models: { ok: catalogue() },
      auth_session_status: { ok: { ok: true, configured: false, signed_in: false } },
      account_status: { ok: accountStatus(false) },
      setup_info: { ok: { ...setupConnected, connected: false, reason: 'Sign in to connect your traffic to the gateway.', org_id: null, api_key_suffix: null, keys_count: 0, projects: [], models: [] } },
    },
  }),

  working: (view) => {
    const local = [{ id: MODEL, path: `${HOME}/.tarnquiver/models/${MODEL}`, size_gb: 3.6 }];
    const warm = [slot(1, 'running')];
    return {
      answers: {
        ...common,
        get_status: { ok: status(warm, true) },
        bootstrap_status: { ok: { ...bootstrap(local), account_connected: true } },
        get_residency: { ok: residency(warm) },
        list_models: { ok: local },
        list_snapshot_models: { ok: catalogue([MODEL]) },
        auth_session_status: { ok: { ok: true, configured: false, signed_in: false } },
        account_status: { ok: accountStatus(true) },
        setup_info: { ok: setupConnected },
        workloads_list: { ok: [{ project_id: 'p1', workload_id: 'w1', name: 'triage', capture_enabled: true, health: 'healthy' }] },
        billing_overview: {
          ok: {
            balance: { balance_usd: 42.5, currency: 'USD', updated_at: NOW },
            summary: { spend_usd: 7.25, requests: 1840, top_model: 'glm-5.2' },
            points: [
              { day: '2026-12-12', spend_usd: 2.1 },
              { day: '2026-12-13', spend_usd: 3.05 },
              { day: '2026-12-14', spend_usd: 2.1 },
            ],
            rows: [
              { model: 'glm-5.2', requests: 1500, spend_usd: 6.1 },
              { model: 'glm-5.2-mini', requests: 340, spend_usd: 1.15 },
            ],
          },
        },
        api_keys_list: { ok: { keys: [{ id: 'key_a', name: 'ci', prefix: 'tq-live-ab12', created_at: NOW }, { id: 'key_b', name: 'laptop', prefix: 'tq-live-cd34', created_at: NOW }] } },
        fusion_benchmark_results: { ok: storedRows },
        fusion_benchmark_summary: { ok: routeSummary },
        fusion_benchmark_run_summary: { ok: runSummaries },
        run_fusion_benchmark_matrix_live: { channel: { records: matrixRecords() }, ok: matrixAnswer, delay_ms: 50 },
        list_custom_evals: { ok: [evalRow] },
        run_custom_eval_live: { channel: { records: evalRecords }, ok: evalAnswer, delay_ms: 50 },
        supervision_tiebreaker_status: { ok: tiebreaker(true) },
        'plugin:updater|check': { ok: { available: true, currentVersion: '0.3.44', version: '0.4.0' } },
      },
      // "Check for Updates…" chosen from the menu while Status is open.
      events: view === 'status' ? [['check-for-updates', null]] : [],
      actions:
        view === 'benchmarks'
          ? [
              (page) => page.getByRole('switch', { name: 'Dry run (plan only, nothing executed)' }).click(),
              (page) => page.getByRole('button', { name: 'Run matrix' }).click(),
            ]
          : view === 'evaluations'
            ? [(page) => page.getByRole('table', { name: 'Custom evaluations' }).getByRole('button', { name: 'Run' }).click()]
            : view === 'account'
              ? [(page) => page.getByRole('button', { name: 'Show billing' }).click()]
              : [],
    };
  },

  failing: (view) => {
    // Its model is served through its own manifest; the server printed why and exited 3.
    const failed = [
      {
        ...slot(1, 'error'),
        failure: {
          reason: 'local model server exited before it became ready',
          exit_status: 'exit status: 3',
          output: 'loading shard 7 of 9\nValueError: shard 7 of model.safetensors is truncated (expected 512 MiB, found 311 MiB)',
          mlx: false,
        },
      },
    ];
    const local = [{ id: MODEL, path: `${HOME}/.tarnquiver/models/${MODEL}`, size_gb: 3.6 }];
    const down = 'request to https://gateway.tarnquiver.dev/admin/v1/orgs/org-1/api_keys failed: Connection refused';
    const repair =
      '{"ok":false,"message":"cannot install the MLX/VLM runtime on linux (x64): MLX needs macOS on Apple silicon"}\n' +
      'tarnquiver: cannot install the MLX/VLM runtime on linux (x64): MLX needs macOS on Apple silicon';
    return {
      answers: {
        ...common,
        get_status: { ok: status(failed) },
        bootstrap_status: { ok: bootstrap(local) },
        get_residency: { ok: residency(failed) },
        list_models: { ok: local },
        list_snapshot_models: { ok: catalogue([MODEL]) },
        list_snapshot_downloads: {
          ok: [
            {
              id: 'dl-1',
              model_id: 'gemma-4-e4b-it-qat-mlx-vlm-tarnquiver',
              status: 'error',
              started_at: NOW,
              planned_files: 6,
              files: {},
              downloaded_bytes: 1_288_490_188,
              resumed_bytes: 0,
              total_bytes: 6_012_954_214,
              dest: `${HOME}/.tarnquiver/models/gemma-4-e4b-it-qat-mlx-vlm-tarnquiver`,
              error: 'download interrupted: no byte arrived for 60 s',
              resumable: true,
              logs: [],
            },
          ],
        },
        install_mlx_runtime: { error: repair },
        auth_session_status: { ok: { ok: true, configured: false, signed_in: false } },
        account_status: { ok: accountStatus(true, 'env_api_key') },
        setup_info: { error: down },
        fusion_benchmark_matrix: { ok: benchCatalogue },
        run_fusion_benchmark_matrix_live: {
          channel: { records: [...matrixRecords().slice(0, 3), { type: 'Error', run_id: RUN, message: 'no warm local slot for candidate local-main' }] },
          error: 'no warm local slot for candidate local-main',
          delay_ms: 50,
        },
        list_custom_evals: { ok: [evalRow] },
        fusion_benchmark_results: { ok: failedRows },
        get_scarvane_state: { ok: { installed: true, running: false } },
        list_traces: { error: 'scarvane-mcp exited with status 1: connection refused (is `scarvane up` running?)' },
        // Another program held the server's port, so the server stopped.
        server_info: {
          ok: {
            base_url: 'http://127.0.0.1:47931',
            token: '0'.repeat(64),
            running: false,
            stopped_reason: 'gave_up_after_5_attempts (last: port_in_use (no healthy owner; likely lingering socket))',
          },
        },
        'plugin:updater|check': { error: 'updater is not configured: no release feed or public key' },
      },
      events: view === 'status' ? [['check-for-updates', null]] : [],
      actions:
        view === 'status'
          ? [(page) => page.getByRole('button', { name: 'Repair MLX runtime' }).click()]
          : view === 'benchmarks'
            ? [
                (page) => page.getByRole('switch', { name: 'Dry run (plan only, nothing executed)' }).click(),
                (page) => page.getByRole('button', { name: 'Run matrix' }).click(),
                // Every stored run, so the heat map's columns are whole run ids.
                (page) => page.getByRole('checkbox', { name: /^Only run / }).click(),
              ]
            : [],
    };
  },
};
