// The applications left out of system-audio capture: remembered in local storage, told to the
// native side, and announced to every component of the page (and, through storage, other windows).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { readKey, writeKey } from "../../lib/storage";
import { bridge, isDesktop } from "../../shell/bridge";
import type { AudioApp } from "../../shell/records";

export const EXCLUDED_APPS_KEY = "excludedAudioApps";
export const EXCLUDED_APPS_EVENT = "quorvane:excluded-apps";
export const AUDIO_APPS_POLL_MS = 1_500;

const isText = (value: unknown): value is string => typeof value === "string" && value !== "";

/** The stored list; entries without both an id and a name are dropped, anything unreadable is empty. */
export function readExcludedApps(): AudioApp[] {
  const text = readKey(EXCLUDED_APPS_KEY);
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is { id: string; name: string } => item !== null && typeof item === "object" && isText(item.id) && isText(item.name))
    .map(({ id, name }) => ({ id, name }));
}

export function saveExcludedApps(apps: readonly AudioApp[]): void {
  const list = apps.map(({ id, name }) => ({ id, name }));
  writeKey(EXCLUDED_APPS_KEY, JSON.stringify(list));
  if (isDesktop) bridge.setExcludedApps(list.map((a) => a.id)).catch(() => undefined);
  window.dispatchEvent(new Event(EXCLUDED_APPS_EVENT));
}

let sentAtLoad = false;

/** Tells the native side the stored list once per page load, before anyone opens a menu. */
export function sendExcludedAppsAtLoad(): void {
  if (sentAtLoad || !isDesktop) return;
  sentAtLoad = true;
  bridge.setExcludedApps(readExcludedApps().map((a) => a.id)).catch(() => undefined);
}

/** The stored list, kept current when any part of the page (or another window) changes it. */
export function useExcludedApps(): AudioApp[] {
  const [excluded, setExcluded] = useState(readExcludedApps);
  useEffect(() => {
    const reread = () => setExcluded(readExcludedApps());
    const fromStorage = (e: StorageEvent) => {
      if (e.key === EXCLUDED_APPS_KEY || e.key === null) reread();
    };
    window.addEventListener(EXCLUDED_APPS_EVENT, reread);
    window.addEventListener("storage", fromStorage);
    return () => {
      window.removeEventListener(EXCLUDED_APPS_EVENT, reread);
      window.removeEventListener("storage", fromStorage);
    };
  }, []);
  return excluded;
}

export interface AudioApps {
  /** The playing applications, then the left-out ones that are not playing. */
  apps: AudioApp[];
  excluded: AudioApp[];
  isPlaying(app: AudioApp): boolean;
  listening(app: AudioApp): boolean;
  setListening(app: AudioApp, on: boolean): void;
  listenToAll(): void;
  leaveOutAll(): void;
}

/** The applications of the system-audio menu; while `open`, the playing ones are asked for every 1.5 s. */
export function useAudioApps(open: boolean): AudioApps {
  const excluded = useExcludedApps();
  const [playing, setPlaying] = useState<AudioApp[]>([]);
  const latest = useRef({ excluded, playing });
  latest.current = { excluded, playing };

  useEffect(() => {
    if (!open || !isDesktop) return;
    let live = true;
    const ask = () => {
      bridge.audioApps().then(
        (list) => {
          if (live && Array.isArray(list)) setPlaying(list.filter((a) => a && isText(a.id)).map(({ id, name }) => ({ id, name: isText(name) ? name : id })));
        },
        () => undefined,
      );
    };
    ask();
    const timer = window.setInterval(ask, AUDIO_APPS_POLL_MS);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [open]);

  const setListening = useCallback((app: AudioApp, on: boolean) => {
    const rest = latest.current.excluded.filter((a) => a.id !== app.id);
    saveExcludedApps(on ? rest : [...rest, { id: app.id, name: app.name }]);
  }, []);
  const listenToAll = useCallback(() => saveExcludedApps([]), []);
  const leaveOutAll = useCallback(() => {
    const { excluded: list, playing: now } = latest.current;
    saveExcludedApps([...list, ...now.filter((a) => !list.some((e) => e.id === a.id))]);
  }, []);

  return useMemo(() => {
    const playingIds = new Set(playing.map((a) => a.id));
    const excludedIds = new Set(excluded.map((a) => a.id));
    return {
      apps: [...playing, ...excluded.filter((a) => !playingIds.has(a.id))],
      excluded,
      isPlaying: (app: AudioApp) => playingIds.has(app.id),
      listening: (app: AudioApp) => !excludedIds.has(app.id),
      setListening,
      listenToAll,
      leaveOutAll,
    };
  }, [playing, excluded, setListening, listenToAll, leaveOutAll]);
}
