import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// The window benchmarks in bench/ (ui_*.bench.ts, ui/*.bench.ts): real
// executable, real browser, one file at a time.
export default defineConfig({
  test: {
    dir: resolve(import.meta.dirname, "../bench"),
    include: ["ui_*.bench.ts", "ui/*.bench.ts"],
    environment: "node",
    globals: true,
    testTimeout: 600_000,
    hookTimeout: 600_000,
    fileParallelism: false,
  },
});
