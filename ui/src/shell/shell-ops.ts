// The shell's own operations that the main window's page uses (the permission gate decides who
// may call them). Like the bridge's wrappers, each rejects outside the application.
import { withShell } from "./bridge";

const op = <T>(name: string, args: object = {}) => withShell<T>((shell) => shell.op(name, args));

export interface UpdateOffer {
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export const shellOps = {
  appVersion: () => op<string>("app.version"),
  /** The offered newer version, or null when there is none. */
  updaterCheck: () => op<UpdateOffer | null>("updater.check"),
  updaterDownloadAndInstall: () => op<null>("updater.download_and_install"),
  restart: () => op<null>("process.restart"),
  /** Asks the window manager to draw the user's eye to this window, without raising it. */
  requestAttention: () => op<null>("window.request_user_attention", { kind: "informational" }),
  sendIslandEnabled: (enabled: boolean) => withShell<void>((shell) => shell.emitTo("island", "island:enabled", enabled)),
};
