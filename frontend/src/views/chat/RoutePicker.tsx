import { useId } from 'react';
import type { SlotView } from '../../chatCommands';
import { GATEWAY_KEY, slotKey, type Routes } from './routes';

function slotLabel(slot: SlotView): string {
  const model = slot.model_id ?? 'no model';
  return slot.state === 'running' ? `Slot ${slot.id} · ${model}` : `Slot ${slot.id} · ${model} (${slot.state})`;
}

/** The route select; slots that are not warm are listed but cannot be chosen. */
export function RoutePicker({
  routes,
  value,
  disabled,
  onChange,
}: {
  routes: Routes;
  value: string | null;
  disabled: boolean;
  onChange: (key: string) => void;
}) {
  const id = useId();
  const slots = routes.residency.value?.slots ?? [];
  const models = routes.anthropic.value ?? [];
  const known =
    value === GATEWAY_KEY ||
    slots.some((s) => slotKey(s) === value) ||
    models.some((m) => `anthropic:${m.id}` === value);
  return (
    <div className="tq-chat-route">
      <label htmlFor={id}>Route</label>
      <select
        id={id}
        className="tq-input"
        value={value ?? ''}
        disabled={disabled || routes.loading}
        onChange={(event) => onChange(event.target.value)}
      >
        {value && !known ? <option value={value}>{value} (unavailable)</option> : null}
        {!value ? <option value="">Choose a route</option> : null}
        <optgroup label="Local slots">
          {slots.length === 0 ? (
            <option value="" disabled>
              {routes.residency.error ? 'Local slots unavailable' : 'No slots yet'}
            </option>
          ) : (
            slots.map((slot) => (
              <option key={slot.id} value={slotKey(slot)} disabled={slot.state !== 'running'}>
                {slotLabel(slot)}
              </option>
            ))
          )}
        </optgroup>
        <optgroup label="Gateway">
          <option value={GATEWAY_KEY}>Tarnquiver gateway</option>
        </optgroup>
        <optgroup label="Anthropic">
          {models.length === 0 ? (
            <option value="" disabled>
              {routes.anthropic.error ? 'Anthropic models unavailable' : 'No models'}
            </option>
          ) : (
            models.map((model) => (
              <option key={model.id} value={`anthropic:${model.id}`}>
                {`${model.label} — ${model.detail}`}
              </option>
            ))
          )}
        </optgroup>
      </select>
      {routes.residency.error ? (
        <p className="tq-field__hint">Local slots: {routes.residency.error}</p>
      ) : null}
      {routes.anthropic.error ? (
        <p className="tq-field__hint">Anthropic models: {routes.anthropic.error}</p>
      ) : null}
    </div>
  );
}
