// Timing of the demo scenes: when each step pops and where the cursor goes and clicks.

export type SceneKey = "meeting" | "translate" | "ask" | "island" | "file" | "browser";

export const STEP_MS = 3600;

export const POPS: Record<SceneKey, Record<number, number[]>> = {
  meeting: { 1: [0.3], 2: [1.0] },
  translate: { 1: [1.1], 2: [0.1] },
  ask: { 0: [1.4], 1: [1.6], 3: [1.3] },
  island: { 1: [0.2], 2: [0.1], 3: [0.2] },
  file: { 0: [0.5], 2: [0.2] },
  browser: { 0: [1.8], 1: [1.0, 2.5], 2: [1.2] },
};

export interface CursorPoint {
  left: number;
  top: number;
  click?: number;
}

export const CURSOR_PATHS: Record<SceneKey, CursorPoint[]> = {
  meeting: [{ left: 52, top: 58, click: 1.3 }, { left: 70, top: 86 }, { left: 88, top: 16, click: 0.9 }],
  translate: [{ left: 88, top: 14, click: 1.3 }, { left: 64, top: 92 }, { left: 10, top: 88, click: 0.8 }],
  ask: [{ left: 28, top: 36, click: 1.6 }, { left: 40, top: 70 }, { left: 50, top: 50 }, { left: 86, top: 90, click: 0.9 }],
  island: [{ left: 68, top: 52, click: 1.0 }, { left: 55, top: 8, click: 0.9 }, { left: 60, top: 74 }, { left: 74, top: 86 }],
  file: [{ left: 88, top: 90, click: 1.6 }, { left: 70, top: 70 }, { left: 20, top: 22, click: 1.4 }],
  browser: [{ left: 66, top: 66, click: 1.3 }, { left: 92, top: 14, click: 0.9 }, { left: 80, top: 46, click: 0.8 }],
};

/** Below the stage, out of sight, before each pass. */
export const CURSOR_REST: CursorPoint = { left: 50, top: 118 };

export const SPEAKERS = ["Minh", "Lan"] as const;
