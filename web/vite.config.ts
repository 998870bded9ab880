import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  build: {
    // The page is served from the executable; nothing is inlined as a data URL, so every file keeps its own key.
    assetsInlineLimit: 0,
  },
  test: {
    // Plain logic runs under Node; files that render name the jsdom environment themselves.
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    benchmark: { include: ["src/**/*.bench.ts", "src/**/*.bench.tsx"] },
  },
});
