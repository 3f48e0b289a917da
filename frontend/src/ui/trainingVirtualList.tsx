import { useState, type ReactNode } from 'react';

/**
 * A scrolling list that mounts only the rows in view (plus a margin), so tens of thousands of
 * rows cost what a screenful does. Rows have one fixed height. Heights are set through the
 * style object, which React applies through the DOM rather than as a style attribute, so the
 * page's policy allows it.
 */
export function VirtualList<T>({
  label,
  items,
  rowHeight = 28,
  viewHeight = 336,
  overscan = 8,
  render,
}: {
  label: string;
  items: T[];
  rowHeight?: number;
  viewHeight?: number;
  overscan?: number;
  render: (item: T, index: number) => ReactNode;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(items.length, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscan);
  const rows = [];
  for (let i = first; i < last; i++) {
    rows.push(
      <div key={i} role="listitem" aria-posinset={i + 1} aria-setsize={items.length} className="tq-virtual__row" style={{ height: rowHeight }}>
        {render(items[i], i)}
      </div>,
    );
  }
  return (
    <div
      className="tq-virtual"
      role="list"
      aria-label={label}
      tabIndex={0}
      style={{ height: Math.min(viewHeight, items.length * rowHeight + 2) }}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <div style={{ height: first * rowHeight }} aria-hidden="true" />
      {rows}
      <div style={{ height: (items.length - last) * rowHeight }} aria-hidden="true" />
    </div>
  );
}
