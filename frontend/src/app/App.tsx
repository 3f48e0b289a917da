import { useEffect, useRef } from 'react';
import { listen } from '../bridge';
import { focusTarget, hrefFor, useCurrentView, VIEWS, type ServerFocus, type ViewId } from '../navigation';
import { BenchmarksView } from '../views/benchmarks/BenchmarksView';
import { ChatView } from '../views/ChatView';
import { ClassifiersView } from '../views/classifiers/ClassifiersView';
import { AccountView } from '../views/account/AccountView';
import { EvaluationsView } from '../views/EvaluationsView';
import { ModelsView } from '../views/ModelsView';
import { Placeholder } from '../views/Placeholder';
import { ResidencyView } from '../views/ResidencyView';
import { SettingsView } from '../views/SettingsView';
import { StatusView } from '../views/StatusView';
import { TrainingView } from '../views/TrainingView';
import { noteExploreFocus } from '../views/traces/focus';
import { TracesView } from '../views/traces/TracesView';
import { UpdateCheck } from './UpdateCheck';
import { WaitingPlaces } from './WaitingPlaces';

function ViewFor({ id }: { id: ViewId }) {
  switch (id) {
    case 'chat':
      return <ChatView />;
    case 'status':
      return <StatusView />;
    case 'models':
      return <ModelsView />;
    case 'residency':
      return <ResidencyView />;
    case 'settings':
      return <SettingsView />;
    case 'evaluations':
      return <EvaluationsView />;
    case 'training':
      return <TrainingView />;
    case 'benchmarks':
      return <BenchmarksView />;
    case 'classifiers':
      return <ClassifiersView />;
    case 'traces':
      return <TracesView />;
    case 'account':
      return <AccountView />;
    default:
      return <Placeholder title={VIEWS.find((view) => view.id === id)?.label ?? id} />;
  }
}

export function App() {
  const current = useCurrentView();
  const main = useRef<HTMLElement>(null);
  // An outside agent may point the window at a view; the payload only selects, never renders.
  useEffect(
    () =>
      listen<ServerFocus>('server-focus', (focus) => {
        noteExploreFocus(focus);
        const target = focusTarget(focus);
        if (target) window.location.hash = hrefFor(target);
      }),
    [],
  );
  return (
    <div className="tq-shell">
      {/* The location hash picks the view, so the link moves focus itself instead of navigating. */}
      <a
        className="tq-skip-link"
        href={hrefFor(current)}
        onClick={(event) => {
          event.preventDefault();
          main.current?.focus();
        }}
      >
        Skip to the view
      </a>
      <nav className="tq-sidebar" aria-label="Views">
        <div className="tq-sidebar__inner">
          <p className="tq-brand">Tarnquiver</p>
          <ul>
            {VIEWS.map((view) => (
              <li key={view.id}>
                <a
                  href={hrefFor(view.id)}
                  className="tq-nav-link"
                  aria-current={view.id === current ? 'page' : undefined}
                >
                  {view.label}
                </a>
              </li>
            ))}
          </ul>
        </div>
      </nav>
      <main className="tq-main" id="tq-main" ref={main} tabIndex={-1} aria-label={VIEWS.find((view) => view.id === current)?.label}>
        <UpdateCheck />
        <WaitingPlaces />
        <ViewFor id={current} />
      </main>
    </div>
  );
}
