// Per-change timing on a coarse page clock. WebKit rounds performance.now() down to whole
// milliseconds, while one change takes a fraction of one. So a sample starts on a tick of the clock
// (spinning until it turns) and, once done, counts the turns of a spin loop until the next tick:
// the count, at the loop's calibrated rate, is how far before that tick the work ended.

let spinsPerMs = 0;

/** Spins until the clock turns: the new reading and the turns of the loop it took. */
function spinToTick(): { at: number; spins: number } {
  const from = performance.now();
  let at = from;
  let spins = 0;
  while (at === from) {
    at = performance.now();
    spins++;
  }
  return { at, spins };
}

const nextTick = () => spinToTick().at;

/**
 * Measures the spin loop's rate over whole ticks. The first call also warms the loop up, so that
 * it runs at the speed it will have when it times; call again now and then (the rate drifts).
 */
export function calibrate(ticks = 20): void {
  if (spinsPerMs === 0) for (let i = 0; i < 300; i++) spinToTick();
  const start = nextTick();
  let spins = 0;
  let at = start;
  for (let i = 0; i < ticks; i++) {
    const tick = spinToTick();
    spins += tick.spins;
    at = tick.at;
  }
  spinsPerMs = spins / (at - start);
}

/** The time the work ended: the next tick less the part of a tick the spin loop took to reach it. */
function endOfWork(): number {
  const { at, spins } = spinToTick();
  return at - Math.min(1, spins / spinsPerMs);
}

const channel = new MessageChannel();
let wake: (() => void) | null = null;
channel.port1.onmessage = () => {
  const w = wake;
  wake = null;
  w?.();
};

/** Resolves in a task of its own, after the microtasks (and React's sync render) queued before it. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    wake = resolve;
    channel.port2.postMessage(0);
  });
}

/** Milliseconds from `change` to the end of the layout that follows it. */
export async function timeChange(change: () => void): Promise<number> {
  const start = nextTick();
  change();
  await nextTask();
  void document.body.getBoundingClientRect();
  return endOfWork() - start;
}

export function clockStep(): number {
  const a = nextTick();
  return nextTick() - a;
}

export interface Figures {
  n: number;
  median: number;
  p99: number;
  max: number;
  mean: number;
}

export function figures(samples: readonly number[]): Figures | null {
  if (samples.length === 0) return null;
  const s = [...samples].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { n: s.length, median: at(0.5), p99: at(0.99), max: s[s.length - 1], mean: s.reduce((a, b) => a + b, 0) / s.length };
}
