// The meeting guard: pauses a recording nobody attends (long silence, or no answer after three
// hours) and warns once per capture when the account's minutes run low.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { isDesktop } from "../../shell/bridge";
import { shellOps } from "../../shell/shell-ops";
import type { GuardNoticeState, MeetingGuard } from "../session-model";

export const GUARD_TICK_MS = 15_000;
export const SILENCE_LIMIT_MS = 15 * 60_000;
export const ASK_AFTER_MS = 3 * 60 * 60_000;
export const ANSWER_WITHIN_MS = 5 * 60_000;
export const LOW_BALANCE_SECONDS = 600;

export type PauseReason = "silence" | "unattended";

export interface GuardTimers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
}

export interface GuardInputs {
  capturing: boolean;
  paused: boolean;
  balanceSeconds: number | null;
}

export interface MeetingGuardOptions {
  now?: () => number;
  timers?: GuardTimers;
  pause(reason: PauseReason): unknown;
  requestAttention?: () => void;
  onChange?: (notice: GuardNoticeState | null) => void;
}

export interface MeetingGuardCore extends MeetingGuard {
  /** Hands the guard the session's state; call it whenever any of it changes. */
  update(inputs: GuardInputs): void;
  /** Stops the ticks. */
  dispose(): void;
}

const windowTimers: GuardTimers = {
  setInterval: (run, ms) => window.setInterval(run, ms),
  clearInterval: (id) => window.clearInterval(id as number),
};

/** Draws the user's eye to the main window; outside the application, or when refused, nothing. */
export function requestMainWindowAttention(): void {
  if (!isDesktop) return;
  shellOps.requestAttention().catch(() => undefined);
}

export function createMeetingGuard(options: MeetingGuardOptions): MeetingGuardCore {
  const now = options.now ?? Date.now;
  const timers = options.timers ?? windowTimers;
  const attention = options.requestAttention ?? requestMainWindowAttention;

  let inputs: GuardInputs = { capturing: false, paused: false, balanceSeconds: null };
  let notice: GuardNoticeState | null = null;
  let lastSpeech = now();
  let recorded = 0;
  let lastTick = now();
  let deadline: number | null = null;
  let lowShown = false;
  let timer: unknown = null;

  const show = (next: GuardNoticeState | null) => {
    if (next === notice) return;
    notice = next;
    options.onChange?.(notice);
  };
  const running = () => inputs.capturing && !inputs.paused;

  const pauseFor = (reason: PauseReason) => {
    deadline = null;
    recorded = 0;
    show({ kind: reason });
    void Promise.resolve()
      .then(() => options.pause(reason))
      .catch(() => undefined);
    attention();
  };

  const tick = () => {
    if (!running()) return;
    const t = now();
    recorded += t - lastTick;
    lastTick = t;
    if (t - lastSpeech >= SILENCE_LIMIT_MS) return pauseFor("silence");
    if (deadline !== null) {
      if (t >= deadline) pauseFor("unattended");
      return;
    }
    if (recorded >= ASK_AFTER_MS) {
      deadline = t + ANSWER_WITHIN_MS;
      show({ kind: "check", deadline });
      attention();
    }
  };

  const checkBalance = () => {
    const balance = inputs.balanceSeconds;
    if (!running() || lowShown || balance === null || !Number.isFinite(balance) || balance >= LOW_BALANCE_SECONDS) return;
    lowShown = true;
    if (notice === null) show({ kind: "low", minutes: Math.max(0, Math.floor(balance / 60)) });
  };

  const stopTicks = () => {
    if (timer !== null) timers.clearInterval(timer);
    timer = null;
  };

  return {
    get notice() {
      return notice;
    },
    update(next) {
      const changed = next.capturing !== inputs.capturing || next.paused !== inputs.paused;
      inputs = { ...next };
      if (changed) {
        if (!inputs.capturing) {
          show(null);
          lowShown = false;
        }
        lastSpeech = now();
        recorded = 0;
        deadline = null;
        if (running() && notice !== null && notice.kind !== "low") show(null);
        stopTicks();
      }
      if (!running()) stopTicks();
      else if (timer === null) {
        lastTick = now();
        timer = timers.setInterval(tick, GUARD_TICK_MS);
      }
      checkBalance();
    },
    heard() {
      lastSpeech = now();
    },
    confirm() {
      deadline = null;
      recorded = 0;
      show(null);
    },
    dismiss() {
      show(null);
    },
    dispose: stopTicks,
  };
}

export interface MeetingGuardProps extends GuardInputs {
  pause(): unknown;
}

/** The guard of the application model: {notice, heard, confirm, dismiss}, stable across renders. */
export function useMeetingGuard({ capturing, paused, balanceSeconds, pause }: MeetingGuardProps): MeetingGuard {
  const pauseRef = useRef(pause);
  pauseRef.current = pause;
  const [notice, setNotice] = useState<GuardNoticeState | null>(null);
  const [guard] = useState(() => createMeetingGuard({ pause: () => pauseRef.current(), onChange: setNotice }));

  useEffect(() => {
    guard.update({ capturing, paused, balanceSeconds });
  }, [guard, capturing, paused, balanceSeconds]);
  useEffect(() => () => guard.dispose(), [guard]);

  const heard = useCallback(() => guard.heard(), [guard]);
  const confirm = useCallback(() => guard.confirm(), [guard]);
  const dismiss = useCallback(() => guard.dismiss(), [guard]);
  // A new object only when the notice changes, so that what the model builds from it keeps still.
  return useMemo(() => ({ notice, heard, confirm, dismiss }), [notice, heard, confirm, dismiss]);
}
