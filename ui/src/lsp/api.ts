// The language-server commands: which servers exist and their install,
// documents opened and changed as the editor holds them, diagnostics by
// poll, and feature requests (completion, hover, definition, references,
// rename, formatting, code actions) started, polled and cancelled by id.

import { invoke } from "../transport/bridge";
import { call } from "../transport/command";
import type { LspFeaturePositionRequest, LspLanguage, LspPositionRecord, LspRangeRecord, LspTextChangeRecord } from "../transport/wire.generated";

export type { LspLanguage };
export type LspPosition = LspPositionRecord;
export type LspRange = LspRangeRecord;
/** An edit of an open document: the range of the text before it, and the text put there. */
export type ContentChange = LspTextChangeRecord;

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
export type DocumentContext = Omit<LspFeaturePositionRequest, "position">;

export const lspApi = {
  // Takes no payload at all.
  capabilities: () => invoke<{ languages: LanguageServerInfo[] }>("phase_four_lsp_capabilities", {}),
  status: (workspaceId: string) => call<"phase_four_lsp_status", { sessions: LspSession[]; workspaceId: string }>("phase_four_lsp_status", { workspaceId }),
  install: (language: LspLanguage) =>
    call<"phase_four_install_lsp_server", { executable: string; language: LspLanguage; message: string }>("phase_four_install_lsp_server", { language }),
  stopWorkspaceServer: (workspaceId: string) => call<"phase_four_lsp_stop_workspace_server", boolean>("phase_four_lsp_stop_workspace_server", { workspaceId }),
  openDocument: (workspaceId: string, language: LspLanguage, relativePath: string, text: string, version: number) =>
    call<"phase_four_lsp_open_document", LspSession>("phase_four_lsp_open_document", { workspaceId, language, relativePath, text, version }),
  changeDocument: (workspaceId: string, language: LspLanguage, relativePath: string, change: DocumentChange, version: number) =>
    call<"phase_four_lsp_change_document", LspSession>("phase_four_lsp_change_document", { workspaceId, language, relativePath, ...change, version }),
  closeDocument: (workspaceId: string, language: LspLanguage, relativePath: string) =>
    call<"phase_four_lsp_close_document", LspSession>("phase_four_lsp_close_document", { workspaceId, language, relativePath }),
  poll: (workspaceId: string, timeoutMs: number) =>
    call<"phase_four_lsp_poll", { events: DiagnosticsEvent[]; sessions: LspSession[]; timedOut: boolean }>("phase_four_lsp_poll", { workspaceId, timeoutMs }),
  completion: (context: DocumentContext, position: LspPosition) =>
    call<"phase_four_lsp_start_completion", FeaturePoll>("phase_four_lsp_start_completion", { ...context, position }),
  hover: (context: DocumentContext, position: LspPosition) =>
    call<"phase_four_lsp_start_hover", FeaturePoll>("phase_four_lsp_start_hover", { ...context, position }),
  definition: (context: DocumentContext, position: LspPosition) =>
    call<"phase_four_lsp_start_definition", FeaturePoll>("phase_four_lsp_start_definition", { ...context, position }),
  references: (context: DocumentContext, position: LspPosition, includeDeclaration = true) =>
    call<"phase_four_lsp_start_references", FeaturePoll>("phase_four_lsp_start_references", { ...context, position, includeDeclaration }),
  rename: (context: DocumentContext, position: LspPosition, newName: string) =>
    call<"phase_four_lsp_start_rename", FeaturePoll>("phase_four_lsp_start_rename", { ...context, position, newName }),
  formatting: (context: DocumentContext, tabSize: number, insertSpaces: boolean) =>
    call<"phase_four_lsp_start_formatting", FeaturePoll>("phase_four_lsp_start_formatting", { ...context, tabSize, insertSpaces }),
  codeActions: (context: DocumentContext, range: LspRange, contextCodes?: string[]) =>
    call<"phase_four_lsp_start_code_actions", FeaturePoll>("phase_four_lsp_start_code_actions", {
      ...context,
      range,
      ...(contextCodes ? { contextCodes } : {}),
    }),
  pollFeature: (workspaceId: string, sessionId: string, requestId: string, timeoutMs: number) =>
    call<"phase_four_lsp_poll_feature", FeaturePoll>("phase_four_lsp_poll_feature", { workspaceId, sessionId, requestId, timeoutMs }),
  cancelFeature: (workspaceId: string, sessionId: string, requestId: string) =>
    call<"phase_four_lsp_cancel_feature", boolean>("phase_four_lsp_cancel_feature", { workspaceId, sessionId, requestId }),
  /** Cancels a server request by its protocol id. */
  cancelRequest: (workspaceId: string, sessionId: string, requestId: number) =>
    call<"phase_four_lsp_cancel_request", boolean>("phase_four_lsp_cancel_request", { workspaceId, sessionId, requestId }),
};
