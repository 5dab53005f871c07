// Keeps a scrolling list at its newest content while the reader stays at its foot.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";

/** Within this distance of the bottom the list counts as following. */
const FOLLOW_PX = 40;
/** A smooth scroll back to the bottom passes through positions far from it; they do not count. */
const RESUME_MS = 1200;

export interface FollowLatest<T extends HTMLElement> {
  ref: RefObject<T | null>;
  onScroll(): void;
  following: boolean;
  resume(): void;
}

const nearBottom = (el: HTMLElement) => el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;

/**
 * `keys`: the values whose change means new content (compared one by one, so pass the same number
 * of them every time). While following and not `paused`, every change jumps to the bottom.
 */
export function useFollowLatest<T extends HTMLElement = HTMLDivElement>(keys: readonly unknown[], paused = false): FollowLatest<T> {
  const ref = useRef<T>(null);
  const [following, setFollowingState] = useState(true);
  const followingNow = useRef(true);
  const resumingUntil = useRef(0);

  const setFollowing = useCallback((on: boolean) => {
    followingNow.current = on;
    setFollowingState(on);
  }, []);

  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const near = nearBottom(el);
    if (near) resumingUntil.current = 0;
    else if (performance.now() < resumingUntil.current) return;
    if (near !== followingNow.current) setFollowing(near);
  }, [setFollowing]);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || paused || !followingNow.current) return;
    el.scrollTop = el.scrollHeight;
    // Only the keys are dependencies: `paused` is read as it is when they change.
  }, keys);

  const resume = useCallback(() => {
    setFollowing(true);
    const el = ref.current;
    if (!el) return;
    resumingUntil.current = performance.now() + RESUME_MS;
    if (typeof el.scrollTo === "function") el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    else el.scrollTop = el.scrollHeight;
  }, [setFollowing]);

  return { ref, onScroll, following, resume };
}
