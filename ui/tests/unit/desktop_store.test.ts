import { beforeEach, expect, test, vi } from "vitest";
import { Desktop } from "../../src/desktop_shell/desktop.svelte";

// The desktop's opener, clipboard and file picker cannot run under Vitest:
// the test plays the shell's answers.
const shell = { answer: null as null | (() => Promise<unknown>) };
const desktop = new Desktop({ shell: { exportTheme: () => shell.answer!(), copyText: () => shell.answer!() } as never });
// The toasts are reached through the failure helper every command shares.
const shown = vi.hoisted(() => [] as string[]);
vi.mock("../../src/base/toasts.svelte", () => ({
  toasts: {
    info: (title: string) => shown.push(`info: ${title}`),
    failure: (title: string, error: Error) => (shown.push(`failure: ${title}: ${error.message}`), error.message),
  },
}));

beforeEach(() => {
  shown.length = 0;
});

test.each([
  ["a written theme is announced", () => Promise.resolve(true), true, ["info: The theme was exported"]],
  ["a cancelled pick says nothing", () => Promise.resolve(false), true, []],
  ["a refusal is a failure", () => Promise.reject(new Error("disk full")), false, ["failure: The theme could not be exported: disk full"]],
])("exporting the theme: %s", async (_name, answer, ok, toasts) => {
  shell.answer = answer;
  expect((await desktop.exportTheme("{}")).ok).toBe(ok);
  expect(shown).toEqual(toasts);
});

test("a copied path is announced; a refused copy is a failure and no announcement", async () => {
  shell.answer = () => Promise.resolve(null);
  expect((await desktop.copyPath("/data")).ok).toBe(true);
  shell.answer = () => Promise.reject(new Error("no clipboard"));
  expect(await desktop.copyPath("/data")).toEqual({ ok: false, error: "no clipboard" });
  expect(shown).toEqual(["info: The path was copied", "failure: The path could not be copied: no clipboard"]);
});
