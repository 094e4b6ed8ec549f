import { defineConfig } from "vitest/config";

// The journeys drive the real executable in a real browser; each file starts
// its own application and browser, so files run in parallel.
export default defineConfig({
  test: {
    include: ["tests/e2e/**/*.e2e.ts"],
    setupFiles: ["tests/e2e/report_failures.ts"],
    environment: "node",
    // Bounds that only stop a journey gone wrong; a loaded machine is slow.
    testTimeout: 300_000,
    hookTimeout: 120_000,
    fileParallelism: true,
    maxWorkers: Number(process.env.QUILLMARROW_E2E_WORKERS ?? 2),
    minWorkers: 1,
  },
});
