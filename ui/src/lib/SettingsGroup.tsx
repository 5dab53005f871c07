// The layout pieces of every settings group (the settings page and the pages that show a group of
// settings of their own): a titled group with its rows in one card, a row, and the switch.
import type { ReactNode } from "react";
import "./settings-group.css";

export function SettingsGroup({ title, note, children }: { title: ReactNode; note?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-section">
      <h2>{title}</h2>
      <div className="settings-list glass-card">{children}</div>
      {note && <p className="settings-note">{note}</p>}
    </section>
  );
}

interface RowProps {
  label: ReactNode;
  hint?: ReactNode;
  control?: ReactNode;
  /** A toggle row is a label: a press anywhere on it flips its switch. */
  toggle?: boolean;
  stacked?: boolean;
}

export function SettingsRow({ label, hint, control, toggle, stacked }: RowProps) {
  const Tag = toggle ? "label" : "div";
  return (
    <Tag className={stacked ? "settings-row stacked" : "settings-row"}>
      <span className="settings-row-text">
        <span className="settings-label">{label}</span>
        {hint && <span className="settings-hint">{hint}</span>}
      </span>
      {control && <span className="settings-control">{control}</span>}
    </Tag>
  );
}

export function Switch({ name, checked, disabled, onChange }: { name: string; checked: boolean; disabled?: boolean; onChange(on: boolean): void }) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="translate-switch"
      aria-label={name}
      checked={checked}
      disabled={disabled}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}
