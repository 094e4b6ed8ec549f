// The interface benchmarks drive the real executable in a real browser, as
// the journeys do, and print their figures. Run from ui/ (the packages are
// there):
//   QUILLMARROW_EXECUTABLE=… ../tests/support/with_display.sh \
//     node node_modules/vitest/vitest.mjs run --config ../bench/ui_bench.vitest.config.ts
export default {
  test: {
    dir: "../bench",
    include: ["*.uibench.ts"],
    globals: true,
    environment: "node",
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
};
