import { useCallback, useSyncExternalStore } from "react";
import type { NoteSyncEngine } from "./engine";

/** Re-renders the caller after every change of the engine's state. */
export function useEngineVersion(engine: NoteSyncEngine): number {
  const subscribe = useCallback((listener: () => void) => engine.subscribe(listener), [engine]);
  return useSyncExternalStore(subscribe, () => engine.version);
}

export const SYNC_EXPLAINED_KEY = "quorvane-sync-explained";

/** Whether the user has read what syncing a note means; a store that cannot be read counts as read. */
export function syncExplained(): boolean {
  try {
    return window.localStorage.getItem(SYNC_EXPLAINED_KEY) === "1";
  } catch {
    return true;
  }
}
