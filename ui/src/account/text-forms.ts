// The account's texts: minutes left, prices, hours and the shop's failures. The values come from the
// native side and the hosted backend; anything unreadable reads as unknown, never as "NaN".
import { balanceText } from "../shell/balance-text";

/** A finite number, or a numeric text converted; anything else is null. */
export function numberOf(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const numberFormat = new Intl.NumberFormat("vi-VN");

/** The balance in seconds as "Còn 1 giờ 1 phút" or "Đang nợ 2 phút"; a balance that is not a number is unreadable. */
export function minutesText(seconds: unknown): string {
  return balanceText(typeof seconds === "number" ? seconds : null);
}

/** An amount in đồng: "99.000đ"; empty when the amount is unreadable. */
export function priceText(amount: unknown): string {
  const n = numberOf(amount);
  return n === null ? "" : `${numberFormat.format(n)}đ`;
}

/** A number of hours: "1,5 giờ"; empty when the value is unreadable. */
export function hoursText(hours: unknown): string {
  const n = numberOf(hours);
  return n === null ? "" : `${numberFormat.format(n)} giờ`;
}

/** What the shop shows for a failed offers or buy call. */
export function purchaseErrorText(error: unknown): string {
  switch (errorText(error)) {
    case "offline":
      return "Không kết nối được máy chủ, kiểm tra mạng rồi thử lại.";
    case "signed_out":
      return "Phiên đăng nhập đã hết, hãy đăng nhập lại.";
    case "unknown_package":
      return "Gói này vừa thay đổi, hãy chọn lại.";
    default:
      return "Chưa tạo được thanh toán, thử lại sau ít phút.";
  }
}

/** A command's failure as the text it carries. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
