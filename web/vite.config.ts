import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One ES module bundle and one style sheet: the native side hashes the bundle for its
// content security policy, so nothing may be split into extra chunks.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    rolldownOptions: {
      output: { codeSplitting: false, assetFileNames: "assets/index-[hash][extname]" },
    },
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // A case waits for states; the limit only ends one that never settles, even on a busy
    // machine.
    testTimeout: 60_000,
    // Two workers, each started once and given file after file: the suite runs beside the
    // C++ suites and the browsers, and a worker started for each file on a busy machine can
    // miss vitest's fixed 60 s limit for its start (seen with 25 files on two loaded
    // processors). The files share no state they do not reset, in any order.
    maxWorkers: 2,
    isolate: false,
  },
});
