// The small component set every page shares; design.html shows each of them.
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, SelectHTMLAttributes } from 'react';
import { Children, isValidElement, useId } from 'react';
import { busyRunStep, codesInWords, isUnavailable, toolMessage } from './format';

type Tone = 'default' | 'primary' | 'quiet' | 'danger';

export function Button({
  tone = 'default',
  className,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: Tone }) {
  const classes = ['tq-button', `tq-button--${tone}`, className].filter(Boolean).join(' ');
  return <button type="button" className={classes} {...rest} />;
}

/** A row of fields and a submit button; Enter submits, the page never reloads. */
export function InlineForm({ onSubmit, disabled = false, children }: { onSubmit: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <form
      className="tq-row"
      onSubmit={(event) => {
        event.preventDefault();
        // Enter does what the form's button does, and nothing while the button cannot.
        if (!disabled) onSubmit();
      }}
    >
      {children}
    </form>
  );
}

/**
 * Stacked fields with their actions: Enter in any field runs `onSubmit` (the group's main action)
 * unless `disabled`; the page never reloads.
 */
export function FieldsForm({ onSubmit, disabled = false, children }: { onSubmit: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <form
      className="tq-fields"
      onSubmit={(event) => {
        event.preventDefault();
        if (!disabled) onSubmit();
      }}
    >
      {children}
    </form>
  );
}

export function TextField({
  label,
  hint,
  ...rest
}: InputHTMLAttributes<HTMLInputElement> & { label: string; hint?: ReactNode }) {
  const id = useId();
  return (
    <div className="tq-field">
      <label htmlFor={id}>{label}</label>
      <input id={id} className="tq-input" {...rest} />
      {hint ? <p className="tq-field__hint">{hint}</p> : null}
    </div>
  );
}

export function Section({
  title,
  description,
  actions,
  children,
}: {
  title: string;
  description?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="tq-section">
      <header className="tq-section__header">
        <div>
          <h2>{title}</h2>
          {description ? <p className="tq-muted">{description}</p> : null}
        </div>
        {actions ? <div className="tq-section__actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}

/**
 * A one-line outcome. Error text is shown as the back end gave it, but for the socket codes inside
 * it (ECONNREFUSED and the like), which are said in words.
 */
export function Notice({ tone, children }: { tone: 'error' | 'success' | 'info'; children: ReactNode }) {
  return (
    <p className={`tq-notice tq-notice--${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {Children.map(children, (child) => (typeof child === 'string' ? codesInWords(child) : child))}
    </p>
  );
}

export function Badge({ children }: { children: ReactNode }) {
  return <span className="tq-badge">{children}</span>;
}

export function EmptyState({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="tq-empty">
      <p className="tq-empty__title">{title}</p>
      {children ? <p className="tq-muted">{children}</p> : null}
    </div>
  );
}

export function PageHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="tq-page-header">
      <h1>{title}</h1>
      {children ? <p className="tq-muted">{children}</p> : null}
    </header>
  );
}

/** A labelled select; `options` are value and text pairs. */
export function SelectField({
  label,
  options,
  ...rest
}: SelectHTMLAttributes<HTMLSelectElement> & { label: string; options: { value: string; text: string }[] }) {
  const id = useId();
  return (
    <div className="tq-field tq-field--compact">
      <label htmlFor={id}>{label}</label>
      <select id={id} className="tq-input" {...rest}>
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.text}
          </option>
        ))}
      </select>
    </div>
  );
}

/** An on/off switch: a button with the switch role, so keyboard and screen readers know it. */
export function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      className="tq-switch"
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span className="tq-switch__track" aria-hidden="true">
        <span className="tq-switch__thumb" />
      </span>
      <span>{label}</span>
    </button>
  );
}

/**
 * A filled bar for a quantity against its limit (memory in use, bytes received). Without a
 * known maximum it shows an indeterminate bar. Drawn with native elements, so no inline style.
 */
export function Bar({
  label,
  value,
  max,
  text,
  kind = 'progress',
}: {
  label: string;
  value: number | null;
  max: number | null;
  text?: ReactNode;
  kind?: 'progress' | 'meter';
}) {
  const known = value !== null && max !== null && max > 0;
  const clamped = known ? Math.min(Math.max(value, 0), max) : undefined;
  return (
    <div className="tq-bar">
      {kind === 'meter' && known ? (
        <meter className="tq-bar__meter" aria-label={label} min={0} max={max} value={clamped} high={max * 0.9} />
      ) : (
        <progress className="tq-bar__progress" aria-label={label} max={known ? max : undefined} value={clamped} />
      )}
      {text ? <span className="tq-muted tq-small">{text}</span> : null}
    </div>
  );
}

/** A data table under a horizontal scroll: `head` names the columns, `children` are the body rows. */
export function DataTable({
  label,
  caption,
  head,
  children,
}: {
  label: string;
  caption?: ReactNode;
  head: ReactNode[];
  children: ReactNode;
}) {
  return (
    <div className="tq-table-wrap">
      <table className="tq-table" aria-label={label}>
        {caption ? <caption className="tq-muted tq-small">{caption}</caption> : null}
        <thead>
          <tr>
            {head.map((cell, i) => (
              <th key={i}>{cell}</th>
            ))}
          </tr>
        </thead>
        <tbody>{children}</tbody>
      </table>
    </div>
  );
}

/** Text from a tool or a peer, shown as-is in a preformatted block (never as markup). */
export function Output({ label, children }: { label: string; children: string }) {
  return (
    <pre className="tq-output" aria-label={label}>
      {children}
    </pre>
  );
}

/** A label and value list. */
/** The text of a fact's value when it is plain text or one element around plain text. */
function plainText(value: ReactNode): string | null {
  if (typeof value === 'string' || typeof value === 'number') return String(value);
  if (isValidElement<{ children?: ReactNode }>(value)) {
    const inner = value.props.children;
    if (typeof inner === 'string' || typeof inner === 'number') return String(inner);
  }
  return null;
}

/** A word longer than this (an address, a run id, a path) would break inside a narrow column. */
const LONG_WORD = 24;

export function Facts({ items }: { items: [string, ReactNode][] }) {
  return (
    <dl className="tq-facts">
      {items.map(([term, value]) => (
        <div
          key={term}
          className={
            (plainText(value) ?? '').split(/\s+/).some((word) => word.length > LONG_WORD)
              ? 'tq-facts__item tq-facts__item--wide'
              : 'tq-facts__item'
          }
        >
          <dt>{term}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

/**
 * What a panel shows before it has data: loading, the back end's error, or a plain note that
 * this build lacks the commands behind it. Only shown while the panel has nothing to show, so
 * no error yet means the first answer is still on its way.
 */
export function LoadState({ error, what }: { error: string | null; what: string }) {
  if (error && isUnavailable(error)) {
    return <EmptyState title={`${what} is not available in this build`}>{error}</EmptyState>;
  }
  if (error) return <Notice tone="error">{error}</Notice>;
  return <p className="tq-muted">Loading…</p>;
}

/**
 * A failed action as a sentence: what failed, the back end's own words (the sentence inside a
 * tool's JSON answer when the text is one), and where to go to put it right. The full text stays
 * one click away.
 */
export function Failure({ what, error, fix }: { what: string; error: string; fix?: ReactNode }) {
  const sentence = toolMessage(error);
  const text = sentence ?? error;
  return (
    <div className="tq-failure">
      <Notice tone="error">
        {what} failed: {text}
        {fix ? <>{endsSentence(text) ? ' ' : '. '}{fix}</> : null}
      </Notice>
      {sentence !== null ? (
        <details className="tq-raw">
          <summary>Full answer</summary>
          <Output label={`${what}: full answer`}>{error}</Output>
        </details>
      ) : null}
    </div>
  );
}

/** Whether a text already ends as a sentence does, so that what follows needs no full stop. */
export function endsSentence(text: string): boolean {
  return /[.!?…:)]\s*$/.test(text);
}

/** A value's raw JSON, folded away under "Raw" for whoever needs it. */
export function Raw({ label, value }: { label: string; value: unknown }) {
  return (
    <details className="tq-raw">
      <summary>Raw</summary>
      <Output label={label}>{JSON.stringify(value, null, 2) ?? String(value)}</Output>
    </details>
  );
}

/** A run's refusal as the back end said it, followed by what to do when another run holds the runner. */
export function RunRefusal({ error }: { error: string }) {
  const step = busyRunStep(error);
  return (
    <Notice tone="error">
      {error}
      {step ? `${endsSentence(error) ? ' ' : '. '}${step}` : null}
    </Notice>
  );
}

export {
  busyRunStep,
  codesInWords,
  countsInText,
  formatBytes,
  formatCount,
  formatDuration,
  formatGb,
  formatNumber,
  formatTime,
  isUnavailable,
  noteParts,
  plural,
  splitName,
  toolMessage,
} from './format';
export { useBackendEvent, useInterval, useLoad, type Loaded } from './hooks';
