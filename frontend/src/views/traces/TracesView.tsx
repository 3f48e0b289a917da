import { useCallback, useEffect, useState } from 'react';
import { Button, PageHeader } from '../../ui';
import { ExploreQueries, ExploreStatusPanel } from './ExploreQueries';
import { ExploreScan, ScanTables } from './ExploreScan';
import { takeExploreFocus, useExploreFocus, type ExploreTab } from './focus';
import { OpenedTrace, TraceBrowser } from './TraceBrowser';
import { TraceTool } from './TraceTool';
import './traces.css';

const TABS: { id: ExploreTab; label: string }[] = [
  { id: 'timeline', label: 'Timeline' },
  { id: 'tasks', label: 'Tasks' },
  { id: 'query', label: 'Query' },
];

export function TracesView() {
  const focus = useExploreFocus();
  const [tab, setTab] = useState<ExploreTab>('timeline');
  const [opened, setOpened] = useState<string | null>(null);
  // A finished scan changes the databases, so the panels that read them read again.
  const [version, setVersion] = useState(0);
  const scanFinished = useCallback(() => setVersion((v) => v + 1), []);

  // An outside agent's request wins over what the user had open.
  useEffect(() => {
    if (!takeExploreFocus(focus.seq)) return;
    if (focus.session) {
      setOpened(focus.session);
      setTab(focus.tab ?? 'timeline');
    } else if (focus.tab) {
      setTab(focus.tab);
    }
  }, [focus]);

  const open = (id: string) => {
    setOpened(id);
    setTab('timeline');
  };

  return (
    <div className="tq-view">
      <PageHeader title="Traces">Agent sessions the trace tool collected, and what the scan made of them.</PageHeader>
      <TraceTool />
      <div className="tq-segmented" role="tablist" aria-label="Explore">
        {TABS.map((item) => (
          <Button
            key={item.id}
            role="tab"
            aria-selected={tab === item.id}
            tone={tab === item.id ? 'primary' : 'quiet'}
            onClick={() => setTab(item.id)}
          >
            {item.label}
          </Button>
        ))}
      </div>
      {tab === 'timeline' ? (
        <>
          {opened ? <OpenedTrace id={opened} onClose={() => setOpened(null)} /> : null}
          <TraceBrowser onOpen={open} />
        </>
      ) : null}
      {tab === 'tasks' ? (
        <>
          <ExploreStatusPanel version={version} />
          <ExploreScan onFinished={scanFinished} />
          <ScanTables version={version} onOpen={open} />
        </>
      ) : null}
      {tab === 'query' ? <ExploreQueries onOpen={open} /> : null}
    </div>
  );
}
