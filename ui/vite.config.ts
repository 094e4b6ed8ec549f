import { svelte } from "@sveltejs/vite-plugin-svelte";
import { resolve } from "node:path";
import { defineConfig } from "vite";

// Libraries whose chunks carry their package's name.
const NAMED_LIBRARIES = ["@codemirror", "@lezer", "codemirror", "markdown-it", "qrcode", "jsqr", "axe-core", "@xterm"];

// A package whose used code is so small in this build that a chunk of its
// own would be empty rides with the package it extends.
const JOINED: Record<string, string> = { "@codemirror/streamparser": "@codemirror/language" };

// The build goes to the folder that the asset packer turns into the
// executable's asset table (QUILLMARROW_UI_OUT_DIR, set by the CMake step).
export default defineConfig({
  plugins: [svelte()],
  base: "/",
  build: {
    outDir: process.env.QUILLMARROW_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    // No inline module preload polyfill: every script is a file whose hash
    // the content security policy lists.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        dictation: resolve(import.meta.dirname, "dictation.html"),
      },
      output: {
        // The large libraries each in chunks named after their package, so
        // that what a screen loads can be told by name (the first-load
        // journey checks that the first screen loads none of them).
        manualChunks(id) {
          // The helpers of CommonJS modules serve several libraries: in a
          // library's chunk, every other library would load that one too.
          if (id.includes("commonjsHelpers")) return "commonjs-helpers";
          const found = /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id);
          const name = found?.[1];
          if (!name || !NAMED_LIBRARIES.some((library) => name === library || name.startsWith(`${library}/`))) return undefined;
          return (JOINED[name] ?? name).replace(/^@/, "").replace("/", "-");
        },
      },
    },
  },
});
