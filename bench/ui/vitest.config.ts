// The window's benchmarks: the real executable in the real browser, like the
// journeys, each figure printed. Run from ui/ (as root: the window's
// automation runs only in a network namespace of its own):
//   QUILLMARROW_EXECUTABLE=<build>/src/app/quillmarrow ../tests/support/private_network.sh \
//     ../tests/support/with_display.sh npx vitest run --config ../bench/ui/vitest.config.ts
export default {
  root: new URL("../..", import.meta.url).pathname,
  test: {
    include: ["bench/ui/**/*.bench.ts"],
    environment: "node",
    testTimeout: 1_800_000,
    hookTimeout: 1_800_000,
    fileParallelism: false,
  },
};
