import { useCallback, useEffect, useState } from 'react';
import type { SetupInfo, SetupProject } from '../../accountCommands';
import {
  mgmtWorkloadCreate,
  mgmtWorkloadUpdate,
  settingsProjectDelete,
  settingsProjectRename,
  workloadCaptureSet,
  workloadConfigLoad,
  workloadRoutingApply,
  type RoutingUpdate,
  type WorkloadConfig,
  type WorkloadSummary,
} from '../../orgCommands';
import { Button, Facts, InlineForm, LoadState, Notice, Section, SelectField, Switch, TextField } from '../../ui';
import { DataView, isPlainObject } from '../../ui/exploreData';
import { ConfirmDialog } from '../../ui/orgDialog';
import { useCommand } from '../../useCommand';

/** The gateway link: connected with its organisation and key suffix, or why it is not. */
/**
 * The gateway's setup. With `summarised`, why it is not connected is already said at the top of
 * the view, so it is not said again here.
 */
export function SetupPanel({
  setup,
  error,
  summarised = false,
  onRefresh,
}: {
  setup: SetupInfo | null;
  error: string | null;
  summarised?: boolean;
  onRefresh: () => void;
}) {
  // When the view has said above why it is not connected, the card says only that.
  const brief = summarised && !setup?.connected;
  return (
    <Section
      title="Gateway"
      actions={
        <Button tone="quiet" onClick={onRefresh}>
          Refresh
        </Button>
      }
    >
      {brief ? <p className="tq-muted">Not connected (see above).</p> : null}
      {brief ? null : setup ? (
        setup.connected ? (
          <Facts
            items={[
              ['Gateway', <code key="gw">{setup.gateway_url}</code>],
              ['Organisation', setup.org_id ?? '—'],
              ['API key', setup.api_key_suffix ? `…${setup.api_key_suffix}` : '—'],
              ['API keys', String(setup.keys_count)],
              ['Projects', String(setup.projects.length)],
              ['Models', String(setup.models.length)],
            ]}
          />
        ) : (
          <Notice tone="info">Not connected: {setup.reason}</Notice>
        )
      ) : (
        <LoadState error={error} what="The gateway setup" />
      )}
      {!brief && setup && error ? <Notice tone="error">{error}</Notice> : null}
    </Section>
  );
}

/** Turns the routing form's texts into an update with only the members the user filled in. */
export function routingUpdateFrom(form: { model: string; traffic: string; sample: string }): RoutingUpdate {
  const update: RoutingUpdate = {};
  if (form.model !== '') update.model_id = form.model === '(none)' ? null : form.model;
  // Numbers go as typed, so the back end's own checks decide and say why.
  if (form.traffic.trim() !== '') update.route_traffic_pct = Number(form.traffic);
  if (form.sample.trim() !== '') update.capture_sample_rate = Number(form.sample);
  return update;
}

function modelIds(models: unknown): string[] {
  if (!Array.isArray(models)) return [];
  return models.flatMap((model) => (isPlainObject(model) && typeof model.id === 'string' ? [model.id] : []));
}

function WorkloadConfigPanel({
  project,
  workload,
  onClose,
  onChanged,
}: {
  project: SetupProject;
  workload: WorkloadSummary;
  onClose: () => void;
  onChanged: () => void;
}) {
  const load = useCommand();
  const action = useCommand();
  const { run } = load;
  const [config, setConfig] = useState<WorkloadConfig | null>(null);
  const [form, setForm] = useState({ model: '', traffic: '', sample: '' });
  const [done, setDone] = useState<string | null>(null);
  const [name, setName] = useState(workload.name);

  const refresh = useCallback(async () => {
    const result = await run(() => workloadConfigLoad(project.id, workload.workload_id));
    if (result.ok) setConfig(result.value);
  }, [run, project.id, workload.workload_id]);
  useEffect(() => void refresh(), [refresh]);

  const apply = async () => {
    setDone(null);
    const result = await action.run(() => workloadRoutingApply(project.id, workload.workload_id, routingUpdateFrom(form)));
    if (result.ok) {
      setDone('Routing updated.');
      await refresh();
    }
  };
  const capture = async (on: boolean) => {
    setDone(null);
    const result = await action.run(() => workloadCaptureSet(project.id, workload.workload_id, on));
    if (result.ok) {
      setDone(on ? 'Capture is on.' : 'Capture is off.');
      await refresh();
    }
  };

  const rename = async () => {
    setDone(null);
    const result = await action.run(() => mgmtWorkloadUpdate(project.id, workload.workload_id, { name }));
    if (result.ok) {
      setDone('Workload renamed.');
      onChanged();
    }
  };

  const captureOn = config?.workload.capture_enabled === true;
  const ids = modelIds(config?.models);
  return (
    <div className="tq-slot" aria-label={`Configuration of ${workload.name}`}>
      <div className="tq-slot__head">
        <h3>{workload.name}</h3>
        <Button tone="quiet" onClick={onClose}>
          Close
        </Button>
      </div>
      {config ? (
        <>
          <Facts items={[['Health (24 h)', config.health]]} />
          <DataView value={config.workload} label="Workload" />
          <InlineForm onSubmit={() => void rename()}>
            <TextField label="Workload name" value={name} onChange={(event) => setName(event.target.value)} />
            <Button type="submit" disabled={action.busy || !name.trim() || name === workload.name}>
              Rename workload
            </Button>
          </InlineForm>
          <Switch label="Capture requests" checked={captureOn} disabled={action.busy} onChange={(on) => void capture(on)} />
          <InlineForm onSubmit={() => void apply()}>
            <SelectField
              label="Model"
              value={form.model}
              onChange={(event) => setForm({ ...form, model: event.target.value })}
              options={[{ value: '', text: 'unchanged' }, { value: '(none)', text: 'none' }, ...ids.map((id) => ({ value: id, text: id }))]}
            />
            <TextField label="Traffic %" inputMode="numeric" value={form.traffic} onChange={(e) => setForm({ ...form, traffic: e.target.value })} />
            <TextField label="Sample rate (0–1)" inputMode="decimal" value={form.sample} onChange={(e) => setForm({ ...form, sample: e.target.value })} />
            <Button type="submit" tone="primary" disabled={action.busy}>
              Apply routing
            </Button>
          </InlineForm>
        </>
      ) : (
        <LoadState error={load.error} what="Workload configuration" />
      )}
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {done ? <Notice tone="success">{done}</Notice> : null}
    </div>
  );
}

function ProjectCard({
  project,
  workloads,
  onChanged,
}: {
  project: SetupProject;
  workloads: WorkloadSummary[];
  onChanged: () => void;
}) {
  const action = useCommand();
  const [name, setName] = useState('');
  const [renaming, setRenaming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [newWorkload, setNewWorkload] = useState('');
  const [captureNew, setCaptureNew] = useState(false);
  const [open, setOpen] = useState<WorkloadSummary | null>(null);
  const title = project.name || project.slug;

  const rename = async () => {
    const result = await action.run(() => settingsProjectRename(project.slug, name));
    if (result.ok) {
      setRenaming(false);
      onChanged();
    }
  };
  const remove = async () => {
    const result = await action.run(() => settingsProjectDelete(project.slug));
    setDeleting(false);
    if (result.ok) onChanged();
  };
  const create = async () => {
    const result = await action.run(() => mgmtWorkloadCreate(project.id, newWorkload, captureNew));
    if (result.ok) {
      setNewWorkload('');
      onChanged();
    }
  };

  return (
    <li className="tq-model" aria-label={`Project ${title}`}>
      <div className="tq-model__head">
        <p className="tq-list__title">{title}</p>
        <code className="tq-muted tq-small">{project.slug}</code>
        <Button tone="quiet" disabled={action.busy} onClick={() => {
            setRenaming(!renaming);
            setName(project.name);
          }}>
          Rename
        </Button>
        <Button tone="danger" disabled={action.busy} onClick={() => setDeleting(true)}>
          Delete
        </Button>
      </div>
      {renaming ? (
        <InlineForm onSubmit={() => void rename()}>
          <TextField label="New name" value={name} onChange={(event) => setName(event.target.value)} />
          <Button type="submit" tone="primary" disabled={action.busy}>
            Save name
          </Button>
        </InlineForm>
      ) : null}
      {workloads.length ? (
        <ul className="tq-list" aria-label={`Workloads of ${title}`}>
          {workloads.map((workload) => (
            <li key={workload.workload_id} className="tq-list__row">
              <div className="tq-list__main">
                <p className="tq-list__title">{workload.name}</p>
              </div>
              <span className={`tq-state tq-state--${workload.health === 'healthy' ? 'ok' : workload.health === 'degraded' ? 'error' : 'idle'}`}>
                {workload.health}
              </span>
              <Button tone="quiet" onClick={() => setOpen(workload)}>
                Configure
              </Button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="tq-muted tq-small">No workloads.</p>
      )}
      {open ? (
        <WorkloadConfigPanel project={project} workload={open} onClose={() => setOpen(null)} onChanged={onChanged} />
      ) : null}
      <InlineForm onSubmit={() => void create()}>
        <TextField label="New workload" value={newWorkload} onChange={(event) => setNewWorkload(event.target.value)} />
        <Switch label="Capture" checked={captureNew} onChange={setCaptureNew} />
        <Button type="submit" disabled={action.busy || !newWorkload.trim()}>
          Create workload
        </Button>
      </InlineForm>
      {action.error ? <Notice tone="error">{action.error}</Notice> : null}
      {deleting ? (
        <ConfirmDialog
          title={`Delete project “${title}”?`}
          confirmLabel="Delete project"
          busy={action.busy}
          onConfirm={() => void remove()}
          onCancel={() => setDeleting(false)}
        >
          <p>
            The project <strong>{title}</strong> ({project.slug}) and its workloads are deleted at the gateway.
          </p>
        </ConfirmDialog>
      ) : null}
    </li>
  );
}

/** The organisation's projects, each with its workloads and their health. */
export function OrgProjects({
  setup,
  workloads,
  workloadsError,
  onChanged,
}: {
  setup: SetupInfo;
  workloads: WorkloadSummary[] | null;
  workloadsError: string | null;
  onChanged: () => void;
}) {
  return (
    <Section title="Projects and workloads" description="Health is the workload's status over the last 24 hours.">
      {workloadsError ? <Notice tone="error">{workloadsError}</Notice> : null}
      {setup.projects.length === 0 ? (
        <p className="tq-muted">The organisation has no projects.</p>
      ) : (
        <ul className="tq-list" aria-label="Projects">
          {setup.projects.map((project) => (
            <ProjectCard
              key={project.id}
              project={project}
              workloads={(workloads ?? []).filter((w) => w.project_id === project.id)}
              onChanged={onChanged}
            />
          ))}
        </ul>
      )}
      {workloads === null && !workloadsError ? <p className="tq-muted tq-small">Loading workloads…</p> : null}
    </Section>
  );
}
