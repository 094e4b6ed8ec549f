// Which language a file is, from its name: the language server that serves
// it and the syntax mode the editor loads for it (on demand).

import type { LspLanguage } from "../lsp/api";

export type SyntaxMode = "cpp" | "css" | "go" | "html" | "java" | "javascript" | "typescript" | "tsx" | "jsx" | "json" | "markdown" | "python" | "rust";

interface LanguageOfFile {
  server: LspLanguage | null;
  syntax: SyntaxMode | null;
}

const BY_EXTENSION: Record<string, LanguageOfFile> = {
  ts: { server: "typescript", syntax: "typescript" },
  mts: { server: "typescript", syntax: "typescript" },
  cts: { server: "typescript", syntax: "typescript" },
  tsx: { server: "typescript", syntax: "tsx" },
  js: { server: "javascript", syntax: "javascript" },
  mjs: { server: "javascript", syntax: "javascript" },
  cjs: { server: "javascript", syntax: "javascript" },
  jsx: { server: "javascript", syntax: "jsx" },
  rs: { server: "rust", syntax: "rust" },
  py: { server: "python", syntax: "python" },
  go: { server: "go", syntax: "go" },
  html: { server: "html", syntax: "html" },
  htm: { server: "html", syntax: "html" },
  css: { server: "css", syntax: "css" },
  json: { server: "json", syntax: "json" },
  c: { server: "c", syntax: "cpp" },
  h: { server: "c", syntax: "cpp" },
  cc: { server: "cpp", syntax: "cpp" },
  cpp: { server: "cpp", syntax: "cpp" },
  cxx: { server: "cpp", syntax: "cpp" },
  hh: { server: "cpp", syntax: "cpp" },
  hpp: { server: "cpp", syntax: "cpp" },
  hxx: { server: "cpp", syntax: "cpp" },
  java: { server: "java", syntax: "java" },
  md: { server: null, syntax: "markdown" },
  markdown: { server: null, syntax: "markdown" },
  yaml: { server: "yaml", syntax: null },
  yml: { server: "yaml", syntax: null },
  sh: { server: "bash", syntax: null },
  bash: { server: "bash", syntax: null },
  php: { server: "php", syntax: null },
  cs: { server: "csharp", syntax: null },
  rb: { server: "ruby", syntax: null },
  kt: { server: "kotlin", syntax: null },
  kts: { server: "kotlin", syntax: null },
  dart: { server: "dart", syntax: null },
  lua: { server: "lua", syntax: null },
  sql: { server: "sql", syntax: null },
  swift: { server: "swift", syntax: null },
};

/** The language of a file from its name's last extension; none for unknown names. */
export function languageOfPath(relativePath: string): LanguageOfFile {
  const name = relativePath.slice(relativePath.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { server: null, syntax: null };
  return BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? { server: null, syntax: null };
}
