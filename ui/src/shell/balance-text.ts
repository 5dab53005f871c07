/** The user's minute balance (in seconds) as the account badge shows it. */
export function balanceText(seconds: number | null | undefined): string {
  // A non-finite number is as unreadable as a missing one; never show "NaN phút".
  if (seconds == null || !Number.isFinite(seconds)) return "Chưa đọc được số phút";
  if (seconds < 0) return `Đang nợ ${Math.ceil(-seconds / 60)} phút`;
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  if (hours === 0) return `Còn ${minutes} phút`;
  const rest = minutes % 60;
  return rest === 0 ? `Còn ${hours} giờ` : `Còn ${hours} giờ ${rest} phút`;
}
