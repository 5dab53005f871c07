// A scrolling box that renders only the items near its visible part, with spacers for the rest: a
// thousand notes or a three-hour transcript stay a few dozen elements. Item heights are estimated
// until an item has been shown once, then its measured height is used.
import { forwardRef, useCallback, useImperativeHandle, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export interface VirtualListHandle {
  /** Scrolls so that the item is rendered and centred; its element exists after the next render. */
  reveal(index: number): void;
}

interface Props {
  count: number;
  itemKey: (index: number) => string;
  estimate: (index: number) => number;
  render: (index: number) => ReactNode;
  className?: string;
  label?: string;
  role?: string;
}

// Rendered beyond the visible part on each side, in pixels.
const OVERSCAN = 600;
// The height assumed before the box has been laid out (and in documents without layout).
const UNMEASURED_VIEW = 900;

const VirtualList = forwardRef<VirtualListHandle, Props>(function VirtualList(
  { count, itemKey, estimate, render, className, label, role },
  ref,
) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [view, setView] = useState({ top: 0, height: 0 });
  // Bumped when measuring changed a height, so the spacers follow.
  const [, setMeasured] = useState(0);

  const heightOf = useCallback((i: number) => heights.current.get(itemKey(i)) ?? estimate(i), [itemKey, estimate]);

  const offsets = new Array<number>(count + 1);
  offsets[0] = 0;
  for (let i = 0; i < count; i++) offsets[i + 1] = offsets[i] + heightOf(i);

  const viewHeight = view.height > 0 ? view.height : UNMEASURED_VIEW;
  const lo = Math.max(0, view.top - OVERSCAN);
  const hi = view.top + viewHeight + OVERSCAN;
  let first = 0;
  while (first < count && offsets[first + 1] <= lo) first++;
  let last = first;
  while (last < count && offsets[last] < hi) last++;

  const readView = useCallback(() => {
    const el = box.current;
    if (el) setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  }, []);

  useLayoutEffect(() => {
    readView();
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(readView);
    observer.observe(el);
    return () => observer.disconnect();
  }, [readView]);

  // Measure what was rendered; a changed height re-renders once with the new spacers.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let changed = false;
    for (const child of el.querySelectorAll<HTMLElement>(":scope > .virtual-items > [data-virtual-key]")) {
      const h = child.offsetHeight;
      const key = child.dataset.virtualKey!;
      if (h > 0 && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  useImperativeHandle(
    ref,
    () => ({
      reveal(index) {
        const el = box.current;
        if (!el || index < 0 || index >= count) return;
        const top = offsets[index] - Math.max(0, (viewHeight - heightOf(index)) / 2);
        el.scrollTop = Math.max(0, top);
        setView({ top: Math.max(0, top), height: el.clientHeight });
      },
    }),
    [count, offsets, viewHeight, heightOf],
  );

  const items: ReactNode[] = [];
  for (let i = first; i < last; i++) {
    const key = itemKey(i);
    items.push(
      <div key={key} data-virtual-key={key}>
        {render(i)}
      </div>,
    );
  }

  return (
    <div ref={box} className={className} onScroll={readView} aria-label={label} role={role}>
      <div className="virtual-items" style={{ paddingTop: offsets[first], paddingBottom: offsets[count] - offsets[last] }}>
        {items}
      </div>
    </div>
  );
});

export default VirtualList;
