import { useEffect, useState } from 'react';
import {
  anthropicKeySet,
  anthropicStatus,
  APP_ICONS,
  getSetting,
  setAppIcon,
  setSetting,
  type AnthropicStatus,
  type AppIconId,
} from '../commands';
import { Button, InlineForm, LoadState, Notice, PageHeader, Section, Switch, TextField } from '../ui';
import { useCommand } from '../useCommand';

export const DEFAULT_SERVER_PORT = 17790;

/** A port the local server can listen on, or null. */
export function parsePort(text: string): number | null {
  if (!/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

function ServerPortSetting() {
  const load = useCommand();
  const save = useCommand();
  const [value, setValue] = useState('');
  const [saved, setSaved] = useState(false);
  const [invalid, setInvalid] = useState(false);

  useEffect(() => {
    void load.run(() => getSetting('server_port')).then((result) => {
      if (result.ok) setValue(result.value ?? '');
    });
  }, [load.run]);

  const submit = async () => {
    setSaved(false);
    const text = value.trim();
    const port = parsePort(text);
    if (port === null) {
      setInvalid(true);
      return;
    }
    setInvalid(false);
    const result = await save.run(() => setSetting('server_port', String(port)));
    if (result.ok) {
      setValue(String(port));
      setSaved(true);
    }
  };

  return (
    <Section
      title="Local server"
      description="Outside agents reach this machine's API and MCP endpoint on 127.0.0.1 at this port. A change applies at the next start; the TARNQUIVER_SERVER_PORT environment variable, when set, takes precedence."
    >
      <InlineForm onSubmit={() => void submit()}>
        <TextField
          label="Port"
          inputMode="numeric"
          placeholder={String(DEFAULT_SERVER_PORT)}
          value={value}
          disabled={load.busy}
          onChange={(event) => {
            setValue(event.target.value);
            setSaved(false);
          }}
        />
        <Button tone="primary" type="submit" disabled={load.busy || save.busy}>
          Save
        </Button>
      </InlineForm>
      {load.error ? <Notice tone="error">{load.error}</Notice> : null}
      {invalid ? <Notice tone="error">Enter a whole number from 1 to 65535.</Notice> : null}
      {save.error ? <Notice tone="error">{save.error}</Notice> : null}
      {saved ? <Notice tone="success">Saved. The server uses this port from the next start.</Notice> : null}
    </Section>
  );
}

const SOURCE_TEXT: Record<string, string> = {
  settings: 'A key is stored on this machine.',
  env: 'A key comes from the ANTHROPIC_API_KEY environment variable.',
};

/** Write-only: the key is never read back; only whether one is present, and from where. */
function AnthropicKeySetting() {
  const load = useCommand();
  const save = useCommand();
  const { run: runLoad } = load;
  const [key, setKey] = useState('');
  const [status, setStatus] = useState<AnthropicStatus | null>(null);
  const [saved, setSaved] = useState(false);
  const text = key.trim();

  useEffect(() => {
    void runLoad(anthropicStatus).then((result) => {
      if (result.ok) setStatus(result.value);
    });
  }, [runLoad]);

  const submit = async () => {
    setSaved(false);
    if (!text) return;
    const result = await save.run(() => anthropicKeySet(text));
    // Clear the field whatever happened: the key should not linger in the page.
    setKey('');
    if (result.ok) {
      setStatus(result.value);
      setSaved(true);
    }
  };

  return (
    <Section
      title="Anthropic"
      description="The API key used for Anthropic routes in chat. It is stored on this machine and never shown again; enter a new key to replace it."
    >
      {status ? (
        <p>
          <span className={`tq-state tq-state--${status.present ? 'ok' : 'error'}`}>
            {status.present ? 'Key present' : 'No key'}
          </span>{' '}
          <span className="tq-muted tq-small">
            {status.present ? (SOURCE_TEXT[status.source ?? ''] ?? '') : 'Anthropic routes need a key.'}
          </span>
        </p>
      ) : (
        <LoadState error={load.error} what="The key status" />
      )}
      <InlineForm onSubmit={() => void submit()}>
        <TextField
          label="API key"
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder="Paste a new key"
          value={key}
          onChange={(event) => {
            setKey(event.target.value);
            setSaved(false);
          }}
        />
        <Button tone="primary" type="submit" disabled={save.busy || !text}>
          Save key
        </Button>
      </InlineForm>
      {save.error ? <Notice tone="error">{save.error}</Notice> : null}
      {saved ? <Notice tone="success">Key saved.</Notice> : null}
    </Section>
  );
}

export const SUPERVISION_KEY = 'conversation.supervision';

/** The values the chat reads as "on"; anything else, or nothing, is off. */
export function supervisionOn(value: string | null): boolean {
  return value === 'enabled' || value === 'true' || value === 'on';
}

function SupervisionSetting() {
  const load = useCommand();
  const save = useCommand();
  const { run: runLoad } = load;
  const [on, setOn] = useState<boolean | null>(null);

  useEffect(() => {
    void runLoad(() => getSetting(SUPERVISION_KEY)).then((result) => {
      if (result.ok) setOn(supervisionOn(result.value));
    });
  }, [runLoad]);

  const change = async (next: boolean) => {
    const result = await save.run(() => setSetting(SUPERVISION_KEY, next ? 'enabled' : 'disabled'));
    if (result.ok) setOn(next);
  };

  return (
    <Section
      title="Supervision"
      description="When on, a chat turn is supervised: a second, small warm local model answers as the student and the turn's own route reviews it. It applies only when such a model is warm."
    >
      {on === null ? (
        <LoadState error={load.error} what="The supervision setting" />
      ) : (
        <Switch label="Supervise chat turns" checked={on} disabled={save.busy} onChange={(next) => void change(next)} />
      )}
      {save.error ? <Notice tone="error">{save.error}</Notice> : null}
    </Section>
  );
}

function AppIconSetting() {
  const apply = useCommand();
  const [current, setCurrent] = useState<string | null>(null);

  const choose = async (id: AppIconId) => {
    const result = await apply.run(() => setAppIcon(id));
    if (result.ok) setCurrent(result.value);
  };

  return (
    <Section
      title="App icon"
      description="The icon of the window and the menu-bar item, until the app quits."
    >
      <div className="tq-icon-grid" role="group" aria-label="App icon">
        {APP_ICONS.map((id) => (
          <button
            key={id}
            type="button"
            className="tq-icon-choice"
            aria-pressed={current === id}
            disabled={apply.busy}
            onClick={() => void choose(id)}
          >
            <img src={`/brand/app-icons/${id}.png`} alt="" width={64} height={64} />
            <span>{id[0].toUpperCase() + id.slice(1)}</span>
          </button>
        ))}
      </div>
      {apply.error ? <Notice tone="error">{apply.error}</Notice> : null}
    </Section>
  );
}

export function SettingsView() {
  return (
    <div className="tq-view">
      <PageHeader title="Settings" />
      <ServerPortSetting />
      <AnthropicKeySetting />
      <SupervisionSetting />
      <AppIconSetting />
    </div>
  );
}
