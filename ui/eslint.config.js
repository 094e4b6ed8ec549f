import js from "@eslint/js";
import svelte from "eslint-plugin-svelte";
import globals from "globals";
import ts from "typescript-eslint";
import { layers } from "./eslint/layers.js";

export default ts.config(
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  ...ts.configs.recommended,
  ...svelte.configs.recommended,
  {
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    files: ["**/*.svelte", "**/*.svelte.ts"],
    languageOptions: { parserOptions: { parser: ts.parser, extraFileExtensions: [".svelte"] } },
  },
  {
    rules: {
      // A leading underscore names a value left out on purpose (a destructured key dropped from the rest, a callback's unused argument).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
      // Short branches join their assignments with commas on one line: `if (done) (a = 1), (b = 2);`.
      "@typescript-eslint/no-unused-expressions": "off",
      // Control characters are matched on purpose: the code strips or escapes them from terminal and agent text.
      "no-control-regex": "off",
      // Stores keep plain Maps and Sets: private caches that nothing renders, or read-only sets in `$state.raw` replaced whole.
      "svelte/prefer-svelte-reactivity": "off",
      // Every `{@html}` shows markdown-it's output, which runs with html off and so escapes the source text.
      "svelte/no-at-html-tags": "off",
      // Prettier writes `{" "}` to keep a significant space between elements.
      "svelte/no-useless-mustaches": "off",
    },
  },
  {
    // The interface's layers (eslint/layers.js): tiers, components that call stores and write none, the typed modules' invoke.
    plugins: { layers },
    rules: {
      "layers/tier-imports": "error",
      "layers/components-call-stores": "error",
      "layers/typed-modules-invoke": "error",
      "layers/components-write-no-store": "error",
    },
  },
  {
    // Type-aware rules read the types of tsconfig.json's program, so they run only on its files. A promise
    // left to run on its own on purpose is marked with `void`; one never awaited or caught is a lost failure.
    files: ["src/**/*.ts", "src/**/*.svelte", "tests/**/*.ts"],
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname } },
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      // A promise tested as a condition or spread is always a slip; a handler that returns one where the
      // caller ignores the result is allowed, since each such handler shows its own failure.
      "@typescript-eslint/no-misused-promises": ["error", { checksVoidReturn: false }],
    },
  },
  {
    // Virtual lists write new text into the same rows as they scroll, so their each blocks are unkeyed.
    files: ["src/runs/RunReview.svelte", "src/timeline/HistoryPage.svelte"],
    rules: { "svelte/require-each-key": "off" },
  },
);
