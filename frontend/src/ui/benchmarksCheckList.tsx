import { useId } from 'react';

/** A labelled group of checkboxes over `options`; `selected` keeps the caller's order. */
export function CheckList({
  label,
  options,
  selected,
  onChange,
}: {
  label: string;
  options: { value: string; text: string }[];
  selected: string[];
  onChange: (selected: string[]) => void;
}) {
  const id = useId();
  return (
    <fieldset className="tq-field" aria-labelledby={id}>
      <legend id={id}>{label}</legend>
      <div className="tq-checks">
        {options.map((option) => (
          <label key={option.value}>
            <input
              type="checkbox"
              checked={selected.includes(option.value)}
              onChange={(event) =>
                onChange(
                  event.target.checked
                    ? options.map((o) => o.value).filter((v) => v === option.value || selected.includes(v))
                    : selected.filter((v) => v !== option.value),
                )
              }
            />
            {option.text}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

/** One checkbox with its label. */
export function Check({ label, checked, onChange }: { label: string; checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className="tq-checks">
      <input type="checkbox" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      {label}
    </label>
  );
}
