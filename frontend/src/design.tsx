// A style reference: every shared component in its states, on the app's own theme.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './theme.css';
import { Badge, Button, DataTable, EmptyState, Notice, PageHeader, Section, TextField } from './ui';
import { BarChart, HeatMap, heatShade, LineChart, StackedBar } from './ui/charts';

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
      <Section title="Table">
        <DataTable label="Design table" head={['Model', 'Rows', 'Score']}>
          <tr>
            <td>local-main</td>
            <td className="tq-num">120</td>
            <td className="tq-num">0.812</td>
          </tr>
          <tr>
            <td>local-fast</td>
            <td className="tq-num">118</td>
            <td className="tq-num">0.744</td>
          </tr>
        </DataTable>
      </Section>
      <Section title="Charts" description="Each has a table form for screen readers.">
        <HeatMap
          caption="Heat map: tones 0 to 4 and statuses"
          rows={['repo-search-summary', 'runtime-status-check']}
          columns={['gateway-glm', 'local-main', 'local-fast']}
          cell={(row, column) =>
            row === 'repo-search-summary'
              ? { text: `${column} 120 ms`, tone: column.length % 5 }
              : { text: 'ok', tone: column === 'local-fast' ? 'error' : 'ok' }
          }
        />
        <BarChart
          caption="Bars with a threshold mark"
          items={[
            { label: 'Minimum accuracy', value: 0.7, marker: 0.8, text: 'observed 0.7, threshold 0.8', tone: 'fail' },
            { label: 'Improvement', value: 0.09, marker: 0.05, text: 'observed 0.09, threshold 0.05', tone: 'pass' },
          ]}
          max={1}
        />
        <BarChart
          caption="Bars against a cap"
          items={[
            { label: 'Spent', value: 1.2, text: '$1.20' },
            { label: 'Estimated at most', value: 3.4, text: '$3.40', tone: 'muted' },
          ]}
          max={5}
          limit={{ value: 5, text: 'cap $5.00' }}
        />
        <HeatMap
          caption="Compact heat map: shades 0 to 1, outlined cells"
          compact
          rows={['#0', '#1', '#2']}
          columns={['v1', 'v2', 'v3', 'v4']}
          cell={(_, __, r, c) => {
            const value = ((r + 1) * (c + 1)) / 12;
            return { text: value.toFixed(3), tone: heatShade(value), outlined: r === c };
          }}
        />
        <StackedBar caption="Split sizes" parts={[{ label: 'train', value: 70 }, { label: 'validation', value: 15 }, { label: 'heldout', value: 15 }]} />
        <LineChart caption="Loss by step" xLabel="step" yLabel="loss" points={[{ x: 1, y: 2.4 }, { x: 2, y: 1.7 }, { x: 3, y: 1.2 }, { x: 4, y: 1.1 }]} />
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
