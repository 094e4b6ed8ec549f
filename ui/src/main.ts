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

mount(App, { target: document.getElementById("app")! });
