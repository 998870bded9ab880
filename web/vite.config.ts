import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// A worker has no document: a package whose browser build reads one is given its build for workers.
const workerBuilds: Record<string, string> = {
  "decode-named-character-reference": "./node_modules/decode-named-character-reference/index.js",
};

export default defineConfig({
  plugins: [react()],
  build: {
    // The page is served from the executable; nothing is inlined as a data URL, so every file keeps its own key.
    assetsInlineLimit: 0,
  },
  worker: {
    plugins: () => [
      {
        name: "worker-builds",
        enforce: "pre",
        resolveId: (id: string) =>
          id in workerBuilds ? decodeURIComponent(new URL(workerBuilds[id], import.meta.url).pathname) : null,
      },
    ],
  },
  test: {
    // Plain logic runs under Node; files that render name the jsdom environment themselves.
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The end-to-end lines are on, as in the program an end-to-end test runs: several tests read them. The formatting
    // code is loaded before each file's tests, as it is once the agent has been ready a moment.
    setupFiles: ["src/test/e2eSwitch.ts", "src/test/patience.ts", "src/test/formattingCode.ts"],
    // A test's own time limit is a guard against a hang, above what one of its waits may take (src/test/patience.ts):
    // the runner's 5 s ended a test on two busy cores before its wait had run out.
    testTimeout: 300_000,
    hookTimeout: 300_000,
    // What a test prints is shown only when it fails, so a failure is read beside its own output and not lost among
    // the lines of the hundreds that passed.
    silent: "passed-only",
    benchmark: { include: ["src/**/*.bench.ts", "src/**/*.bench.tsx"] },
  },
});
