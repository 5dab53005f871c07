import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import type { AccountStatus } from "../shell/records";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";
import type { AccountModel } from "./index";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let account: typeof import("./index");

afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  vi.useRealTimers();
});

const SIGNED_IN: AccountStatus = { configured: true, email: "an@vi.du", balanceSeconds: 3660 };
const SIGNED_OUT: AccountStatus = { configured: true, email: null, balanceSeconds: null };
const OFFERS = [
  { id: "p10", name: "Gói 10 giờ", hours: 10, bonus_hours: 0, price_vnd: 99000 },
  { id: "p30", name: "Gói 30 giờ", hours: 1.5, bonus_hours: 0.5, promo_label: "Phổ biến", highlight: true, original_price_vnd: 299000, price_vnd: 249000 },
];

function modelOf(status: unknown, changes: Partial<AccountModel> = {}): AccountModel {
  return { account: status as AccountStatus | null, refreshAccount: vi.fn(), capturing: false, meetingActive: false, ready: false, ...changes };
}

async function showBadge(model: AccountModel, options: { plain?: boolean; compact?: boolean } = {}) {
  fake = await freshPage(options.plain);
  fake?.respond("account_offers", () => OFFERS);
  account = await import("./index");
  page = await mount(<account.AccountBadge model={model} compact={options.compact} />);
  return page;
}

async function rerender(model: AccountModel) {
  await act(async () => page!.root.render(<account.AccountBadge model={model} />));
}

const badge = () => page!.container.querySelector<HTMLButtonElement>("button.account-badge")!;
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const status = () => dialog()?.querySelector('[role="status"]')?.textContent ?? null;
const button = (text: string) => byText<HTMLButtonElement>(dialog()!, "button", text);
const field = (label: string) => dialog()!.querySelector<HTMLInputElement>(`input[aria-label="${label}"]`)!;
const callsOf = (command: string) => fake!.calls.filter((c) => c.command === command);

async function typeInto(input: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function press(target: EventTarget, key: string) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await flush();
}

describe("account badge", () => {
  it.each<[string, unknown, boolean, { name: string; line: string; label: string; title: string }]>([
    ["signed in", SIGNED_IN, false, { name: "an@vi.du", line: "Còn 1 giờ 1 phút", label: "Tài khoản: an@vi.du", title: "Đang khởi động" }],
    ["signed in, compact", SIGNED_IN, true, { name: "an@vi.du", line: "Còn 1 giờ 1 phút", label: "Tài khoản: an@vi.du", title: "an@vi.du · Còn 1 giờ 1 phút" }],
    ["owing", { ...SIGNED_IN, balanceSeconds: -61 }, true, { name: "an@vi.du", line: "Đang nợ 2 phút", label: "Tài khoản: an@vi.du", title: "an@vi.du · Đang nợ 2 phút" }],
    ["before the first status", null, true, { name: "Đăng nhập", line: "Để bắt đầu ghi và tóm tắt", label: "Tài khoản: Đăng nhập", title: "Đăng nhập" }],
    ["empty e-mail", { ...SIGNED_IN, email: "" }, true, { name: "", line: "Để bắt đầu ghi và tóm tắt", label: "Tài khoản: ", title: "" }],
    ["balance as a text", { ...SIGNED_IN, balanceSeconds: "3600" }, false, { name: "an@vi.du", line: "Chưa đọc được số phút", label: "Tài khoản: an@vi.du", title: "Đang khởi động" }],
    ["e-mail as a number", { configured: true, email: 42, balanceSeconds: 60 }, true, { name: "Đăng nhập", line: "Để bắt đầu ghi và tóm tắt", label: "Tài khoản: Đăng nhập", title: "Đăng nhập" }],
    ["members missing", {}, false, { name: "Đăng nhập", line: "Để bắt đầu ghi và tóm tắt", label: "Tài khoản: Đăng nhập", title: "Đang khởi động" }],
  ])("%s", async (_, status, compact, seen) => {
    await showBadge(modelOf(status), { compact });
    const b = badge();
    expect(b.className).toBe(compact ? "worker-badge account-badge account-badge-compact" : "worker-badge account-badge");
    expect(b.querySelector("strong")!.textContent).toBe(seen.name);
    expect(b.querySelector(".account-badge-minutes")!.textContent).toBe(seen.line);
    expect(b.getAttribute("aria-label")).toBe(seen.label);
    expect(b.getAttribute("aria-haspopup")).toBe("dialog");
    expect(b.getAttribute("title")).toBe(seen.title);
    expect(b.textContent).not.toContain("NaN");
  });

  it("shows the worker's readiness in its dot and tooltip", async () => {
    await showBadge(modelOf(SIGNED_IN, { ready: true }));
    expect(badge().title).toBe("Sẵn sàng");
    expect(badge().querySelector(".status-dot")!.className).toBe("status-dot ready");
    await rerender(modelOf(SIGNED_IN, { ready: false }));
    expect(badge().title).toBe("Đang khởi động");
    expect(badge().querySelector(".status-dot")!.className).toBe("status-dot");
  });

  it("a click opens the signed-in dialog in the body and asks for the status again", async () => {
    const model = modelOf(SIGNED_IN);
    await showBadge(model);
    await click(badge());
    expect(model.refreshAccount).toHaveBeenCalledTimes(1);
    const d = dialog()!;
    expect(page!.container.contains(d)).toBe(false);
    expect(d.closest(".dialog-backdrop")!.parentElement).toBe(document.body);
    expect(d.classList.contains("account-popover")).toBe(true);
    expect(d.getAttribute("aria-modal")).toBe("true");
    expect(d.getAttribute("aria-label")).toBe("Tài khoản Quorvane");
    expect(d.querySelector("strong")!.textContent).toBe("an@vi.du");
    expect(d.querySelector(".account-minutes")!.textContent).toBe("Còn 1 giờ 1 phút");
    expect(d.textContent).toContain("Chép lời, dịch và tóm tắt dùng phút của tài khoản.");
    expect(d.querySelector(".credit-shop")).not.toBeNull();
    expect(status()).toBeNull();
    const close = d.querySelector(".account-close")!;
    expect(close.getAttribute("aria-label")).toBe("Đóng");
    await click(close);
    expect(dialog()).toBeNull();
  });

  it("opened by the sign-in request while signed in, shows the signed-in view with the request's message", async () => {
    await showBadge(modelOf(SIGNED_IN));
    await act(async () => account.requestSignIn());
    expect(dialog()!.querySelector(".account-minutes")!.textContent).toBe("Còn 1 giờ 1 phút");
    expect(button("Đăng xuất")).toBeDefined();
    expect(status()).toBe("Đăng nhập để bắt đầu ghi và tóm tắt.");
  });

  it("an empty e-mail shows the signed-out view", async () => {
    await showBadge(modelOf({ ...SIGNED_IN, email: "" }));
    await click(badge());
    expect(dialog()!.querySelector("strong")!.textContent).toBe("Đăng nhập Quorvane");
    expect(dialog()!.querySelector(".account-minutes")).toBeNull();
    expect(dialog()!.querySelector(".credit-shop")).toBeNull();
  });

  it("a build without the server says so", async () => {
    await showBadge(modelOf({ configured: false, email: null, balanceSeconds: null }));
    await click(badge());
    expect(dialog()!.textContent).toContain("Bản build này chưa kết nối máy chủ Quorvane.");
    expect(field("Email")).toBeNull();
  });

  it("closes on a press on the backdrop, not on the panel", async () => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    const mouseDown = (el: Element) => act(async () => void el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    await mouseDown(dialog()!);
    expect(dialog()).not.toBeNull();
    await mouseDown(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
  });
});

describe("signing in and out", () => {
  it("by code: sends the e-mail and the code as typed and shows each step", async () => {
    const model = modelOf(SIGNED_OUT);
    await showBadge(model);
    await click(badge());
    expect(button("Gửi mã")!.className).toBe("pill-btn primary");
    expect(button("Gửi mã")!.disabled).toBe(true);
    expect(field("Mã xác nhận")).toBeNull();

    // An e-mail field drops the spaces around its value itself; the case stays for the native side.
    await typeInto(field("Email"), "An@Vi.Du");
    await click(button("Gửi mã"));
    const [send] = callsOf("account_send_code");
    expect(send.wire).toEqual({ email: "An@Vi.Du" });
    expect(button("Gửi mã")!.disabled).toBe(true); // busy until the command answers
    await act(async () => send.resolve(null));
    await flush();
    expect(status()).toBe("Đã gửi mã xác nhận tới An@Vi.Du.");
    expect(button("Gửi lại mã")!.className).toBe("pill-btn");
    const code = field("Mã xác nhận");
    expect(document.activeElement).toBe(code);
    expect(button("Đăng nhập")!.disabled).toBe(true);

    await typeInto(code, " 12 34 ");
    await press(code, "Enter");
    const [verify] = callsOf("account_verify");
    expect(verify.wire).toEqual({ email: "An@Vi.Du", code: " 12 34 " });
    expect(status()).toBeNull();
    await act(async () => verify.reject("Mã xác nhận không đúng hoặc đã hết hạn"));
    await flush();
    expect(status()).toBe("Mã xác nhận không đúng hoặc đã hết hạn");
    expect(field("Mã xác nhận").value).toBe(" 12 34 ");

    await click(button("Đăng nhập"));
    await act(async () => callsOf("account_verify")[1].resolve(null));
    await flush();
    expect(model.refreshAccount).toHaveBeenCalled();
    expect(status()).toBe("Đã đăng nhập.");
    expect(field("Mã xác nhận")).toBeNull();
    expect(button("Gửi mã")).toBeDefined();
  });

  it("Enter in an empty e-mail field sends nothing", async () => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    await typeInto(field("Email"), "   ");
    await press(field("Email"), "Enter");
    expect(callsOf("account_send_code")).toHaveLength(0);
  });

  it("signs out and waits for the new status", async () => {
    let refreshed: () => void = () => undefined;
    const model = modelOf(SIGNED_IN, { refreshAccount: vi.fn(() => new Promise<void>((done) => (refreshed = done))) });
    await showBadge(model);
    await click(badge());
    await click(button("Đăng xuất"));
    await act(async () => callsOf("account_sign_out")[0].resolve(null));
    await flush();
    expect(status()).toBeNull(); // the status is still being read
    await act(async () => refreshed());
    await flush();
    expect(status()).toBe("Đã đăng xuất.");
  });

  it("Google: waits on the browser, then signs in", async () => {
    const model = modelOf(SIGNED_OUT);
    await showBadge(model);
    await click(badge());
    expect(button("Tiếp tục với Google")!.querySelector("svg.google-mark")).not.toBeNull();
    await click(button("Tiếp tục với Google"));
    expect(status()).toBe("Hoàn tất đăng nhập trên trình duyệt vừa mở.");
    expect(button("Tiếp tục với Google")).toBeUndefined();
    expect(field("Email").disabled).toBe(true);
    await act(async () => callsOf("account_google")[0].resolve(null));
    await flush();
    expect(model.refreshAccount).toHaveBeenCalled();
    expect(status()).toBe("Đã đăng nhập.");
    expect(button("Tiếp tục với Google")!.disabled).toBe(false);
  });

  it("Google: a failure shows its text; the cancel button cancels and shows nothing", async () => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    await click(button("Tiếp tục với Google"));
    await act(async () => callsOf("account_google")[0].reject("Hết thời gian chờ đăng nhập Google, hãy thử lại"));
    await flush();
    expect(status()).toBe("Hết thời gian chờ đăng nhập Google, hãy thử lại");

    await click(button("Tiếp tục với Google"));
    await click(button("Huỷ đăng nhập Google"));
    expect(callsOf("account_google_cancel")).toHaveLength(1);
    await act(async () => callsOf("account_google")[1].reject("cancelled"));
    await flush();
    expect(dialog()).not.toBeNull();
    expect(status()).toBeNull();
    expect(button("Tiếp tục với Google")).toBeDefined();
  });

  it("Escape during a Google wait closes the dialog and cancels the sign-in; the message stays empty", async () => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    await click(button("Tiếp tục với Google"));
    await press(document, "Escape");
    expect(dialog()).toBeNull();
    expect(callsOf("account_google_cancel")).toHaveLength(1);
    await act(async () => callsOf("account_google")[0].reject("cancelled"));
    await flush();
    // Reopened by a page's request, the dialog shows only that request and a fresh Google button.
    await act(async () => account.requestSignIn());
    expect(status()).toBe("Đăng nhập để bắt đầu ghi và tóm tắt.");
    expect(button("Tiếp tục với Google")!.disabled).toBe(false);
  });

  it("closing without a Google wait cancels nothing", async () => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    await press(document, "Escape");
    expect(dialog()).toBeNull();
    expect(callsOf("account_google_cancel")).toHaveLength(0);
  });
});

describe("locks", () => {
  it.each<[string, Partial<AccountModel>]>([
    ["recording", { capturing: true }],
    ["meeting open", { meetingActive: true }],
  ])("signed out, %s: the sign-in controls are off, the Google cancel stays on", async (_, lock) => {
    await showBadge(modelOf(SIGNED_OUT));
    await click(badge());
    await typeInto(field("Email"), "an@vi.du");
    await click(button("Gửi mã"));
    await act(async () => callsOf("account_send_code")[0].resolve(null));
    await flush();
    await typeInto(field("Mã xác nhận"), "1234");
    await click(button("Tiếp tục với Google"));
    await rerender(modelOf(SIGNED_OUT, lock));

    expect(dialog()!.textContent).toContain("Kết thúc cuộc họp để đổi tài khoản.");
    expect(button("Huỷ đăng nhập Google")!.disabled).toBe(false);
    await act(async () => callsOf("account_google")[0].reject("cancelled"));
    await flush();
    for (const b of ["Tiếp tục với Google", "Gửi lại mã", "Đăng nhập"]) expect(button(b)!.disabled, b).toBe(true);
    expect(field("Email").disabled).toBe(true);
    expect(field("Mã xác nhận").disabled).toBe(true);
    await press(field("Mã xác nhận"), "Enter");
    expect(callsOf("account_verify")).toHaveLength(0);

    await rerender(modelOf(SIGNED_OUT));
    expect(dialog()!.textContent).not.toContain("Kết thúc cuộc họp để đổi tài khoản.");
    expect(button("Đăng nhập")!.disabled).toBe(false);
  });

  it("signed in during a meeting: sign-out is off, the shop stays on", async () => {
    await showBadge(modelOf(SIGNED_IN, { meetingActive: true }));
    await click(badge());
    await flush();
    expect(dialog()!.textContent).toContain("Kết thúc cuộc họp để đổi tài khoản.");
    expect(button("Đăng xuất")!.disabled).toBe(true);
    const offers = [...dialog()!.querySelectorAll<HTMLButtonElement>(".credit-offer")];
    expect(offers).toHaveLength(2);
    expect(offers.every((o) => !o.disabled)).toBe(true);
  });

  it("outside the application the controls are off and there is no shop", async () => {
    await showBadge(modelOf(SIGNED_IN), { plain: true });
    await click(badge());
    expect(button("Đăng xuất")!.disabled).toBe(true);
    expect(dialog()!.querySelector(".credit-shop")).toBeNull();
    await rerender(modelOf(SIGNED_OUT));
    expect(button("Tiếp tục với Google")!.disabled).toBe(true);
    expect(field("Email").disabled).toBe(true);
  });
});

describe("minute shop", () => {
  // Only the poll's interval and the clock are faked: the page's own settling runs on real timers.
  const fakeClock = () => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  const tick = async (ms: number) => {
    await act(async () => void vi.advanceTimersByTime(ms));
    await flush();
  };
  const shop = () => document.querySelector<HTMLElement>(".credit-shop")!;
  const offer = (name: string) =>
    [...shop().querySelectorAll<HTMLButtonElement>(".credit-offer")].find((o) => o.querySelector("strong")?.textContent === name)!;

  async function showShop(offers: unknown = OFFERS) {
    fake = await freshPage();
    let answer: (list: unknown) => void = () => undefined;
    fake!.respond("account_offers", () => new Promise((done) => (answer = done)));
    account = await import("./index");
    const onPaid = vi.fn();
    page = await mount(<account.CreditShop onPaid={onPaid} />);
    expect(shop().querySelector(".credit-shop-title")!.textContent).toBe("Mua thêm giờ");
    expect(shop().textContent).toContain("Đang tải bảng giá…");
    await act(async () => answer(offers));
    await flush();
    return onPaid;
  }

  async function buy(name: string, code: unknown = 5150) {
    await click(offer(name));
    const call = callsOf("account_buy").at(-1)!;
    expect(offer(name).disabled).toBe(true);
    await act(async () => call.resolve(code));
    await flush();
    return call;
  }

  it("shows each offer with its hours, bonus, label and prices", async () => {
    await showShop();
    const plain = offer("Gói 10 giờ");
    expect(plain.className).toBe("credit-offer");
    expect(plain.querySelector(".credit-offer-main small")!.textContent).toBe("10 giờ");
    expect(plain.querySelector("em")).toBeNull();
    expect(plain.querySelector(".credit-badge")).toBeNull();
    expect(plain.querySelector(".credit-offer-price")!.innerHTML).toBe("<strong>99.000đ</strong>");
    const best = offer("Gói 30 giờ");
    expect(best.className).toBe("credit-offer highlight");
    expect(best.querySelector(".credit-offer-main small")!.textContent).toBe("1,5 giờ + tặng 0,5 giờ");
    expect(best.querySelector(".credit-badge")!.textContent).toBe("Phổ biến");
    expect(best.querySelector(".credit-offer-price")!.innerHTML).toBe("<s>299.000đ</s><strong>249.000đ</strong>");
  });

  it("hides offers without a text id and never shows NaN for odd members", async () => {
    await showShop([
      { name: "Không mã", hours: 1, price_vnd: 10000 },
      { id: 7, name: "Mã số", hours: 1, price_vnd: 10000 },
      null,
      { id: "odd", name: "Lạ", hours: "?", bonus_hours: "x", original_price_vnd: 0, price_vnd: null },
    ]);
    const offers = [...shop().querySelectorAll(".credit-offer")];
    expect(offers.map((o) => o.querySelector("strong")?.textContent)).toEqual(["Lạ"]);
    expect(offers[0].querySelector(".credit-offer-price")!.innerHTML).toBe("");
    expect(shop().textContent).not.toContain("NaN");
  });

  it.each<[unknown, string]>([
    ["offline", "Không kết nối được máy chủ, kiểm tra mạng rồi thử lại."],
    ["signed_out", "Phiên đăng nhập đã hết, hãy đăng nhập lại."],
  ])("failed offers (%s) leave an empty list and the message", async (error, text) => {
    fake = await freshPage();
    fake!.respond("account_offers", () => Promise.reject(error));
    account = await import("./index");
    page = await mount(<account.CreditShop onPaid={() => undefined} />);
    await flush();
    expect(shop().textContent).not.toContain("Đang tải bảng giá…");
    expect(shop().querySelector('[role="status"].groq-key-message')!.textContent).toBe(text);
  });

  it("a refused purchase shows the shop's text and frees the offers", async () => {
    await showShop();
    await click(offer("Gói 10 giờ"));
    await act(async () => callsOf("account_buy")[0].reject("unknown_package"));
    await flush();
    expect(shop().querySelector('[role="status"]')!.textContent).toBe("Gói này vừa thay đổi, hãy chọn lại.");
    expect(offer("Gói 10 giờ").disabled).toBe(false);
  });

  it("buys, waits for the payment every 4 s and thanks the user when it is paid", async () => {
    fakeClock();
    const onPaid = await showShop();
    const call = await buy("Gói 30 giờ", 5150);
    expect(call.wire).toEqual({ packageId: "p30" });
    expect(shop().querySelector(".credit-waiting")!.textContent).toBe("Đang chờ thanh toán Gói 30 giờ…");
    expect(shop().querySelector(".credit-waiting .status-dot")!.className).toBe("status-dot ready");
    expect(shop().textContent).toContain("Trang thanh toán payOS đã mở trong trình duyệt.");

    await tick(3_999);
    expect(callsOf("account_order_status")).toHaveLength(0);
    await tick(1);
    const [first] = callsOf("account_order_status");
    expect(first.wire).toEqual({ orderCode: 5150 });
    // A slow answer does not hold the next question back; failures and open states are no news.
    await tick(4_000);
    expect(callsOf("account_order_status")).toHaveLength(2);
    await act(async () => first.reject("offline"));
    await act(async () => callsOf("account_order_status")[1].resolve({ status: "pending" }));
    await flush();
    expect(shop().querySelector(".credit-waiting")).not.toBeNull();
    expect(onPaid).not.toHaveBeenCalled();

    fake!.respond("account_order_status", () => ({ status: "paid" }));
    await tick(4_000);
    expect(onPaid).toHaveBeenCalledTimes(1);
    expect(shop().querySelector(".credit-waiting")).toBeNull();
    expect(shop().querySelector('[role="status"]')!.textContent).toBe("Đã cộng 2 giờ vào tài khoản. Cảm ơn bạn!");
    const asked = callsOf("account_order_status").length;
    await tick(40_000);
    expect(callsOf("account_order_status")).toHaveLength(asked);
  });

  it("a cancelled payment ends the wait", async () => {
    fakeClock();
    const onPaid = await showShop();
    await buy("Gói 10 giờ");
    fake!.respond("account_order_status", () => ({ status: "cancelled" }));
    await tick(4_000);
    expect(shop().querySelector('[role="status"]')!.textContent).toBe("Thanh toán đã huỷ.");
    expect(offer("Gói 10 giờ")).toBeDefined();
    expect(onPaid).not.toHaveBeenCalled();
  });

  it("gives up 35 minutes after the order started", async () => {
    fakeClock();
    await showShop();
    await buy("Gói 10 giờ");
    await tick(35 * 60_000);
    expect(shop().querySelector(".credit-waiting")).not.toBeNull();
    expect(callsOf("account_order_status")).toHaveLength(525);
    await tick(4_000);
    expect(shop().querySelector(".credit-waiting")).toBeNull();
    expect(shop().querySelector('[role="status"]')!.textContent).toBe("Hết thời gian chờ thanh toán.");
    await tick(40_000);
    expect(callsOf("account_order_status")).toHaveLength(525);
  });

  it("choosing another offer forgets the order and stops asking", async () => {
    fakeClock();
    const onPaid = await showShop();
    await buy("Gói 10 giờ");
    await tick(4_000);
    await click(byText(shop(), "button", "Chọn gói khác"));
    expect(offer("Gói 10 giờ")).toBeDefined();
    // A late answer about the forgotten order changes nothing.
    await act(async () => callsOf("account_order_status")[0].resolve({ status: "paid" }));
    await tick(20_000);
    expect(callsOf("account_order_status")).toHaveLength(1);
    expect(onPaid).not.toHaveBeenCalled();
    expect(shop().querySelector('[role="status"]')).toBeNull();
  });

  it("closing the dialog during a payment wait stops the polling; reopening loads the offers again", async () => {
    fakeClock();
    const model = modelOf(SIGNED_IN);
    await showBadge(model);
    await click(badge());
    await flush();
    await click(offer("Gói 10 giờ"));
    await act(async () => callsOf("account_buy")[0].resolve(77));
    await flush();
    await tick(4_000);
    expect(callsOf("account_order_status")).toHaveLength(1);
    await click(dialog()!.querySelector(".account-close"));
    expect(dialog()).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
    await tick(60_000);
    expect(callsOf("account_order_status")).toHaveLength(1);

    await click(badge());
    await flush();
    expect(callsOf("account_offers")).toHaveLength(2);
    expect(shop().querySelector(".credit-waiting")).toBeNull();
    expect(offer("Gói 10 giờ")).toBeDefined();
  });

  it("a payment in the badge's shop refreshes the account", async () => {
    fakeClock();
    const model = modelOf(SIGNED_IN);
    await showBadge(model);
    await click(badge());
    await flush();
    expect(model.refreshAccount).toHaveBeenCalledTimes(1);
    await click(offer("Gói 10 giờ"));
    await act(async () => callsOf("account_buy")[0].resolve(77));
    await flush();
    fake!.respond("account_order_status", () => ({ status: "paid" }));
    await tick(4_000);
    expect(model.refreshAccount).toHaveBeenCalledTimes(2);
    expect(status()).toBe("Đã cộng 10 giờ vào tài khoản. Cảm ơn bạn!");
  });
});

describe("in the sidebar", () => {
  it("the badge sits once at the sidebar's foot and turns compact with it", async () => {
    fake = await freshPage();
    fake!.respond("load_notes", () => ({ notes: [], groups: [] }));
    fake!.respond("load_draft", () => null);
    fake!.respond("save_notes", () => null);
    fake!.respond("account_status", () => SIGNED_IN);
    const { default: AppFrame } = await import("../app/AppFrame");
    page = await mount(<AppFrame />);
    await flush();
    const sidebar = page.container.querySelector("aside.sidebar")!;
    expect(sidebar.querySelectorAll(".account-badge")).toHaveLength(1);
    expect(sidebar.lastElementChild).toBe(badge());
    expect(badge().getAttribute("aria-label")).toBe("Tài khoản: an@vi.du");
    expect(badge().querySelector(".account-badge-minutes")!.textContent).toBe("Còn 1 giờ 1 phút");
    await click(page.container.querySelector(".collapse-toggle"));
    expect(badge().classList.contains("account-badge-compact")).toBe(true);
    expect(badge().title).toBe("an@vi.du · Còn 1 giờ 1 phút");
  });
});
