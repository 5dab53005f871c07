import { describe, expect, it } from "vitest";
import { balanceText } from "./balance-text";

describe("balanceText", () => {
  it.each<[number | null | undefined, string]>([
    [null, "Chưa đọc được số phút"],
    [undefined, "Chưa đọc được số phút"],
    [Number.NaN, "Chưa đọc được số phút"],
    [-1, "Đang nợ 1 phút"],
    [-60, "Đang nợ 1 phút"],
    [-61, "Đang nợ 2 phút"],
    [-3600, "Đang nợ 60 phút"],
    [0, "Còn 0 phút"],
    [59, "Còn 0 phút"],
    [60, "Còn 1 phút"],
    [119.9, "Còn 1 phút"],
    [3599, "Còn 59 phút"],
    [3600, "Còn 1 giờ"],
    [3660, "Còn 1 giờ 1 phút"],
    [7199, "Còn 1 giờ 59 phút"],
    [7200, "Còn 2 giờ"],
    [90061, "Còn 25 giờ 1 phút"],
  ])("%s seconds reads %j", (seconds, text) => {
    expect(balanceText(seconds)).toBe(text);
  });
});
