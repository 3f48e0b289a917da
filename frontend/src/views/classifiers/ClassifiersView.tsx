import { useCallback, useState } from 'react';
import { PageHeader } from '../../ui';
import { DropPanel } from './DropPanel';
import { RegistryPanel } from './RegistryPanel';
import { TaskModelsPanel } from './TaskModelsPanel';
import { TrainPanel } from './TrainPanel';

export function ClassifiersView() {
  const [manifestPath, setManifestPath] = useState('');
  const [trained, setTrained] = useState(0);
  const onTrained = useCallback(() => setTrained((n) => n + 1), []);
  return (
    <div className="tq-view">
      <PageHeader title="Classifiers">Small text classifiers trained and run on this machine.</PageHeader>
      <DropPanel onPrepared={setManifestPath} />
      <TrainPanel manifestPath={manifestPath} onTrained={onTrained} />
      <RegistryPanel refreshKey={trained} />
      <TaskModelsPanel />
    </div>
  );
}
