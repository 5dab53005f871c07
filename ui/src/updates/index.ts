// What other features use of the update and support pieces: the page header's buttons.
export { default as SupportButton } from "./SupportButton";
export { default as WhatsNewButton } from "./WhatsNewButton";
