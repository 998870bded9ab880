import { defineConfig } from "vitest/config";

export default defineConfig({
  build: {
    // The page is served from the executable; nothing is inlined as a data URL, so every file keeps its own key.
    assetsInlineLimit: 0,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
