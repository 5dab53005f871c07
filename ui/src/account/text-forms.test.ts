import { describe, expect, it } from "vitest";
import { hoursText, minutesText, priceText, purchaseErrorText } from "./text-forms";

describe("minutesText", () => {
  it.each<[unknown, string]>([
    [null, "Chưa đọc được số phút"],
    [undefined, "Chưa đọc được số phút"],
    [-30, "Đang nợ 1 phút"],
    [-61, "Đang nợ 2 phút"],
    [0, "Còn 0 phút"],
    [59, "Còn 0 phút"],
    [61, "Còn 1 phút"],
    [3600, "Còn 1 giờ"],
    [3660, "Còn 1 giờ 1 phút"],
    [7259, "Còn 2 giờ"],
    // what the native side never sends, read as unknown
    ["3600", "Chưa đọc được số phút"],
    [true, "Chưa đọc được số phút"],
    [{}, "Chưa đọc được số phút"],
    [Number.NaN, "Chưa đọc được số phút"],
    [Number.POSITIVE_INFINITY, "Chưa đọc được số phút"],
  ])("%j seconds reads %j", (seconds, text) => {
    expect(minutesText(seconds)).toBe(text);
  });
});

describe("prices and hours", () => {
  it.each<[unknown, string]>([
    [99000, "99.000đ"],
    [1250000, "1.250.000đ"],
    [0, "0đ"],
    ["49000", "49.000đ"],
    [null, ""],
    [undefined, ""],
    ["giá", ""],
    [Number.NaN, ""],
  ])("priceText(%j) is %j", (amount, text) => {
    expect(priceText(amount)).toBe(text);
  });

  it.each<[unknown, string]>([
    [1.5, "1,5 giờ"],
    [10, "10 giờ"],
    ["2", "2 giờ"],
    [null, ""],
    [undefined, ""],
    ["", ""],
    [{}, ""],
  ])("hoursText(%j) is %j", (hours, text) => {
    expect(hoursText(hours)).toBe(text);
  });
});

describe("purchaseErrorText", () => {
  it.each<[unknown, string]>([
    ["offline", "Không kết nối được máy chủ, kiểm tra mạng rồi thử lại."],
    ["signed_out", "Phiên đăng nhập đã hết, hãy đăng nhập lại."],
    ["unknown_package", "Gói này vừa thay đổi, hãy chọn lại."],
    ["payment_unavailable", "Chưa tạo được thanh toán, thử lại sau ít phút."],
    ["unavailable", "Chưa tạo được thanh toán, thử lại sau ít phút."],
    [new Error("offline"), "Không kết nối được máy chủ, kiểm tra mạng rồi thử lại."],
    [undefined, "Chưa tạo được thanh toán, thử lại sau ít phút."],
  ])("%j reads %j", (error, text) => {
    expect(purchaseErrorText(error)).toBe(text);
  });
});
