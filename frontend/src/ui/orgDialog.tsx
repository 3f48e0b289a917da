// Dialogs that stand between the user and an action with consequences, and the one place a new
// key's secret is ever shown.
import { useEffect, useId, useRef, useState, type ReactNode, type RefObject } from 'react';
import { Button, Output } from './index';
import './orgDialog.css';

/**
 * Closes on Escape wherever the focus is while it is open (a click on the backdrop or the page
 * may have taken it out of the box); `closable` false (an action under way) keeps it open.
 */
export function useEscape(onClose: () => void, closable = true) {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!closable) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [closable]);
}

/**
 * Gives the focus to the box's `[data-autofocus]` element when it opens, and back to the
 * control that opened it when it closes, so a keyboard user carries on where they were.
 */
export function useFocusReturn<T extends HTMLElement>(box: RefObject<T>) {
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    box.current?.querySelector<HTMLElement>('[data-autofocus]')?.focus();
    return () => {
      if (opener && opener.isConnected) opener.focus();
    };
  }, [box]);
}

function Dialog({ title, children, onClose, closable = true }: { title: string; children: ReactNode; onClose: () => void; closable?: boolean }) {
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  useFocusReturn(box);
  useEscape(onClose, closable);
  return (
    <div className="tq-dialog-backdrop">
      <div ref={box} className="tq-dialog" role="dialog" aria-modal="true" aria-labelledby={id}>
        <h2 id={id}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** Asks before an action; the title and body name the object it acts on. */
export function ConfirmDialog({
  title,
  children,
  confirmLabel,
  tone = 'danger',
  busy = false,
  onConfirm,
  onCancel,
}: {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  tone?: 'danger' | 'primary';
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <Dialog title={title} onClose={onCancel} closable={!busy}>
      <div className="tq-dialog__body">{children}</div>
      <div className="tq-row tq-dialog__actions">
        <Button tone="quiet" data-autofocus onClick={onCancel} disabled={busy}>
          Cancel
        </Button>
        <Button tone={tone} onClick={onConfirm} disabled={busy}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}

/**
 * Shows a secret once. The secret lives only in the caller's dialog state, which the caller
 * drops on close; it is never stored, logged or put anywhere else in the page.
 */
export function SecretDialog({ title, secret, onClose }: { title: string; secret: string; onClose: () => void }) {
  const [copied, setCopied] = useState<'yes' | 'failed' | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(secret);
      setCopied('yes');
    } catch {
      setCopied('failed');
    }
  };
  return (
    <Dialog title={title} onClose={onClose}>
      <p>Copy it now: it is shown only this once and cannot be read again.</p>
      <Output label="Secret">{secret}</Output>
      {copied === 'yes' ? <p className="tq-muted tq-small">Copied.</p> : null}
      {copied === 'failed' ? <p className="tq-muted tq-small">Could not copy; select the text instead.</p> : null}
      <div className="tq-row tq-dialog__actions">
        <Button onClick={() => void copy()}>Copy</Button>
        <Button tone="primary" data-autofocus onClick={onClose}>
          Done
        </Button>
      </div>
    </Dialog>
  );
}
