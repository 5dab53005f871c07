// Local storage as every page feature uses it: a failing or missing store reads as an absent key,
// and a failing write is skipped, so the page keeps working for the run.

function store(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function readKey(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Skipped: the value simply is not remembered.
  }
}

export function removeKey(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Skipped, as a failing write is.
  }
}

/** A switch stored as "true"/"false" that reads as on unless it holds "false". */
export const readSwitch = (key: string): boolean => readKey(key) !== "false";
export const writeSwitch = (key: string, on: boolean): void => writeKey(key, on ? "true" : "false");
