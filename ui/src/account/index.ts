// The account: the sidebar's badge with its sign-in and minutes dialog, the minute shop, the request
// that opens the dialog, and the account's texts.
export { default as AccountBadge } from "./AccountBadge";
export { default as CreditShop } from "./CreditShop";
export type { AccountModel } from "./account-model";
export { requestSignIn, SIGN_IN_EVENT } from "./sign-in-request";
export { hoursText, minutesText, priceText, purchaseErrorText } from "./text-forms";
