// A style reference: every shared component in its states, on the app's own theme.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme.css';
import { Badge, Button, EmptyState, Notice, PageHeader, Section, TextField } from './ui';

const SWATCHES = ['bg', 'surface', 'raised', 'border', 'text', 'muted', 'accent', 'danger', 'success'];

function Design() {
  return (
    <main className="tq-main tq-design">
      <PageHeader title="Design reference">The components the views are built from.</PageHeader>
      <Section title="Colours">
        <div className="tq-swatches">
          {SWATCHES.map((name) => (
            <div key={name} className="tq-swatch">
              <span className={`tq-swatch__chip tq-swatch__chip--${name}`} />
              <code>--tq-{name}</code>
            </div>
          ))}
        </div>
      </Section>
      <Section title="Buttons" actions={<Button tone="quiet">Section action</Button>}>
        <div className="tq-row">
          <Button tone="primary">Primary</Button>
          <Button>Default</Button>
          <Button tone="quiet">Quiet</Button>
          <Button tone="danger">Danger</Button>
          <Button disabled>Disabled</Button>
        </div>
      </Section>
      <Section title="Fields" description="Labels sit above inputs; hints below.">
        <div className="tq-row tq-row--top">
          <TextField label="Text" placeholder="Placeholder" />
          <TextField label="Secret" type="password" placeholder="Never prefilled" hint="Write-only." />
          <TextField label="Disabled" value="17790" disabled readOnly />
        </div>
      </Section>
      <Section title="Notices and badges">
        <Notice tone="error">chat transcript must be an array</Notice>
        <Notice tone="success">Saved.</Notice>
        <Notice tone="info">Archived 2 sessions.</Notice>
        <div className="tq-row">
          <Badge>3 messages</Badge>
          <Badge>live</Badge>
        </div>
      </Section>
      <Section title="List">
        <ul className="tq-list">
          <li className="tq-list__row">
            <div className="tq-list__main">
              <p className="tq-list__title">A session title</p>
              <p className="tq-muted tq-small">Updated 2026-01-02T03:04:05Z</p>
            </div>
            <Badge>12 messages</Badge>
            <Button tone="quiet">Archive</Button>
          </li>
        </ul>
      </Section>
      <Section title="Empty state">
        <EmptyState title="Nothing here yet">Supporting text in the muted colour.</EmptyState>
      </Section>
    </main>
  );
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Design />
  </StrictMode>,
);
