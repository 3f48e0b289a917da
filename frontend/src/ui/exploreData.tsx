// Generic views of data the application does not own (the trace tool's answers, query rows,
// gateway pages): arrays of objects as a windowed table, anything else as a JSON tree. Every
// value is rendered as text; nothing from outside ever becomes markup.
import { useMemo, useState, type ReactNode } from 'react';
import { messageOf } from '../bridge';
import { formatTime } from './format';
import './exploreData.css';

type Row = Record<string, unknown>;

/** Keys whose values name something that can be opened. */
export const OPENABLE_KEYS = ['id', 'session_id'] as const;

export function isPlainObject(value: unknown): value is Row {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** True for a non-empty array whose every element is an object (a table). */
export function isRowArray(value: unknown): value is Row[] {
  return Array.isArray(value) && value.length > 0 && value.every(isPlainObject);
}

/** The columns of a table: every key, in the order they first appear. */
export function columnsOf(rows: Row[]): string[] {
  const seen = new Set<string>();
  for (const row of rows) for (const key of Object.keys(row)) seen.add(key);
  return [...seen];
}

/** One cell's text: strings as they are, other values as compact JSON. */
export function cellText(value: unknown): string {
  return value === undefined ? '' : messageOf(value);
}

export type OpenHandler = (value: string, key: string) => void;

const ROW_HEIGHT = 30;
const WINDOW_ROWS = 40;
const OVERSCAN = 10;

/**
 * Rows windowed by scroll position: only about forty rows are in the page at a time, with
 * spacer rows standing for the rest, so ten thousand query rows stay responsive.
 */
export function RowsTable({
  rows,
  label,
  onOpen,
  openKeys = OPENABLE_KEYS,
}: {
  rows: Row[];
  label: string;
  onOpen?: OpenHandler;
  openKeys?: readonly string[];
}) {
  const [first, setFirst] = useState(0);
  const columns = useMemo(() => columnsOf(rows), [rows]);
  const start = Math.max(0, Math.min(first, rows.length - WINDOW_ROWS));
  const end = Math.min(rows.length, start + WINDOW_ROWS + OVERSCAN);
  const before = start * ROW_HEIGHT;
  const after = (rows.length - end) * ROW_HEIGHT;
  return (
    <div
      className="tq-rows"
      onScroll={(event) => setFirst(Math.max(0, Math.floor(event.currentTarget.scrollTop / ROW_HEIGHT) - OVERSCAN))}
    >
      <table className="tq-table" aria-label={label} aria-rowcount={rows.length + 1}>
        <thead>
          <tr>
            {columns.map((column) => (
              <th key={column}>{column}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 ? (
            <tr aria-hidden="true">
              <td colSpan={columns.length} height={before} />
            </tr>
          ) : null}
          {rows.slice(start, end).map((row, offset) => (
            <tr key={start + offset} aria-rowindex={start + offset + 2}>
              {columns.map((column) => (
                <td key={column}>
                  <Cell column={column} value={row[column]} onOpen={openKeys.includes(column) ? onOpen : undefined} />
                </td>
              ))}
            </tr>
          ))}
          {after > 0 ? (
            <tr aria-hidden="true">
              <td colSpan={columns.length} height={after} />
            </tr>
          ) : null}
        </tbody>
      </table>
      <p className="tq-muted tq-small">
        {rows.length} {rows.length === 1 ? 'row' : 'rows'}
      </p>
    </div>
  );
}

function Cell({ column, value, onOpen }: { column: string; value: unknown; onOpen?: OpenHandler }) {
  if (onOpen && (typeof value === 'string' || typeof value === 'number') && String(value) !== '') {
    return (
      <button type="button" className="tq-link" onClick={() => onOpen(String(value), column)}>
        {String(value)}
      </button>
    );
  }
  return <>{cellText(value)}</>;
}

const TREE_PAGE = 200;

/** A collapsible tree of any JSON value; the first two levels start open, long lists in pages. */
export function JsonTree({ value, label, depth = 0 }: { value: unknown; label?: string; depth?: number }) {
  const [shown, setShown] = useState(TREE_PAGE);
  if (!Array.isArray(value) && !isPlainObject(value)) {
    return (
      <span className="tq-json">
        {label !== undefined ? <span className="tq-json__key">{label}: </span> : null}
        <span className={`tq-json__value tq-json__value--${value === null ? 'null' : typeof value}`}>
          {typeof value === 'string' ? JSON.stringify(value) : cellText(value)}
        </span>
      </span>
    );
  }
  const entries: [string, unknown][] = Array.isArray(value)
    ? value.map((item, index) => [String(index), item])
    : Object.entries(value);
  const summary = Array.isArray(value) ? `[${value.length}]` : `{${entries.length}}`;
  return (
    <details className="tq-json tq-details" open={depth < 2}>
      <summary>
        {label !== undefined ? <span className="tq-json__key">{label}: </span> : null}
        {summary}
      </summary>
      <ul className="tq-json__children">
        {entries.slice(0, shown).map(([key, item]) => (
          <li key={key}>
            <JsonTree value={item} label={key} depth={depth + 1} />
          </li>
        ))}
      </ul>
      {entries.length > shown ? (
        <button type="button" className="tq-link" onClick={() => setShown(shown + TREE_PAGE)}>
          Show more ({entries.length - shown} left)
        </button>
      ) : null}
    </details>
  );
}

/** The generic form of any answer: a table for rows, a note for nothing, else a tree. */
export function DataView({
  value,
  label,
  onOpen,
  openKeys,
  empty = 'Nothing to show.',
}: {
  value: unknown;
  label: string;
  onOpen?: OpenHandler;
  openKeys?: readonly string[];
  empty?: ReactNode;
}) {
  if (value === null || value === undefined || (Array.isArray(value) && value.length === 0)) {
    return <p className="tq-muted">{empty}</p>;
  }
  if (isRowArray(value)) return <RowsTable rows={value} label={label} onOpen={onOpen} openKeys={openKeys} />;
  if (isPlainObject(value) && Object.keys(value).length > 0) return <RecordCard value={value} label={label} />;
  return (
    <div className="tq-json-root" aria-label={label}>
      <JsonTree value={value} />
    </div>
  );
}

/** "balance_usd" as "Balance usd": a key as a person reads it. */
export function keyLabel(key: string): string {
  const words = key.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').trim();
  return words ? words[0].toUpperCase() + words.slice(1) : key;
}

const isTimeText = (text: string) => /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text);

/** One value of a record card: text, a number, yes/no, a local time, a table or a tree. */
function CardValue({ value, label }: { value: unknown; label: string }) {
  if (value === null || value === undefined) return <>—</>;
  if (typeof value === 'boolean') return <>{value ? 'yes' : 'no'}</>;
  if (typeof value === 'string') return <>{isTimeText(value) ? formatTime(value) : value}</>;
  if (typeof value === 'number') return <>{String(value)}</>;
  if (isRowArray(value)) return <RowsTable rows={value} label={label} />;
  if (Array.isArray(value) && value.every((item) => typeof item !== 'object' || item === null)) {
    return <>{value.length === 0 ? '—' : value.map((item) => cellText(item)).join(', ')}</>;
  }
  return <JsonTree value={value} />;
}

/** An object as a card of labelled values, its raw JSON one click away. */
function RecordCard({ value, label }: { value: Row; label: string }) {
  return (
    <div className="tq-record" aria-label={label}>
      <dl className="tq-facts">
        {Object.entries(value).map(([key, item]) => (
          <div key={key} className="tq-facts__item">
            <dt>{keyLabel(key)}</dt>
            <dd>
              <CardValue value={item} label={`${label}: ${keyLabel(key)}`} />
            </dd>
          </div>
        ))}
      </dl>
      <details className="tq-raw">
        <summary>Raw</summary>
        <div className="tq-json-root">
          <JsonTree value={value} />
        </div>
      </details>
    </div>
  );
}

/**
 * The rows inside a page from outside: the value itself when it is a table, else the first
 * member that is one (a gateway page such as {"captures": [...], "next_cursor": ...}).
 */
export function rowsIn(value: unknown): Row[] | null {
  if (isRowArray(value)) return value;
  if (isPlainObject(value)) {
    for (const member of Object.values(value)) if (isRowArray(member)) return member;
    for (const member of Object.values(value)) if (Array.isArray(member) && member.length === 0) return [];
  }
  return null;
}
