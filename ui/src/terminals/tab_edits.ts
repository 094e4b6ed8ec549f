// Pure edits of one Terminal tab: its terminals, its name, its layout and the
// sizes of its grid. Each returns a new tab (or the same one when nothing
// changes); the store puts it into the workspace's complete tab set and writes
// that back. The rules the back end keeps: at most 9 terminals a tab, distinct
// UUID ids, the active terminal one of them, and grid sizes whose numbers are
// finite and greater than 0.

import type { TerminalProfileOption, WorkspaceTab } from "../document/api";
import { newId } from "../document/layout";
import { layoutOf, tracksOf } from "../document/terminal_grid";
import type { PermissionMode, TerminalGridSizesInput, TerminalLayout, TerminalProfileInput } from "../transport/wire.generated";
import { isShellKind } from "./text";
import type { CustomProfile } from "./user_terminal_settings";

export { gridShape, layoutOf, TERMINAL_LAYOUTS, tracksOf, type TerminalLayout } from "../document/terminal_grid";

export const MAX_TAB_TERMINALS = 9;

/** The smallest share of its row or column a dragged divider leaves a terminal. */
export const MIN_TRACK_SHARE = 0.1;

/** A Terminal tab: the tab kind these edits change. */
export type TerminalWorkspaceTab = Extract<WorkspaceTab, { type: "terminal" }>;

/** What a user can change of one terminal besides its name; a profile of the user's own carries its command line. */
export interface TerminalSettingsChange {
  profile: Pick<TerminalProfileOption, "id" | "kind"> & { custom?: CustomProfile };
  model?: string | null;
  effort?: string | null;
  permissionMode?: PermissionMode | null;
}

/** A terminal as a Terminal tab stores it. */
export type TerminalProfileEntry = TerminalProfileInput;

/** The tab's terminals; none for a tab of another kind. */
export function terminalsOfTab(tab: WorkspaceTab): TerminalProfileEntry[] {
  return tab.type === "terminal" ? tab.terminals : [];
}

function withoutSizes(tab: TerminalWorkspaceTab): TerminalWorkspaceTab {
  const { sizes: _, ...rest } = tab;
  return rest;
}

function withTerminals(tab: TerminalWorkspaceTab, terminals: TerminalProfileEntry[], activeTerminalId: string): TerminalWorkspaceTab {
  // A different number of terminals draws another grid: the stored sizes no longer fit it.
  const resized = terminals.length === terminalsOfTab(tab).length ? tab : withoutSizes(tab);
  return { ...resized, terminals, activeTerminalId };
}

/**
 * "Bash 2": the profile's name and the first number that no terminal of
 * `tabs` uses with it. Names are unique across the workspace's tabs, so two
 * tabs never read the same.
 */
export function freshTerminalName(tabs: readonly WorkspaceTab[], profileName: string): string {
  const taken = new Set(tabs.flatMap((tab) => terminalsOfTab(tab).map((entry) => entry.name)));
  let number = 1;
  while (taken.has(`${profileName} ${number}`)) number += 1;
  return `${profileName} ${number}`;
}

/**
 * Adds a terminal of `profile` and makes it the active one; null when the
 * tab is full. `workspaceTabs` are the workspace's tabs, whose names the new one avoids.
 */
export function addTerminal(
  tab: WorkspaceTab,
  profile: Pick<TerminalProfileOption, "id" | "kind" | "name">,
  id = newId(),
  workspaceTabs: readonly WorkspaceTab[] = [],
): WorkspaceTab | null {
  if (tab.type !== "terminal") return null;
  const entries = terminalsOfTab(tab);
  if (entries.length >= MAX_TAB_TERMINALS) return null;
  const entry: TerminalProfileEntry = {
    id,
    kind: profile.kind,
    name: freshTerminalName([tab, ...workspaceTabs], profile.name),
    nameSource: "automatic",
    profileId: profile.id,
  };
  if (!isShellKind(profile.kind)) entry.permissionMode = "standard";
  return withTerminals(tab, [...entries, entry], id);
}

/** Removes a terminal; the one after it (else before it) becomes active when it was. */
export function removeTerminal(tab: WorkspaceTab, terminalId: string): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  const entries = terminalsOfTab(tab);
  const index = entries.findIndex((entry) => entry.id === terminalId);
  if (index < 0) return tab;
  const remaining = entries.filter((entry) => entry.id !== terminalId);
  const active =
    tab.activeTerminalId === terminalId || !remaining.some((entry) => entry.id === tab.activeTerminalId)
      ? (remaining[Math.min(index, remaining.length - 1)]?.id ?? tab.activeTerminalId)
      : tab.activeTerminalId;
  return withTerminals(tab, remaining, active);
}

/** Gives a terminal a name of the user's; a blank name changes nothing. */
export function renameTerminal(tab: WorkspaceTab, terminalId: string, name: string): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  const trimmed = name.trim();
  const entries = terminalsOfTab(tab);
  const entry = entries.find((candidate) => candidate.id === terminalId);
  if (!trimmed || !entry || (entry.name === trimmed && entry.nameSource === "manual")) return tab;
  return {
    ...tab,
    terminals: entries.map((candidate) => (candidate.id === terminalId ? { ...candidate, name: trimmed, nameSource: "manual" } : candidate)),
  };
}

function optionalText(value: string | null | undefined): string | undefined {
  const trimmed = value?.trim();
  return trimmed ? trimmed : undefined;
}

/**
 * Starts a terminal from another profile, model, effort or permission mode.
 * A shell takes none of the three agent settings. The back end restarts a
 * running terminal whose settings changed.
 */
export function reconfigureTerminal(tab: WorkspaceTab, terminalId: string, change: TerminalSettingsChange): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  const entries = terminalsOfTab(tab);
  const entry = entries.find((candidate) => candidate.id === terminalId);
  if (!entry) return tab;
  const { model: _m, effort: _e, permissionMode: _p, profileId: _i, ...kept } = entry;
  const next: TerminalProfileEntry = { ...kept, kind: change.profile.kind, profileId: change.profile.id };
  if (!isShellKind(change.profile.kind)) {
    const model = optionalText(change.model);
    const effort = optionalText(change.effort);
    if (model) next.model = model;
    if (effort) next.effort = effort;
    next.permissionMode = change.permissionMode ?? "standard";
  }
  const same =
    entry.kind === next.kind &&
    entry.profileId === next.profileId &&
    (entry.model ?? undefined) === next.model &&
    (entry.effort ?? undefined) === next.effort &&
    (entry.permissionMode ?? undefined) === next.permissionMode;
  if (same) return tab;
  return { ...tab, terminals: entries.map((candidate) => (candidate.id === terminalId ? next : candidate)) };
}

/** Whether a Terminal tab still has a name it was made with ("Terminals", "Terminals 2"), not one the user gave it. */
export function isDefaultTabName(name: string): boolean {
  return /^Terminals( \d+)?$/.test(name);
}

/** Renames the tab; a blank name changes nothing. */
export function renameTab(tab: WorkspaceTab, name: string): WorkspaceTab {
  const trimmed = name.trim();
  return !trimmed || trimmed === tab.name ? tab : { ...tab, name: trimmed };
}

/** Draws the terminals another way; the old layout's sizes do not fit the new one. */
export function setLayout(tab: WorkspaceTab, layout: TerminalLayout): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  return layoutOf(tab) === layout && tab.layout === layout ? tab : { ...withoutSizes(tab), layout };
}

/** Makes a terminal the active one. */
export function chooseTerminal(tab: WorkspaceTab, terminalId: string): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  if (tab.activeTerminalId === terminalId || !terminalsOfTab(tab).some((entry) => entry.id === terminalId)) return tab;
  return { ...tab, activeTerminalId: terminalId };
}

/**
 * Moves the divider after track `index` of the columns or rows so that the
 * tracks before it end at `position` (a share of the whole, 0 to 1). The two
 * tracks beside the divider keep at least `MIN_TRACK_SHARE` each; the others
 * keep their size. The sizes are written as shares that sum to 1.
 */
export function moveDivider(tab: WorkspaceTab, axis: "columns" | "rows", index: number, position: number): WorkspaceTab {
  if (tab.type !== "terminal") return tab;
  const tracks = tracksOf(tab);
  const list = [...tracks[axis]];
  if (index < 0 || index + 1 >= list.length || !Number.isFinite(position)) return tab;
  const before = list.slice(0, index).reduce((sum, value) => sum + value, 0);
  const pair = list[index]! + list[index + 1]!;
  const first = Math.min(pair - MIN_TRACK_SHARE, Math.max(MIN_TRACK_SHARE, position - before));
  if (first <= 0 || pair - first <= 0) return tab;
  list[index] = first;
  list[index + 1] = pair - first;
  const rounded = (values: number[]) => values.map((value) => Math.round(value * 10_000) / 10_000);
  const sizes: TerminalGridSizesInput = { ...tracks, [axis]: rounded(list) };
  sizes.columns = rounded(sizes.columns);
  sizes.rows = rounded(sizes.rows);
  return { ...tab, sizes };
}

/** Where the divider after track `index` lies, as a share of the whole. */
export function dividerPosition(tracks: number[], index: number): number {
  return tracks.slice(0, index + 1).reduce((sum, value) => sum + value, 0);
}
