import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [svelte()],
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    setupFiles: ["tests/unit/setup.ts"],
    // A test that loads a large module (the editor's) waits for Vite to
    // transform it, which a busy machine slows past the 5 s default: speed
    // is the benchmarks' business, not a limit of these tests.
    testTimeout: 60_000,
  },
});
