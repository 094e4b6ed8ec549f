import { expect, test } from "vitest";
import { Desktop } from "../../src/desktop_shell/desktop.svelte";

// The desktop's opener, clipboard and file picker cannot run under Vitest:
// the test plays the shell's answers, and notes the toasts shown.
function desktopAnswering(...answers: (() => Promise<unknown>)[]) {
  const shown: string[] = [];
  const answer = () => answers.shift()!();
  const desktop = new Desktop({
    shell: { exportTheme: answer, copyText: answer } as never,
    toasts: {
      info: (title: string) => void shown.push(`info: ${title}`),
      failure: (title: string, error: unknown) => (shown.push(`failure: ${title}: ${(error as Error).message}`), (error as Error).message),
    },
  });
  return { desktop, shown };
}

test.each([
  ["a written theme is announced", () => Promise.resolve(true), true, ["info: The theme was exported"]],
  ["a cancelled pick says nothing", () => Promise.resolve(false), true, []],
  ["a refusal is a failure", () => Promise.reject(new Error("disk full")), false, ["failure: The theme could not be exported: disk full"]],
])("exporting the theme: %s", async (_name, answer, ok, toasts) => {
  const { desktop, shown } = desktopAnswering(answer);
  expect((await desktop.exportTheme("{}")).ok).toBe(ok);
  expect(shown).toEqual(toasts);
});

test("a copied path is announced; a refused copy is a failure and no announcement", async () => {
  const { desktop, shown } = desktopAnswering(
    () => Promise.resolve(null),
    () => Promise.reject(new Error("no clipboard")),
  );
  expect((await desktop.copyPath("/data")).ok).toBe(true);
  expect(await desktop.copyPath("/data")).toEqual({ ok: false, error: "no clipboard" });
  expect(shown).toEqual(["info: The path was copied", "failure: The path could not be copied: no clipboard"]);
});
