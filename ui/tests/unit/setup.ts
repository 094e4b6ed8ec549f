// There is no window under Vitest, so the page's transport cannot load. A
// store under test is given the collaborators it talks to; anything left to
// the window's own reaches this bridge, which hears no events and refuses
// every command.

import { vi } from "vitest";

vi.mock("../../src/transport/bridge", () => ({
  windowLabel: () => "main",
  hasToken: () => false,
  inNativeWindow: () => false,
  invoke: (command: string) => Promise.reject(new Error(`${command}: no back end in unit tests`)),
  listenToEvents: () => () => {},
  onEvent: () => () => {},
}));
