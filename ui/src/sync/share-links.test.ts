import { describe, expect, it } from "vitest";
import {
  deepLink,
  expiryIso,
  parseShareLink,
  rowMetaText,
  rowPartsText,
  runErrorText,
  SHARE_HOST,
  shareAddress,
  shareErrorText,
  shownAddress,
} from "./share-links";

// The share host this test run was built for (the build setting, "quorvane.app" unless set).
const HOST = process.env.QUORVANE_SHARE_HOST?.trim() || "quorvane.app";
const TOKEN = "abcdefghijklmnopqrstuv";
const ODD_TOKEN = "A-z_09xyzXYZ-_-abcdEF1";

describe("share links", () => {
  it("is built for the share host of the build", () => {
    expect(SHARE_HOST).toBe(HOST);
    expect(shareAddress(TOKEN)).toBe(`https://${HOST}/n/abcdefghijklmnopqrstuv`);
    expect(shownAddress(TOKEN)).toBe(`${HOST}/n/abcdefghijklmnopqrstuv`);
    expect(deepLink(TOKEN)).toBe("quorvane://n/abcdefghijklmnopqrstuv");
  });

  it.each([
    [`https://${HOST}/n/abcdefghijklmnopqrstuv/`, TOKEN],
    [`https://${HOST}/n/abcdefghijklmnopqrstuv`, TOKEN],
    [`  ${HOST}/n/abcdefghijklmnopqrstuv \n`, TOKEN],
    [`Mở ghi chú: http://www.${HOST}/n/abcdefghijklmnopqrstuv`, TOKEN],
    ["quorvane://n/abcdefghijklmnopqrstuv", TOKEN],
    ["quorvane://n/abcdefghijklmnopqrstuv/", TOKEN],
    [ODD_TOKEN, ODD_TOKEN],
    [`${ODD_TOKEN}/`, ODD_TOKEN],
    [`https://${HOST}/n/${ODD_TOKEN}`, ODD_TOKEN],
  ])("reads %j as its token", (text, token) => {
    expect(parseShareLink(text)).toBe(token);
  });

  it.each([
    ["a 21-character token", `https://${HOST}/n/abcdefghijklmnopqrstu`],
    ["a 23-character token", `https://${HOST}/n/abcdefghijklmnopqrstuvw`],
    ["a token holding +", `https://${HOST}/n/abcdefghijk+mnopqrstuv`],
    ["two trailing slashes", `https://${HOST}/n/abcdefghijklmnopqrstuv//`],
    ["another host", "https://example.com/n/abcdefghijklmnopqrstuv"],
    ["a host whose dot is another letter", `https://${HOST.replace(".", "X")}/n/abcdefghijklmnopqrstuv`],
    ["another path", `https://${HOST}/x/abcdefghijklmnopqrstuv`],
    ["text before the deep link", "xquorvane://n/abcdefghijklmnopqrstuv"],
    ["text before the bare token", "see abcdefghijklmnopqrstuv"],
    ["a query after the token", `https://${HOST}/n/abcdefghijklmnopqrstuv?x=1`],
    ["blank", "   "],
  ])("refuses %s", (_what, text) => {
    expect(parseShareLink(text)).toBeNull();
  });

  it("sends an expiry of now plus whole days, or null", () => {
    const now = Date.UTC(2025, 0, 31, 23, 30);
    expect(expiryIso(7, now)).toBe("2025-02-07T23:30:00.000Z");
    expect(expiryIso(30, now)).toBe("2025-03-02T23:30:00.000Z");
    expect(expiryIso(null, now)).toBeNull();
  });

  it.each([
    ["quota", "Bạn đã có 100 link đang dùng. Thu hồi bớt link cũ để tạo link mới."],
    ["too_large", "Ghi chú quá lớn để chia sẻ (trên 4 MB). Thử bỏ lời chép."],
    ["not_found", "Link này không còn dùng được."],
    ["", "Chưa chia sẻ được ghi chú này."],
    ["constructor", "Chưa chia sẻ được ghi chú này."],
  ])("words the share refusal %j", (code, text) => {
    expect(shareErrorText(code)).toBe(text);
  });

  it.each([
    ["offline", "Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau."],
    ["signed_out", "Hãy đăng nhập tài khoản Quorvane để đồng bộ ghi chú."],
    ["not_configured", "Hãy đăng nhập tài khoản Quorvane để đồng bộ ghi chú."],
    ["unavailable", "Chưa đồng bộ được. Máy chủ Quorvane đang gặp sự cố, sẽ thử lại sau."],
    [new Error("offline"), "Chưa đồng bộ được. Máy chủ Quorvane đang gặp sự cố, sẽ thử lại sau."],
  ])("words the rejected command %j", (error, text) => {
    expect(runErrorText(error)).toBe(text);
  });

  it("words a listed link's parts and its dates as day/month", () => {
    const row = { parts: ["summary", "transcript", "slides"], views: 12, created_at: "2025-03-07T10:00:00", expires_at: "2025-04-06T10:00:00" };
    expect(rowPartsText(row)).toBe("Tóm tắt · Lời chép · slides");
    expect(rowMetaText(row)).toBe("Tạo 7/3 · 12 lượt xem · hết hạn 6/4");
    expect(rowMetaText({ ...row, views: 0, expires_at: null })).toBe("Tạo 7/3 · 0 lượt xem · không hết hạn");
  });
});
