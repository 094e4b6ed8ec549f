// The diagnostic probe of the shell and the preview web views' commands,
// which the diagnostics panel runs to show what this platform offers.

import { invoke } from "../transport/bridge";
import { call, type ReplyOf } from "../transport/command";
import type { DiagnosticProbeReply, PreviewBounds } from "../transport/wire.generated";

export type { PreviewBounds };

export const RENDERER = "quillmarrow-webui1";

export type DiagnosticReply = DiagnosticProbeReply;

export const diagnosticsApi = {
  // The probe reads its arguments at the top level, not under `request`.
  probe: (probeId: string) => invoke<ReplyOf<"phase_one_diagnostic">>("phase_one_diagnostic", { probeId, renderer: RENDERER }),
  // Takes no payload at all.
  listPreviews: () => invoke<unknown>("phase_two_list_previews", {}),
  createPreview: (id: string, url: string, bounds: PreviewBounds, scale: number) => call("phase_two_create_preview", { id, url, bounds, scale }),
  updatePreview: (id: string, bounds: PreviewBounds, scale: number, visible: boolean, focus: boolean) =>
    call("phase_two_update_preview", { id, bounds, scale, visible, focus }),
  navigatePreview: (id: string, url: string) => call("phase_two_navigate_preview", { id, url }),
  previewOperation: (id: string, operation: string, payload?: unknown) => call("phase_two_preview_operation", { id, operation, payload }),
  destroyPreview: (id: string) => call("phase_two_destroy_preview", { id }),
};
