import { defineConfig } from "vitest/config";

// The benchmarks of bench/ that drive the window; they print figures.
export default defineConfig({
  test: {
    dir: "..",
    include: ["bench/ui_*_bench.ts"],
    environment: "node",
    testTimeout: 900_000,
    hookTimeout: 120_000,
  },
});
