/** The window event that opens the account dialog. */
export const SIGN_IN_EVENT = "quorvane:sign-in";

/** Asks the account badge to open its dialog, for work that needs a signed-in user. */
export function requestSignIn(): void {
  window.dispatchEvent(new Event(SIGN_IN_EVENT));
}
