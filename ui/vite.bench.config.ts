// The benchmark pages (bench/): built apart from the product into dist-bench/, never embedded.
// Relative asset paths, since the runner opens them from file://.
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist-bench",
    emptyOutDir: true,
    rolldownOptions: {
      input: {
        "session-replay": fileURLToPath(new URL("bench/session-replay.html", import.meta.url)),
        "sync-idle": fileURLToPath(new URL("bench/sync-idle.html", import.meta.url)),
        "notes-word": fileURLToPath(new URL("bench/notes-word.html", import.meta.url)),
        "notes-search": fileURLToPath(new URL("bench/notes-search.html", import.meta.url)),
      },
    },
  },
});
