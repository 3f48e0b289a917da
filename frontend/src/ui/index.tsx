// The small component set every page shares; design.html shows each of them.
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode } from 'react';
import { useId } from 'react';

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
export function InlineForm({ onSubmit, children }: { onSubmit: () => void; children: ReactNode }) {
  return (
    <form
      className="tq-row"
      onSubmit={(event) => {
        event.preventDefault();
        onSubmit();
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

/** A one-line outcome. Error text is shown exactly as the back end gave it. */
export function Notice({ tone, children }: { tone: 'error' | 'success' | 'info'; children: ReactNode }) {
  return (
    <p className={`tq-notice tq-notice--${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {children}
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
