import type { AccountStatus } from "../shell/records";

/** What the badge and its dialog read of the application model. */
export interface AccountModel {
  /** The last account status, or null before the first answer. */
  account: AccountStatus | null;
  /** Asks for the account status again; the dialog waits for it when it answers a promise. */
  refreshAccount(): void | Promise<unknown>;
  capturing: boolean;
  meetingActive: boolean;
  /** The speech worker reported itself connected and has not stopped since. */
  ready: boolean;
}

/**
 * The signed-in address as the native side sent it: a text (possibly empty), or null when there is
 * none or the member is not a text.
 */
export function emailOf(account: AccountStatus | null | undefined): string | null {
  const email: unknown = account?.email;
  return typeof email === "string" ? email : null;
}
