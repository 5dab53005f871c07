// The microphone gate: a loudness threshold below which the speech worker drops microphone sound.
// One value for the whole page, remembered in local storage and sent to the worker at every change.
import { useSyncExternalStore } from "react";
import { readKey, writeKey } from "../../lib/storage";
import { bridge, isDesktop } from "../../shell/bridge";

export const MIC_GATE_KEY = "quorvane.micGateDb";
export const MIN_GATE_DB = -60;
export const MAX_GATE_DB = -20;
/** What switching the gate on from the settings uses. */
export const GATE_ON_DB = -28;

export interface RoomPreset {
  key: "group" | "noisy" | "quiet";
  label: string;
  detail: string;
  threshold: number | null;
}

export const ROOM_PRESETS: readonly RoomPreset[] = [
  { key: "group", label: "Họp nhiều người", detail: "Ghi cả người ngồi xa micro", threshold: null },
  { key: "noisy", label: "Phòng ồn", detail: "Chỉ ghi người nói sát micro", threshold: -28 },
  { key: "quiet", label: "Yên tĩnh", detail: "Bỏ tiếng động nhỏ, vẫn nghe người ngồi gần", threshold: -45 },
];

/** The preset whose threshold is this one, if any. */
export const presetFor = (threshold: number | null): RoomPreset | undefined => ROOM_PRESETS.find((p) => p.threshold === threshold);

/** A threshold brought into the gate's range: a whole number of dB, or null (off) for anything not finite. */
export function gateValue(value: number | null): number | null {
  if (value === null || !Number.isFinite(value)) return null;
  return Math.round(Math.min(MAX_GATE_DB, Math.max(MIN_GATE_DB, value)));
}

/** The stored threshold; absent, empty or not a number means off. */
export function readStoredGate(): number | null {
  const text = readKey(MIC_GATE_KEY);
  if (text === null || text.trim() === "") return null;
  return gateValue(Number(text));
}

/** The level (0 to 1) in dB, never below -60. */
export const levelDb = (level: number): number => Math.max(-60, 20 * Math.log10(Math.max(Number.isFinite(level) ? level : 0, 0.000001)));

/** Where a dB value sits on the gate meter, as a percentage. */
export const meterPosition = (db: number): number => Math.min(100, Math.max(0, ((db + 60) / 40) * 100));

let threshold: number | null = readStoredGate();
const listeners = new Set<() => void>();

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => void listeners.delete(listener);
};
const current = () => threshold;

/** The threshold in dB or null; the component re-renders when it changes. */
export const useMicGate = (): number | null => useSyncExternalStore(subscribe, current, current);

/** The threshold as it is now, outside a component. */
export const micGate = (): number | null => threshold;

export function setMicGate(value: number | null): void {
  threshold = gateValue(value);
  if (threshold === null) {
    try {
      window.localStorage.removeItem(MIC_GATE_KEY);
    } catch {
      // Not remembered; the page keeps the value for this run.
    }
  } else {
    writeKey(MIC_GATE_KEY, String(threshold));
  }
  for (const listener of [...listeners]) listener();
  sendMicGate();
}

/** Tells the speech worker the threshold; also sent after every worker connection. */
export function sendMicGate(): void {
  if (!isDesktop) return;
  bridge.sendWorker({ type: "mic_gate", threshold_db: threshold }).catch(() => undefined);
}
