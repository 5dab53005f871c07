// The demos' click and pop, synthesised on one audio context made on the first sound.
import { readKey, writeKey } from "../lib/storage";

export type DemoSound = "click" | "pop";

const SOUND_KEY = "featureDemoSound";
let soundOn = readKey(SOUND_KEY) !== "0";
const listeners = new Set<(on: boolean) => void>();

export const demoSoundOn = () => soundOn;

/** One switch for the whole page: every player shows and changes the same value. */
export function setDemoSound(on: boolean): void {
  soundOn = on;
  writeKey(SOUND_KEY, on ? "1" : "0");
  for (const l of listeners) l(on);
}

export function onDemoSound(listener: (on: boolean) => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

const SHAPES = {
  click: { wave: "triangle", from: 1400, to: 700, peak: 0.05, length: 0.06 },
  pop: { wave: "sine", from: 520, to: 780, peak: 0.035, length: 0.18 },
} as const;

let context: AudioContext | null = null;

export function playDemoSound(kind: DemoSound): void {
  if (!soundOn) return;
  try {
    context ??= new AudioContext();
    const s = SHAPES[kind];
    const t = context.currentTime;
    const osc = context.createOscillator();
    const gain = context.createGain();
    osc.type = s.wave;
    osc.frequency.setValueAtTime(s.from, t);
    osc.frequency.exponentialRampToValueAtTime(s.to, t + s.length * 0.6);
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(s.peak, t + 0.008);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + s.length);
    osc.connect(gain).connect(context.destination);
    osc.start(t);
    osc.stop(t + s.length + 0.02);
  } catch {
    // No audio output or a refused context: the demo goes on silently.
  }
}
