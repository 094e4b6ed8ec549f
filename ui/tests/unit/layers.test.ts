import { readdirSync, readFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { Linter } from "eslint";
import svelteParser from "svelte-eslint-parser";
import ts from "typescript-eslint";
import { describe, expect, test } from "vitest";
import { SOURCES, TIERS, importedFile, layers, tierOf } from "../../eslint/layers.js";

// The layer rules run on texts given here, as if they stood at these paths
// under src/; the files they import are taken to exist.
function problems(file: string, text: string): string[] {
  const linter = new Linter({ configType: "flat", cwd: join(SOURCES, "..") });
  const parser = file.endsWith(".svelte") ? { parser: svelteParser, parserOptions: { parser: ts.parser } } : { parser: ts.parser };
  const messages = linter.verify(
    text,
    [
      {
        files: ["**/*.ts", "**/*.js", "**/*.svelte"],
        plugins: { layers },
        languageOptions: { ...parser, sourceType: "module", ecmaVersion: "latest" },
        rules: {
          "layers/tier-imports": "error",
          "layers/components-call-stores": "error",
          "layers/typed-modules-invoke": "error",
          "layers/components-write-no-store": "error",
        },
      },
    ],
    { filename: join(SOURCES, file) },
  );
  return messages.map((message) => `${message.ruleId}: ${message.message}`);
}

describe("the interface's layer rules", () => {
  const cases: { name: string; file: string; text: string; found: string[] }[] = [
    {
      name: "a view uses its store, and types from its typed module",
      file: "runs/RunView.svelte",
      text: '<script lang="ts">import { runs } from "./store.svelte"; import { runRefusal } from "./rules"; import type { AgentRun } from "./api"; import { type RunEvent, isFinal } from "./api";</script>',
      found: [],
    },
    { name: "a store uses the base, the base the transport", file: "runs/store.svelte.ts", text: 'import { toasts } from "../base/toasts.svelte";', found: [] },
    {
      name: "the base imports a domain",
      file: "base/list.ts",
      text: 'import type { Run } from "../runs/api";',
      found: ["layers/tier-imports: base/list.ts (base) imports runs/api.ts (a domain store); register the view instead (see src/base/views.svelte.ts)"],
    },
    {
      name: "a store imports a view, dynamically",
      file: "runs/store.svelte.ts",
      text: 'const load = () => import("./RunView.svelte");',
      found: [
        "layers/tier-imports: runs/store.svelte.ts (a domain store) imports runs/RunView.svelte (a domain view); register the view instead (see src/base/views.svelte.ts)",
      ],
    },
    {
      name: "the transport imports the base's style sheet",
      file: "transport/bridge.ts",
      text: 'import "../base/base.css";',
      found: ["layers/tier-imports: transport/bridge.ts (transport) imports base/base.css (base); register the view instead (see src/base/views.svelte.ts)"],
    },
    {
      name: "a view re-exports the shell",
      file: "git/views.ts",
      text: 'export { App } from "../shell/App.svelte";',
      found: ["layers/tier-imports: git/views.ts (a domain view) imports shell/App.svelte (shell); register the view instead (see src/base/views.svelte.ts)"],
    },
    {
      name: "a component calls a typed module's commands",
      file: "git/GitPanel.svelte",
      text: '<script lang="ts">import { gitApi } from "./api"; import * as runs from "../runs/api";</script>',
      found: [
        "layers/components-call-stores: git/GitPanel.svelte imports gitApi from git/api.ts: call its commands through the domain's store",
        "layers/components-call-stores: git/GitPanel.svelte imports * as runs from runs/api.ts: call its commands through the domain's store",
      ],
    },
    {
      name: "a store calls invoke itself; the typed module may",
      file: "git/store.svelte.ts",
      text: 'import { invoke, onEvent } from "../transport/bridge";',
      found: ["layers/typed-modules-invoke: git/store.svelte.ts imports invoke; screens call their domain's api.ts"],
    },
    { name: "the typed module calls invoke", file: "git/api.ts", text: 'import { invoke } from "../transport/bridge";', found: [] },
    {
      name: "a component assigns a store's fields, by =, ++ and bind:",
      file: "runs/TaskView.svelte",
      text: '<script lang="ts">import { runs } from "./store.svelte"; import { timeline } from "../timeline/store.svelte"; runs.composing = null; timeline.filters.text = ""; runs.count++;</script><input bind:value={timeline.filters.kind} />',
      found: [
        "layers/components-write-no-store: runs/TaskView.svelte assigns runs.composing: call a method of the store",
        "layers/components-write-no-store: runs/TaskView.svelte assigns timeline.filters.text: call a method of the store",
        "layers/components-write-no-store: runs/TaskView.svelte assigns runs.count: call a method of the store",
        "layers/components-write-no-store: runs/TaskView.svelte assigns timeline.filters.kind: call a method of the store",
      ],
    },
    {
      name: "a component calls a store's methods and writes its own state, a component's and a local's of a store's name",
      file: "runs/TaskView.svelte",
      text: '<script lang="ts">import { runs } from "./store.svelte"; import View from "./View.svelte"; let draft = $state({ text: "" }); runs.compose(null); draft.text = "x"; View.x = 1; function f(runs: { a: number }) { runs.a = 1; }</script><input bind:value={draft.text} />',
      found: [],
    },
    {
      name: "a store writes its own fields",
      file: "runs/store.svelte.ts",
      text: 'import { timeline } from "../timeline/store.svelte"; timeline.filters.text = "";',
      found: [],
    },
  ];
  test.each(cases)("$name", ({ file, text, found }) => {
    expect(problems(file, text)).toEqual(found);
  });

  test("each file's tier", () => {
    const tiers = Object.fromEntries(
      [
        "transport/bridge.ts",
        "base/toasts.svelte.ts",
        "runs/store.svelte.ts",
        "runs/api.ts",
        "runs/RunView.svelte",
        "runs/views.ts",
        "runs/palette_actions.ts",
        "git/git.css",
        "shell/App.svelte",
        "main.ts",
        "dictation/dictation.js",
      ].map((file) => [file, TIERS[tierOf(file)]]),
    );
    expect(tiers).toEqual({
      "transport/bridge.ts": "transport",
      "base/toasts.svelte.ts": "base",
      "runs/store.svelte.ts": "a domain store",
      "runs/api.ts": "a domain store",
      "runs/RunView.svelte": "a domain view",
      "runs/views.ts": "a domain view",
      "runs/palette_actions.ts": "a domain view",
      "git/git.css": "a domain view",
      "shell/App.svelte": "shell",
      "main.ts": "shell",
      "dictation/dictation.js": "shell",
    });
  });
});

// What ESLint cannot say, one file at a time: among the stores, and among
// the views, the domains' folders import each other without a cycle.
type Import = { from: string; to: string };

function sourceFiles(folder = SOURCES): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory()
      ? sourceFiles(join(folder, entry.name))
      : /\.(ts|js|svelte)$/.test(entry.name)
        ? [relative(SOURCES, join(folder, entry.name)).split(sep).join("/")]
        : [],
  );
}

const IMPORT = /(?:\bfrom|\bimport)\s*\(?\s*["'](\.{1,2}\/[^"'?]+)(?:\?[^"']*)?["']/g;

function importsOf(texts: Record<string, string>): Import[] {
  const exists = (file: string) => file in texts || file.endsWith(".css");
  return Object.entries(texts).flatMap(([from, text]) =>
    [...text.matchAll(IMPORT)].map((match) => ({ from, to: importedFile(from, match[1]!, exists)! })).filter((edge) => edge.to !== null),
  );
}

/** The first cycle between the domains' folders within one tier, one import a step; [] when there is none. */
function domainCycle(imports: Import[], tier: number): string[] {
  const folder = (file: string) => file.slice(0, file.indexOf("/"));
  const edges = new Map<string, Map<string, string>>();
  for (const { from, to } of imports)
    if (tierOf(from) === tier && tierOf(to) === tier && folder(from) !== folder(to)) {
      const next = edges.get(folder(from)) ?? new Map<string, string>();
      if (!next.has(folder(to))) next.set(folder(to), `${from} imports ${to}`);
      edges.set(folder(from), next);
    }
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (at: string): string[] | null => {
    state.set(at, "open");
    path.push(at);
    for (const [next] of edges.get(at) ?? []) {
      if (state.get(next) === "open") {
        const loop = [...path.slice(path.indexOf(next)), next];
        return loop.slice(0, -1).map((step, index) => edges.get(step)!.get(loop[index + 1]!)!);
      }
      if (!state.has(next)) {
        const found = visit(next);
        if (found) return found;
      }
    }
    path.pop();
    state.set(at, "done");
    return null;
  };
  for (const start of [...edges.keys()].sort()) {
    if (state.has(start)) continue;
    const found = visit(start);
    if (found) return found;
  }
  return [];
}

describe("the domains of a tier", () => {
  test("import each other without a cycle", () => {
    const files = sourceFiles();
    expect(files.length).toBeGreaterThan(100);
    const texts = Object.fromEntries(files.map((file) => [file, readFileSync(join(SOURCES, file), "utf8")]));
    const imports = importsOf(texts);
    expect(imports.length).toBeGreaterThan(100);
    for (const tier of [2, 3]) expect(domainCycle(imports, tier), `the folders of ${TIERS[tier]} import each other`).toEqual([]);
  });

  test("a cycle between two stores is found, with its imports", () => {
    const imports = importsOf({
      "teams/store.svelte.ts": 'import { teamRuns } from "../team_runs/store.svelte";',
      "team_runs/store.svelte.ts": 'export { teams } from "../teams/store.svelte";',
      "runs/store.svelte.ts": 'import { teams } from "../teams/store.svelte";',
    });
    expect(domainCycle(imports, 2)).toEqual([
      "teams/store.svelte.ts imports team_runs/store.svelte.ts",
      "team_runs/store.svelte.ts imports teams/store.svelte.ts",
    ]);
    expect(domainCycle(imports, 3)).toEqual([]);
  });
});
