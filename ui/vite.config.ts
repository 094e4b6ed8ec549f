import { svelte } from "@sveltejs/vite-plugin-svelte";
import { resolve } from "node:path";
import { defineConfig } from "vite";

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
    },
  },
});
