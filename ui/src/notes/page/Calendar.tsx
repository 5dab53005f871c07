// The month popup above the notes list: how many notes each day holds, and the day filter.
import { CalendarDays, ChevronLeft, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { dayKey } from "../text-forms";
import { dayLevel, monthGrid, monthOf, notesInMonth, shiftMonth, type Month } from "./list";

const WEEKDAYS = ["T2", "T3", "T4", "T5", "T6", "T7", "CN"];
const HOVER_CLOSE_MS = 220;

interface Props {
  counts: Map<string, number>;
  chosen: string | null;
  onChoose(day: string | null): void;
}

const thisMonth = (): Month => {
  const now = new Date();
  return { year: now.getFullYear(), month: now.getMonth() };
};

export default function Calendar({ counts, chosen, onChoose }: Props) {
  const [shown, setShown] = useState<Month>(() => (chosen ? monthOf(chosen) : undefined) ?? thisMonth());
  // Open by hover (closes shortly after the pointer leaves) or pinned by a click.
  const [hovered, setHovered] = useState(false);
  const [pinned, setPinned] = useState(false);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const anchor = useRef<HTMLDivElement>(null);
  const open = hovered || pinned;

  // Choosing a day, here or elsewhere, shows its month.
  useEffect(() => {
    const m = chosen ? monthOf(chosen) : undefined;
    if (m) setShown(m);
  }, [chosen]);

  useEffect(() => () => clearTimeout(closeTimer.current), []);

  useEffect(() => {
    if (!pinned) return;
    const outside = (e: PointerEvent | MouseEvent) => {
      if (anchor.current && !anchor.current.contains(e.target as Node)) {
        setPinned(false);
        setHovered(false);
      }
    };
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setPinned(false);
      setHovered(false);
    };
    document.addEventListener("mousedown", outside);
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("mousedown", outside);
      document.removeEventListener("keydown", escape);
    };
  }, [pinned]);

  const enter = () => {
    clearTimeout(closeTimer.current);
    setHovered(true);
  };
  const leave = () => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setHovered(false), HOVER_CLOSE_MS);
  };
  const toggle = () => {
    clearTimeout(closeTimer.current);
    if (pinned) {
      setPinned(false);
      setHovered(false);
    } else setPinned(true);
  };

  const today = dayKey(new Date());
  const grid = monthGrid(shown);
  const inMonth = notesInMonth(counts, shown);

  return (
    <div className="notes-calendar" ref={anchor} onMouseEnter={enter} onMouseLeave={leave}>
      <button
        type="button"
        className={open ? "calendar-toggle open" : "calendar-toggle"}
        title={`${inMonth} ghi chú trong tháng`}
        aria-expanded={open}
        aria-haspopup="dialog"
        onClick={toggle}
      >
        <CalendarDays size={15} aria-hidden="true" />
        {`Tháng ${shown.month + 1}, ${shown.year}`}
      </button>
      {open && (
        <div className="calendar-popup glass-card" role="dialog" aria-label="Lịch ghi chú">
          <div className="calendar-nav">
            <button type="button" className="icon-btn" aria-label="Tháng trước" title="Tháng trước" onClick={() => setShown((m) => shiftMonth(m, -1))}>
              <ChevronLeft size={15} />
            </button>
            <span className="calendar-month">{`Tháng ${shown.month + 1}, ${shown.year}`}</span>
            <button type="button" className="icon-btn" aria-label="Tháng sau" title="Tháng sau" onClick={() => setShown((m) => shiftMonth(m, 1))}>
              <ChevronRight size={15} />
            </button>
          </div>
          <div className="calendar-grid">
            {WEEKDAYS.map((d) => (
              <span key={d} className="calendar-weekday">
                {d}
              </span>
            ))}
            {Array.from({ length: grid.blanks }, (_, i) => (
              <span key={`blank-${i}`} className="calendar-blank" />
            ))}
            {grid.days.map((key, i) => {
              const n = counts.get(key) ?? 0;
              const classes = ["calendar-day", `level-${dayLevel(n)}`];
              if (key === today) classes.push("today");
              if (key === chosen) classes.push("chosen");
              return (
                <button
                  key={key}
                  type="button"
                  className={classes.join(" ")}
                  data-day={key}
                  title={`${n} ghi chú`}
                  disabled={n === 0}
                  aria-pressed={key === chosen}
                  onClick={() => onChoose(key === chosen ? null : key)}
                >
                  {i + 1}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
