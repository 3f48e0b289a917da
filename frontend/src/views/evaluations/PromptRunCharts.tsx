// Pictures of a prompt-optimisation run: the lineage by generation, the sub-scores per
// validation instance with each instance's front outlined, and one candidate beside its parent.
import { useState } from 'react';
import type { GepaRunView } from '../../evalCommands';
import { Output, SelectField } from '../../ui';
import { HeatMap, heatShade, LineageGraph, ShadeLegend } from '../../ui/charts';

const score = (value: number | null) => (value === null ? '—' : value.toFixed(3));

function Components({ title, components }: { title: string; components: Record<string, string> }) {
  return (
    <div>
      <h4>{title}</h4>
      {Object.entries(components).map(([name, text]) => (
        <Output key={name} label={`${title}: ${name}`}>
          {`${name}\n\n${text}`}
        </Output>
      ))}
    </div>
  );
}

export function PromptRunCharts({ view }: { view: GepaRunView }) {
  const [chosen, setChosen] = useState(view.best_idx);
  const candidate = view.candidates.find((c) => c.idx === chosen) ?? view.candidates[0];
  const parent = candidate ? view.candidates.find((c) => c.idx === candidate.parents[0]) : undefined;
  return (
    <>
      <LineageGraph
        caption="Lineage"
        nodes={view.candidates.map((c) => ({
          id: c.idx,
          generation: c.generation,
          parents: c.parents,
          best: c.is_best,
          dominator: c.is_dominator,
          text: score(c.val_score),
        }))}
      />
      <p className="tq-muted tq-small">Filled: the best candidate. Green ring: a dominator.</p>
      <HeatMap
        caption="Sub-scores"
        compact
        rows={view.candidates.map((c) => `#${c.idx}`)}
        columns={view.val_ids}
        cell={(_, column, r, k) => {
          const value = view.candidates[r].subscores[k] ?? null;
          const front = view.candidates[r].front_instance_ids.includes(column);
          return { text: `${score(value)}${front ? ' (front)' : ''}`, tone: heatShade(value), outlined: front };
        }}
      />
      <ShadeLegend what="Fuller, brighter cells score higher, from 0 (faint) to 1 (full); an outlined cell is on that instance's front." />
      {candidate ? (
        <>
          <SelectField
            label="Candidate"
            value={String(candidate.idx)}
            options={view.candidates.map((c) => ({ value: String(c.idx), text: `#${c.idx} (${score(c.val_score)})` }))}
            onChange={(e) => setChosen(Number(e.target.value))}
          />
          <div className="tq-side-by-side">
            <Components title={`Candidate #${candidate.idx}`} components={candidate.components} />
            {parent ? (
              <Components title={`Parent #${parent.idx}`} components={parent.components} />
            ) : (
              <p className="tq-muted">A seed candidate: it has no parent.</p>
            )}
          </div>
        </>
      ) : null}
    </>
  );
}
