// The interface's modules stand in tiers, and each imports only from its own
// tier or those below it:
//
//   transport < base < domain stores < domain views < shell
//
// `transport/` carries commands and events; `base/` holds what every screen
// shares (toasts, the palette's and the views' registries, lists, icons); a
// domain's folder holds its stores (its modules) and its views (its
// components and style sheets, and the modules that register them into the
// shell: `palette_actions.ts`, `views.ts`); `shell/`, `main.ts` and the
// dictation window's page are the frame that features register into.
//
// Components call their domain's store, never a typed command module's
// commands: the store shows the failure and keeps the order of answers.
// Only the typed modules (`api.ts`) and the transport call `invoke`.
//
// These are ESLint rules so that an editor shows a wrong import where it is
// written; `tests/unit/layers.test.ts` holds their cases and the one check
// that needs every file at once (no cycle between domains of a tier).

import { existsSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

/** The interface's sources, which the rules judge; files elsewhere (tests, configs) are left alone. */
export const SOURCES = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

export const TIERS = ["transport", "base", "a domain store", "a domain view", "shell"];

const VIEW_MODULES = new Set(["palette_actions.ts", "views.ts"]);

/** The tier of a file given by its path under `src/`, with forward slashes: an index into TIERS. */
/** @param {string} file */
export function tierOf(file) {
  const slash = file.indexOf("/");
  const folder = slash < 0 ? "" : file.slice(0, slash);
  if (folder === "transport") return 0;
  if (folder === "base") return 1;
  if (folder === "" || folder === "shell" || folder === "dictation") return 4;
  const name = file.slice(file.lastIndexOf("/") + 1);
  if (file.endsWith(".svelte") || file.endsWith(".css") || VIEW_MODULES.has(name)) return 3;
  return 2;
}

/** A path under `src/` with forward slashes, or null for a file outside it. */
/** @param {string} path */
export function underSources(path) {
  const inside = relative(SOURCES, path);
  if (inside.startsWith("..") || inside === "" || resolve(SOURCES, inside) !== path) return null;
  return inside.split(sep).join("/");
}

/** @param {string} path */
const isFile = (path) => existsSync(path) && statSync(path).isFile();

/**
 * The file under `src/` that a relative import names, as the bundler finds
 * it (`./store.svelte` is `store.svelte.ts`); null for a package or a file
 * outside `src/`. `exists` says whether a path under `src/` is a file.
 * @param {string} from
 * @param {string} specifier
 * @param {(file: string) => boolean} [exists]
 * @returns {string | null}
 */
export function importedFile(from, specifier, exists = (file) => isFile(join(SOURCES, file))) {
  if (!specifier.startsWith("./") && !specifier.startsWith("../")) return null;
  const bare = specifier.replace(/\?.*$/, "");
  const target = underSources(resolve(dirname(join(SOURCES, from)), bare));
  if (target === null) return null;
  for (const extension of ["", ".ts", ".js"]) if (exists(target + extension)) return target + extension;
  return target;
}

/** @param {string} file */
const isTypedModule = (file) => file === "api.ts" || file.endsWith("/api.ts");

// Calls `check(node, specifier)` for every module a file names: static,
// dynamic, side-effect and re-exports.
/**
 * @param {(node: import("estree").Node, specifier: string) => void} check
 * @returns {import("eslint").Rule.RuleListener}
 */
function eachImport(check) {
  /** @param {import("estree").Node} node @param {any} source */
  const literal = (node, source) => {
    if (source && source.type === "Literal" && typeof source.value === "string") check(node, source.value);
  };
  return {
    ImportDeclaration: (node) => literal(node, node.source),
    ExportNamedDeclaration: (node) => literal(node, node.source),
    ExportAllDeclaration: (node) => literal(node, node.source),
    ImportExpression: (node) => literal(node, node.source),
  };
}

/** @type {import("eslint").Rule.RuleModule} */
const tierImports = {
  meta: {
    type: "problem",
    docs: { description: "Each module imports only from its own tier or those below it." },
    messages: {
      upward: "{{from}} ({{fromTier}}) imports {{to}} ({{toTier}}); register the view instead (see src/base/views.svelte.ts)",
    },
    schema: [],
  },
  create(context) {
    const from = underSources(context.filename);
    if (from === null) return {};
    return eachImport((node, specifier) => {
      const to = importedFile(from, specifier);
      if (to === null || tierOf(to) <= tierOf(from)) return;
      context.report({
        node,
        messageId: "upward",
        data: { from, to, fromTier: TIERS[tierOf(from)], toTier: TIERS[tierOf(to)] },
      });
    });
  },
};

// A component may take a typed module's types, constants and pure helpers,
// but not the object whose members send its commands (`runsApi`, …).
/** @type {import("eslint").Rule.RuleModule} */
const componentsCallStores = {
  meta: {
    type: "problem",
    docs: { description: "Components reach commands through their domain's store." },
    messages: {
      typed: "{{from}} imports {{name}} from {{to}}: call its commands through the domain's store",
    },
    schema: [],
  },
  create(context) {
    const from = underSources(context.filename);
    if (from === null || !from.endsWith(".svelte")) return {};
    return {
      ImportDeclaration(declaration) {
        // TypeScript's parser marks type-only imports, which estree's types do not name.
        const node = /** @type {any} */ (declaration);
        const to = importedFile(from, String(node.source.value));
        if (to === null || !isTypedModule(to) || node.importKind === "type") return;
        for (const specifier of node.specifiers) {
          if (specifier.importKind === "type") continue;
          const name = specifier.type === "ImportNamespaceSpecifier" ? `* as ${specifier.local.name}` : specifier.imported?.name;
          if (specifier.type === "ImportNamespaceSpecifier" || /Api$/.test(name ?? ""))
            context.report({ node: specifier, messageId: "typed", data: { from, name: String(name), to } });
        }
      },
    };
  },
};

// The transport's `invoke` takes a bare command name: only the typed
// modules, the transport itself and the dictation window's page name one.
/** @type {import("eslint").Rule.RuleModule} */
const typedModulesInvoke = {
  meta: {
    type: "problem",
    docs: { description: "Only the typed command modules call invoke." },
    messages: { invoke: "{{from}} imports invoke; screens call their domain's api.ts" },
    schema: [],
  },
  create(context) {
    const from = underSources(context.filename);
    if (from === null || isTypedModule(from) || from.startsWith("transport/") || from.startsWith("dictation/")) return {};
    return {
      ImportDeclaration(node) {
        const to = importedFile(from, String(node.source.value));
        if (to === null || !to.startsWith("transport/")) return;
        for (const specifier of node.specifiers)
          if (
            specifier.type === "ImportNamespaceSpecifier" ||
            (specifier.type === "ImportSpecifier" && "name" in specifier.imported && specifier.imported.name === "invoke")
          )
            context.report({ node: specifier, messageId: "invoke", data: { from } });
      },
    };
  },
};

// A store keeps its state behind getters and changes it in its methods, so
// that every change goes by its rules: a component assigns no member of a
// store it imports (a named import from a `.svelte` module), by `=`, `++`
// or `bind:`.
/** @type {import("eslint").Rule.RuleModule} */
const componentsWriteNoStore = {
  meta: {
    type: "problem",
    docs: { description: "Components change a store's state through its methods." },
    messages: { write: "{{from}} assigns {{target}}: call a method of the store" },
    schema: [],
  },
  create(context) {
    const from = underSources(context.filename);
    if (from === null || !from.endsWith(".svelte")) return {};
    /** The stores this component imports, by their local names. */
    const stores = new Set();
    /** @param {any} node */
    const root = (node) => {
      let at = node;
      while (at && (at.type === "MemberExpression" || at.type === "TSNonNullExpression" || at.type === "ChainExpression"))
        at = at.type === "MemberExpression" ? at.object : at.expression;
      return at && at.type === "Identifier" ? at.name : null;
    };
    /** @param {any} node @param {any} target */
    const check = (node, target) => {
      if (!target || target.type !== "MemberExpression") return;
      const name = root(target);
      if (name === null || !stores.has(name)) return;
      // A local of the same name hides the import.
      for (let at = /** @type {import("eslint").Scope.Scope | null} */ (context.sourceCode.getScope(node)); at; at = at.upper) {
        const variable = at.set.get(name);
        if (variable) {
          if (!variable.defs.some((def) => def.type === "ImportBinding")) return;
          break;
        }
      }
      context.report({ node, messageId: "write", data: { from, target: context.sourceCode.getText(target) } });
    };
    return {
      ImportDeclaration(declaration) {
        const specifier = String(declaration.source.value);
        if (!/\.svelte(\.[jt]s)?$/.test(specifier) || /\/[A-Z][^/]*\.svelte$/.test(specifier)) return;
        for (const imported of declaration.specifiers) if (imported.type === "ImportSpecifier") stores.add(imported.local.name);
      },
      AssignmentExpression: (node) => check(node, node.left),
      UpdateExpression: (node) => check(node, node.argument),
      /** @param {any} node */
      SvelteDirective(node) {
        if (node.kind === "Binding") check(node, node.expression);
      },
    };
  },
};

/** @type {import("eslint").ESLint.Plugin} */
export const layers = {
  meta: { name: "quillmarrow-layers" },
  rules: {
    "tier-imports": tierImports,
    "components-call-stores": componentsCallStores,
    "typed-modules-invoke": typedModulesInvoke,
    "components-write-no-store": componentsWriteNoStore,
  },
};
