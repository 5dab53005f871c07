import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

const page = (name: string) => fileURLToPath(new URL(name, import.meta.url));

// The maker's web site that serves shared notes at "/n/{token}": a build setting, compiled into the
// page. A host name with an optional port only, since the page builds "https://{host}/n/…" from it.
const shareHost = process.env.QUORVANE_SHARE_HOST?.trim() || "quorvane.app";
if (!/^[A-Za-z0-9.-]+(:[0-9]{1,5})?$/.test(shareHost)) {
  throw new Error(`QUORVANE_SHARE_HOST must be a host name with an optional port, not "${shareHost}"`);
}

export default defineConfig({
  // The shell serves the bundle at the root of its own URI scheme, so every
  // asset URL is absolute from "/".
  base: "/",
  plugins: [react()],
  define: { __QUORVANE_SHARE_HOST__: JSON.stringify(shareHost) },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        index: page("index.html"),
        "youtube-player": page("youtube-player.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A file that renders the whole page first imports every feature (the editor, the Markdown
    // renderer, the chat models): seconds on a loaded machine, so tests get the suite's 30 s deadline.
    testTimeout: 30_000,
    // The token sheet is read as text by its test.
    css: { include: [/tokens\.css/] },
  },
});
