import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, freshPage, mount, type Mounted } from "../../test-support";
import type { GuardNoticeState, MeetingGuard } from "../session-model";
import type { MeetingGuardCore } from "./meeting-guard";
import { testModel } from "../test-session";

const MIN = 60_000;
const HOUR = 60 * MIN;

let fake: FakeShell | undefined;
let page: Mounted | undefined;

beforeEach(() => {
  // Timeouts stay real: the page helpers settle promises with them.
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2026-03-02T09:00:00Z"));
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  vi.useRealTimers();
});

async function guardOf() {
  fake = await freshPage();
  const { createMeetingGuard } = await import("./index");
  const pause = vi.fn();
  const attention = vi.fn();
  const changes: (GuardNoticeState | null)[] = [];
  const guard = createMeetingGuard({ pause, requestAttention: attention, onChange: (n) => changes.push(n) });
  return { guard, pause, attention, changes };
}

/** Lets time pass in steps, someone speaking after each step. */
function talk(guard: MeetingGuardCore, ms: number, step = 10 * MIN) {
  for (let left = ms; left > 0; left -= step) {
    vi.advanceTimersByTime(Math.min(step, left));
    guard.heard();
  }
}

const capture = { capturing: true, paused: false, balanceSeconds: null };

describe("meeting guard", () => {
  it("asks after 3 hours of recording and pauses as unattended 5 minutes later", async () => {
    const { guard, pause, attention, changes } = await guardOf();
    const start = Date.now();
    guard.update(capture);
    talk(guard, 3 * HOUR - 15_000);
    expect(guard.notice).toBeNull();
    talk(guard, 15_000);
    expect(guard.notice).toEqual({ kind: "check", deadline: start + 3 * HOUR + 5 * MIN });
    expect(attention).toHaveBeenCalledTimes(1);
    talk(guard, 5 * MIN - 15_000, 15_000);
    expect(guard.notice?.kind).toBe("check");
    expect(pause).not.toHaveBeenCalled();
    talk(guard, 15_000);
    expect(guard.notice).toEqual({ kind: "unattended" });
    await Promise.resolve();
    expect(pause).toHaveBeenCalledTimes(1);
    expect(pause).toHaveBeenCalledWith("unattended");
    expect(attention).toHaveBeenCalledTimes(2);
    expect(changes).toEqual([{ kind: "check", deadline: start + 3 * HOUR + 5 * MIN }, { kind: "unattended" }]);
  });

  it("starts a new 3-hour period when the user confirms", async () => {
    const { guard, pause } = await guardOf();
    guard.update(capture);
    talk(guard, 3 * HOUR + 2 * MIN);
    expect(guard.notice?.kind).toBe("check");
    guard.confirm();
    expect(guard.notice).toBeNull();
    // The period restarts at the tick after 3 h (recorded is reset by the confirm).
    talk(guard, 3 * HOUR - 15_000);
    expect(guard.notice).toBeNull();
    talk(guard, 15_000);
    expect(guard.notice?.kind).toBe("check");
    expect(pause).not.toHaveBeenCalled();
  });

  it("pauses for silence after 15 minutes without speech; speech starts the 15 minutes again", async () => {
    const { guard, pause, attention } = await guardOf();
    guard.update(capture);
    vi.advanceTimersByTime(10 * MIN);
    guard.heard();
    vi.advanceTimersByTime(15 * MIN - 15_000);
    expect(guard.notice).toBeNull();
    expect(pause).not.toHaveBeenCalled();
    vi.advanceTimersByTime(15_000);
    expect(guard.notice).toEqual({ kind: "silence" });
    await Promise.resolve();
    expect(pause).toHaveBeenCalledWith("silence");
    expect(attention).toHaveBeenCalledTimes(1);
  });

  it("does not tick while paused, keeps its notice through the pause and clears it on resuming", async () => {
    const { guard, pause } = await guardOf();
    guard.update(capture);
    vi.advanceTimersByTime(15 * MIN);
    expect(guard.notice?.kind).toBe("silence");
    guard.update({ ...capture, paused: true });
    vi.advanceTimersByTime(5 * HOUR);
    await Promise.resolve();
    expect(pause).toHaveBeenCalledTimes(1);
    expect(guard.notice?.kind).toBe("silence");
    guard.update(capture);
    expect(guard.notice).toBeNull();
    guard.update({ ...capture, capturing: false });
    vi.advanceTimersByTime(HOUR);
    expect(pause).toHaveBeenCalledTimes(1);
  });

  it.each([
    [59, { kind: "low", minutes: 0 }],
    [599, { kind: "low", minutes: 9 }],
    [-120, { kind: "low", minutes: 0 }],
    [600, null],
    [null, null],
  ])("warns of a balance of %j seconds with %j", async (balanceSeconds, notice) => {
    const { guard } = await guardOf();
    guard.update({ ...capture, balanceSeconds });
    expect(guard.notice).toEqual(notice);
  });

  it("warns of a low balance once per capture", async () => {
    const { guard } = await guardOf();
    guard.update({ ...capture, balanceSeconds: 900 });
    expect(guard.notice).toBeNull();
    guard.update({ ...capture, balanceSeconds: 500 });
    expect(guard.notice).toEqual({ kind: "low", minutes: 8 });
    guard.dismiss();
    guard.update({ ...capture, balanceSeconds: 100 });
    guard.update({ ...capture, paused: true, balanceSeconds: 100 });
    guard.update({ ...capture, balanceSeconds: 90 });
    expect(guard.notice).toBeNull();
    guard.update({ ...capture, capturing: false, balanceSeconds: 90 });
    guard.update({ ...capture, balanceSeconds: 90 });
    expect(guard.notice).toEqual({ kind: "low", minutes: 1 });
  });
});

describe("guard notice on the page", () => {
  interface HarnessProps {
    capturing: boolean;
    balanceSeconds: number | null;
  }

  async function render(props: HarnessProps) {
    fake = await freshPage();
    const { GuardNotice, useMeetingGuard } = await import("./index");
    const calls = { pause: 0, resume: 0 };
    let guard: MeetingGuard | undefined;
    // The model's pause and resume, as far as the guard sees them: the paused flag.
    function Harness({ capturing, balanceSeconds }: HarnessProps) {
      const [paused, setPaused] = useState(false);
      const pause = async () => {
        calls.pause++;
        setPaused(true);
      };
      const resume = async () => {
        calls.resume++;
        setPaused(false);
      };
      guard = useMeetingGuard({ capturing, paused, balanceSeconds, pause });
      return <GuardNotice model={testModel({ capturing, paused, guard, pause, resume })} />;
    }
    page = await mount(<Harness {...props} />);
    return {
      calls,
      rerender: (next: HarnessProps) => act(async () => page!.root.render(<Harness {...next} />)),
      text: () => page!.container.querySelector(".mic-silent-notice.guard-notice")?.textContent ?? null,
      /** Lets time pass, someone speaking every 10 minutes. */
      talk: (ms: number, step = 10 * MIN) =>
        act(async () => {
          for (let left = ms; left > 0; left -= step) {
            vi.advanceTimersByTime(Math.min(step, left));
            guard!.heard();
          }
        }),
      wait: (ms: number) => act(async () => void vi.advanceTimersByTime(ms)),
    };
  }

  it("shows a balance under a minute once per capture", async () => {
    const view = await render({ capturing: true, balanceSeconds: 59 });
    expect(view.text()).toBe(
      "Sắp hết giờTài khoản còn chưa tới 1 phút. Phiên sẽ dừng ghi khi hết giờ; bạn có thể nạp thêm trong menu tài khoản ở góc trên.Đã hiểu",
    );
    await click(byText(page!.container, "button", "Đã hiểu"));
    expect(view.text()).toBeNull();
    await view.rerender({ capturing: true, balanceSeconds: 20 });
    expect(view.text()).toBeNull();
    await view.rerender({ capturing: false, balanceSeconds: 20 });
    await view.rerender({ capturing: true, balanceSeconds: 20 });
    expect(view.text()).toContain("Tài khoản còn chưa tới 1 phút.");
  });

  it("counts the answer time down each second; unanswered, the recording pauses until the user continues", async () => {
    const view = await render({ capturing: true, balanceSeconds: null });
    await view.talk(3 * HOUR);
    expect(view.text()).toBe(
      "Bạn vẫn đang ghi chứ?Phiên đã ghi hơn 3 giờ. Nếu không ai bấm, Quorvane sẽ tự tạm dừng sau 5:00 để không tốn giờ của bạn.Vẫn đang ghi",
    );
    expect(fake!.ops.map((o) => o.name)).toEqual(["window.request_user_attention"]);
    await view.wait(1000);
    expect(view.text()).toContain("sau 4:59 để");
    await view.wait(4 * MIN - 1000);
    expect(view.text()).toContain("sau 1:00 để");
    await view.wait(1000);
    expect(view.text()).toContain("sau 0:59 để");

    await click(byText(page!.container, "button", "Vẫn đang ghi"));
    expect(view.text()).toBeNull();
    await view.talk(3 * HOUR + 5 * MIN, 5 * MIN);
    expect(view.calls.pause).toBe(1);
    expect(view.text()).toBe(
      "Đã tự tạm dừngKhông ai xác nhận sau 3 giờ ghi liên tục. Lúc tạm dừng không ghi và không tính giờ. Bấm Tiếp tục khi cần ghi lại.Tiếp tục",
    );
    await click(byText(page!.container, "button", "Tiếp tục"));
    expect(view.calls.resume).toBe(1);
    expect(view.text()).toBeNull();
  });

  it("pauses a capture nobody speaks in after 15 minutes", async () => {
    const view = await render({ capturing: true, balanceSeconds: null });
    await view.wait(15 * MIN - 15_000);
    expect(view.text()).toBeNull();
    await view.wait(15_000);
    expect(view.calls.pause).toBe(1);
    expect(view.text()).toContain("Đã tự tạm dừng15 phút qua không nghe thấy lời nói nào. Lúc tạm dừng");
    await view.wait(HOUR);
    expect(view.calls.pause).toBe(1);
  });
});
