// The keyboard paths of the window: a skip link past the side bar, Enter in a group of fields,
// and the focus going back to whatever opened a dialog.
import { fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import { ConfirmDialog } from '../src/ui/orgDialog';
import { TrainingView } from '../src/views/TrainingView';
import { fakeBackend, flush } from './fakeBackend';

function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Delete…
      </button>
      {open ? (
        <ConfirmDialog title="Delete it?" confirmLabel="Delete" onConfirm={() => setOpen(false)} onCancel={() => setOpen(false)}>
          <p>Gone for good.</p>
        </ConfirmDialog>
      ) : null}
    </>
  );
}

describe('keyboard', () => {
  it('gives the focus back to the control that opened a dialog, however the dialog closes', () => {
    render(<Opener />);
    const opener = screen.getByRole('button', { name: 'Delete…' });
    for (const close of [
      () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })),
      () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' }),
      () => fireEvent.click(screen.getByRole('button', { name: 'Delete' })),
    ]) {
      opener.focus();
      fireEvent.click(opener);
      expect(document.activeElement?.textContent).toBe('Cancel');
      close();
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(document.activeElement).toBe(opener);
    }
  });

  it('offers a first link that skips the side bar and puts the focus on the view', async () => {
    fakeBackend({});
    render(<App />);
    await flush();
    const skip = screen.getByRole('link', { name: 'Skip to the view' });
    const hash = window.location.hash;
    fireEvent.click(skip);
    expect(document.activeElement).toBe(document.querySelector('main'));
    expect(window.location.hash).toBe(hash);
    // It comes before the side bar's links.
    const links = screen.getAllByRole('link');
    expect(links[0]).toBe(skip);
  });

  it('runs the compile when Enter submits the plan fields, and not while they are incomplete', async () => {
    // A compile inspects the file first; the inspection never answers here.
    const backend = fakeBackend({ inspect_remote_training_recipe: () => new Promise(() => {}) });
    render(<TrainingView />);
    await flush();
    const source = screen.getByLabelText('Dataset file') as HTMLInputElement;
    fireEvent.change(source, { target: { value: '/home/u/tickets.csv' } });
    fireEvent.submit(source.form!);
    await flush();
    expect(backend.called('inspect_remote_training_recipe')).toEqual([]);
    fireEvent.change(screen.getByLabelText('Workload folder'), { target: { value: '/home/u/w' } });
    // The form's submit button is Compile, so Enter in any of its fields compiles.
    expect((source.form!.querySelector('button[type="submit"]') as HTMLButtonElement).textContent).toBe('Compile');
    fireEvent.submit(source.form!);
    await flush();
    expect(backend.called('inspect_remote_training_recipe').map((c) => c.args)).toEqual([{ path: '/home/u/tickets.csv' }]);
  });
});
