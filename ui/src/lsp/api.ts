// The language-server commands: which servers exist and their install,
// documents opened and changed as the editor holds them, diagnostics by
// poll, and feature requests (completion, hover, definition, references,
// rename, formatting, code actions) started, polled and cancelled by id.

import { invoke } from "../transport/bridge";

export type LspLanguage =
  | "typescript"
  | "javascript"
  | "rust"
  | "python"
  | "go"
  | "html"
  | "css"
  | "json"
  | "yaml"
  | "bash"
  | "php"
  | "c"
  | "cpp"
  | "csharp"
  | "java"
  | "ruby"
  | "kotlin"
  | "dart"
  | "lua"
  | "sql"
  | "swift";

export interface LanguageServerInfo {
  available: boolean;
  canInstall: boolean;
  executable: string | null;
  extensions: string[];
  installPrerequisite: string | null;
  installScope: string;
  language: LspLanguage;
  runtime: "node" | "native";
  serverName: string;
  setupHint: string;
}

export type SessionState = "starting" | "ready" | "stopped" | "crashed" | "unavailable";

export interface LspSession {
  executable: string | null;
  generation: number;
  language: LspLanguage;
  lastError: string | null;
  openedDocuments: number;
  sessionId: string;
  state: SessionState;
  workspaceId: string;
}

export interface LspPosition {
  line: number;
  character: number;
}

export interface LspRange {
  start: LspPosition;
  end: LspPosition;
}

export interface LspDiagnostic {
  code: string | null;
  message: string;
  range: LspRange;
  severity: number;
  source: string | null;
}

export interface DiagnosticsEvent {
  diagnostics: LspDiagnostic[];
  documentVersion: number | null;
  generation: number;
  language: LspLanguage;
  relativePath: string;
  sessionId: string;
  workspaceId: string;
}

export interface Location {
  relativePath: string;
  range: LspRange;
}

export interface TextEdit {
  newText: string;
  range: LspRange;
}

/** An edit of an open document: the range of the text before it, and the text put there. */
export interface ContentChange {
  range: LspRange;
  text: string;
}

/** A document's change as sent: its whole new text, or its edits in the order they apply. */
export type DocumentChange = { text: string } | { changes: ContentChange[] };

export interface FileChange {
  relativePath: string;
  edits: TextEdit[];
}

export interface CompletionItem {
  detail: string | null;
  documentation: string | null;
  insertText: string | null;
  label: string;
  textEdit: TextEdit | null;
}

export interface CodeAction {
  changes: FileChange[];
  isPreferred: boolean;
  kind: string | null;
  title: string;
}

export type FeatureResult =
  | { feature: "hover"; contents: string; format: "markdown"; range: LspRange | null }
  | { feature: "completion"; items: CompletionItem[] }
  | { feature: "definition"; locations: Location[] }
  | { feature: "references"; locations: Location[] }
  | { feature: "rename"; changes: FileChange[] }
  | { feature: "formatting"; edits: TextEdit[] }
  | { feature: "code-actions"; actions: CodeAction[] };

export interface FeaturePoll {
  done: boolean;
  error: string | null;
  feature: string;
  generation: number;
  requestId: string;
  result: FeatureResult | null;
  sessionId: string;
  status: string;
  truncated: boolean;
}

/** What every feature request names: the session, its generation, the document and its version. */
export interface DocumentContext {
  workspaceId: string;
  sessionId: string;
  language: LspLanguage;
  relativePath: string;
  documentVersion: number;
  generation: number;
  requestId: string;
}

const call = <T>(command: string, request: object) => invoke<T>(command, { request });

export const lspApi = {
  capabilities: () => invoke<{ languages: LanguageServerInfo[] }>("phase_four_lsp_capabilities", {}),
  status: (workspaceId: string) => call<{ sessions: LspSession[]; workspaceId: string }>("phase_four_lsp_status", { workspaceId }),
  install: (language: LspLanguage) => call<{ executable: string; language: LspLanguage; message: string }>("phase_four_install_lsp_server", { language }),
  stopWorkspaceServer: (workspaceId: string) => call<boolean>("phase_four_lsp_stop_workspace_server", { workspaceId }),
  openDocument: (workspaceId: string, language: LspLanguage, relativePath: string, text: string, version: number) =>
    call<LspSession>("phase_four_lsp_open_document", { workspaceId, language, relativePath, text, version }),
  changeDocument: (workspaceId: string, language: LspLanguage, relativePath: string, change: DocumentChange, version: number) =>
    call<LspSession>("phase_four_lsp_change_document", { workspaceId, language, relativePath, ...change, version }),
  closeDocument: (workspaceId: string, language: LspLanguage, relativePath: string) =>
    call<LspSession>("phase_four_lsp_close_document", { workspaceId, language, relativePath }),
  poll: (workspaceId: string, timeoutMs: number) =>
    call<{ events: DiagnosticsEvent[]; sessions: LspSession[]; timedOut: boolean }>("phase_four_lsp_poll", { workspaceId, timeoutMs }),
  completion: (context: DocumentContext, position: LspPosition) => call<FeaturePoll>("phase_four_lsp_start_completion", { ...context, position }),
  hover: (context: DocumentContext, position: LspPosition) => call<FeaturePoll>("phase_four_lsp_start_hover", { ...context, position }),
  definition: (context: DocumentContext, position: LspPosition) => call<FeaturePoll>("phase_four_lsp_start_definition", { ...context, position }),
  references: (context: DocumentContext, position: LspPosition, includeDeclaration = true) =>
    call<FeaturePoll>("phase_four_lsp_start_references", { ...context, position, includeDeclaration }),
  rename: (context: DocumentContext, position: LspPosition, newName: string) =>
    call<FeaturePoll>("phase_four_lsp_start_rename", { ...context, position, newName }),
  formatting: (context: DocumentContext, tabSize: number, insertSpaces: boolean) =>
    call<FeaturePoll>("phase_four_lsp_start_formatting", { ...context, tabSize, insertSpaces }),
  codeActions: (context: DocumentContext, range: LspRange, contextCodes?: string[]) =>
    call<FeaturePoll>("phase_four_lsp_start_code_actions", { ...context, range, ...(contextCodes ? { contextCodes } : {}) }),
  pollFeature: (workspaceId: string, sessionId: string, requestId: string, timeoutMs: number) =>
    call<FeaturePoll>("phase_four_lsp_poll_feature", { workspaceId, sessionId, requestId, timeoutMs }),
  cancelFeature: (workspaceId: string, sessionId: string, requestId: string) =>
    call<boolean>("phase_four_lsp_cancel_feature", { workspaceId, sessionId, requestId }),
  /** Cancels a server request by its protocol id. */
  cancelRequest: (workspaceId: string, sessionId: string, requestId: number) =>
    call<boolean>("phase_four_lsp_cancel_request", { workspaceId, sessionId, requestId }),
};
