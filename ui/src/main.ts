import { mount } from "svelte";
import App from "./shell/App.svelte";
import { registerAgentActions } from "./agents/palette_actions";
import { registerPhoneActions } from "./companion/palette_actions";
import { registerEditorActions } from "./editor/palette_actions";
import "./base/base.css";
import { registerGitHubActions } from "./github/palette_actions";
import { registerPersonalAgentActions } from "./personal_agents/palette_actions";
import { registerConnectorActions } from "./plugins/palette_actions";
import { registerProjectActions } from "./projects/palette_actions";
import { registerTeamActions } from "./teams/palette_actions";
import { registerHistoryActions } from "./timeline/palette_actions";
import { registerWorkspaceAreaActions } from "./workspaces/palette_actions";
import { registerAgentViews } from "./agents/views";
import { registerBrowserViews } from "./browser/views";
import { registerPhoneViews } from "./companion/views";
import { registerEditorViews } from "./editor/views";
import { registerGitHubViews } from "./github/views";
import { registerPersonalAgentViews } from "./personal_agents/views";
import { registerConnectorViews } from "./plugins/views";
import { registerProjectViews } from "./projects/views";
import { registerRunViews } from "./runs/views";
import { registerSettingsViews } from "./settings/views";
import { registerTeamRunViews } from "./team_runs/views";
import { registerTeamViews } from "./teams/views";
import { registerTerminalViews } from "./terminals/views";
import { registerThreadViews } from "./threads/views";
import { registerHistoryViews } from "./timeline/views";
import { registerVoiceViews } from "./voice/views";
import { registerWorkspaceViews } from "./workspaces/views";

// Every domain's palette actions, once, for the whole life of the window: an
// action of a page that is not shown opens that page and then acts.
for (const register of [
  registerProjectActions,
  registerWorkspaceAreaActions,
  registerEditorActions,
  registerHistoryActions,
  registerTeamActions,
  registerPersonalAgentActions,
  registerAgentActions,
  registerConnectorActions,
  registerGitHubActions,
  registerPhoneActions,
])
  register();

// Every domain's views: pages, tab kinds, status entries and the parts the
// window keeps mounted. Each is fetched when it is first shown.
for (const register of [
  registerWorkspaceViews,
  registerProjectViews,
  registerTerminalViews,
  registerEditorViews,
  registerBrowserViews,
  registerRunViews,
  registerThreadViews,
  registerTeamRunViews,
  registerAgentViews,
  registerHistoryViews,
  registerTeamViews,
  registerPersonalAgentViews,
  registerConnectorViews,
  registerGitHubViews,
  registerPhoneViews,
  registerSettingsViews,
  registerVoiceViews,
])
  register();

mount(App, { target: document.getElementById("app")! });
