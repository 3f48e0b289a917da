import { EmptyState, PageHeader } from '../ui';

/** Stands in for a view that is not built yet. */
export function Placeholder({ title }: { title: string }) {
  return (
    <div className="tq-view">
      <PageHeader title={title} />
      <EmptyState title={`${title} is not available yet`}>This view arrives in a later version.</EmptyState>
    </div>
  );
}
