// Browser views: native web views the window places over a pane. The seven
// view commands answer the view's state (or null) and refuse with
// {code, message}; the state also arrives by "quillmarrow://browser-view-state".
// A picked element goes to an agent as context through the run reply and the
// thread message commands.

import { call } from "../transport/command";
import type { BrowserBounds, BrowserViewState, DesignSelection } from "../transport/wire.generated";

/** A view's state; its `selection` is the element picked in design mode, with a JPEG of the view at the pick. */
export type { BrowserViewState, DesignSelection };

export type ViewBounds = BrowserBounds;

export type ViewAction = "back" | "forward" | "reload" | "stop";

export const BROWSER_VIEW_STATE_EVENT = "quillmarrow://browser-view-state";

export const browserApi = {
  create: (id: string, url: string) => call<"phase_nine_create_browser_view", BrowserViewState>("phase_nine_create_browser_view", { id, url }),
  destroy: (id: string) => call("phase_nine_destroy_browser_view", { id }),
  navigate: (id: string, url: string) => call<"phase_nine_navigate_browser_view", BrowserViewState>("phase_nine_navigate_browser_view", { id, url }),
  setBounds: (id: string, bounds: ViewBounds) => call("phase_nine_set_browser_view_bounds", { id, bounds }),
  action: (id: string, action: ViewAction) => call<"phase_nine_browser_view_action", BrowserViewState>("phase_nine_browser_view_action", { id, action }),
  setDesignMode: (id: string, enabled: boolean) =>
    call<"phase_nine_set_browser_design_mode", BrowserViewState>("phase_nine_set_browser_design_mode", { id, enabled }),
  clearSelection: (id: string) => call<"phase_nine_clear_browser_design_selection", BrowserViewState>("phase_nine_clear_browser_design_selection", { id }),
};

/** Where a picked element can go: a run of the workspace, or one of its threads. */
export const designContextApi = {
  replyToRun: (runId: string, message: string, screenshotDataUrl: string) =>
    call("phase_seven_reply_agent_run", { runId, message, browserContext: { screenshotDataUrl } }),
  sendToThread: (threadId: string, message: string) => call("phase_eleven_send_workspace_thread_message", { threadId, message }),
};
