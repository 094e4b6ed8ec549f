// The language-server commands: which servers exist and their install,
// documents opened and changed as the editor holds them, diagnostics by
// poll, and feature requests (completion, hover, definition, references,
// rename, formatting, code actions) started, polled and cancelled by id.

import { invoke } from "../transport/bridge";
import { call, type ReplyOf } from "../transport/command";
import type {
  LspDiagnosticRecord,
  LspDiagnosticsReport,
  LspFeaturePoll,
  LspFeaturePositionRequest,
  LspFeatureStarted,
  LspLanguage,
  LspPositionRecord,
  LspRangeRecord,
  LspDocumentSnapshot,
  LspServerCapability,
  LspSessionSnapshot,
  LspSessionState,
  LspTextChangeRecord,
} from "../transport/wire.generated";

export type { LspLanguage };
export type LspPosition = LspPositionRecord;
export type LspRange = LspRangeRecord;
/** An edit of an open document: the range of the text before it, and the text put there. */
export type ContentChange = LspTextChangeRecord;
export type LanguageServerInfo = LspServerCapability;
export type SessionState = LspSessionState;
export type LspSession = LspSessionSnapshot;
/** A session as an open or change leaves it, with the version the text was given when it is not the one asked for. */
export type LspDocumentReply = LspDocumentSnapshot;
export type LspDiagnostic = LspDiagnosticRecord;
export type DiagnosticsEvent = LspDiagnosticsReport;
/** A feature request as started: running until a poll finds it done. */
export type FeatureStarted = LspFeatureStarted;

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

/** A feature request's poll, whose result is the shape its `feature` names. */
export type FeaturePoll = Omit<LspFeaturePoll, "result"> & { result: FeatureResult | null };

/** What every feature request names: the session, its generation, the document and its version. */
export type DocumentContext = Omit<LspFeaturePositionRequest, "position">;

export const lspApi = {
  // Takes no payload at all.
  capabilities: () => invoke<ReplyOf<"phase_four_lsp_capabilities">>("phase_four_lsp_capabilities", {}),
  status: (workspaceId: string) => call("phase_four_lsp_status", { workspaceId }),
  install: (language: LspLanguage) => call("phase_four_install_lsp_server", { language }),
  stopWorkspaceServer: (workspaceId: string) => call("phase_four_lsp_stop_workspace_server", { workspaceId }),
  openDocument: (workspaceId: string, language: LspLanguage, relativePath: string, text: string, version: number) =>
    call("phase_four_lsp_open_document", { workspaceId, language, relativePath, text, version }),
  changeDocument: (workspaceId: string, language: LspLanguage, relativePath: string, change: DocumentChange, version: number) =>
    call("phase_four_lsp_change_document", { workspaceId, language, relativePath, ...change, version }),
  closeDocument: (workspaceId: string, language: LspLanguage, relativePath: string) =>
    call("phase_four_lsp_close_document", { workspaceId, language, relativePath }),
  /** The diagnostics events after `after`, the cursor of this page's last poll (0 at first); every page reads every event. */
  poll: (workspaceId: string, timeoutMs: number, after: number) => call("phase_four_lsp_poll", { workspaceId, timeoutMs, after }),
  completion: (context: DocumentContext, position: LspPosition) => call("phase_four_lsp_start_completion", { ...context, position }),
  hover: (context: DocumentContext, position: LspPosition) => call("phase_four_lsp_start_hover", { ...context, position }),
  definition: (context: DocumentContext, position: LspPosition) => call("phase_four_lsp_start_definition", { ...context, position }),
  references: (context: DocumentContext, position: LspPosition, includeDeclaration = true) =>
    call("phase_four_lsp_start_references", { ...context, position, includeDeclaration }),
  rename: (context: DocumentContext, position: LspPosition, newName: string) => call("phase_four_lsp_start_rename", { ...context, position, newName }),
  formatting: (context: DocumentContext, tabSize: number, insertSpaces: boolean) =>
    call("phase_four_lsp_start_formatting", { ...context, tabSize, insertSpaces }),
  codeActions: (context: DocumentContext, range: LspRange, contextCodes?: string[]) =>
    call("phase_four_lsp_start_code_actions", {
      ...context,
      range,
      ...(contextCodes ? { contextCodes } : {}),
    }),
  pollFeature: (workspaceId: string, sessionId: string, requestId: string, timeoutMs: number) =>
    call<"phase_four_lsp_poll_feature", FeaturePoll>("phase_four_lsp_poll_feature", { workspaceId, sessionId, requestId, timeoutMs }),
  cancelFeature: (workspaceId: string, sessionId: string, requestId: string) => call("phase_four_lsp_cancel_feature", { workspaceId, sessionId, requestId }),
  /** Cancels a server request by its protocol id. */
  cancelRequest: (workspaceId: string, sessionId: string, requestId: number) => call("phase_four_lsp_cancel_request", { workspaceId, sessionId, requestId }),
};
