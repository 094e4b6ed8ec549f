import { describe, expect, test } from "vitest";
import { filterActions, type PaletteAction } from "../../src/frame/palette.svelte";
import { readChoice, readScale, resolveTheme, themeDocument } from "../../src/frame/theme";
import { moveInList } from "../../src/projects/order";
import { CommandFailure, errorText } from "../../src/transport/errors";

const action = (title: string, group = "G"): PaletteAction => ({ id: title, title, group, run: () => {} });

describe("palette", () => {
  test("every word must match; titles that start with the query come first", () => {
    const actions = [action("Close the tab", "Tabs"), action("Split the pane to the right", "Panes"), action("Open Settings", "Window")];
    expect(filterActions(actions, "").map((a) => a.title)).toHaveLength(3);
    expect(filterActions(actions, "pane split").map((a) => a.title)).toEqual(["Split the pane to the right"]);
    expect(filterActions(actions, "tabs").map((a) => a.title)).toEqual(["Close the tab"]);
    expect(filterActions(actions, "nothing")).toEqual([]);
  });
});

describe("theme", () => {
  test("the stored choice, the system appearance and the scale", () => {
    expect(readChoice(null)).toBe("system");
    expect(readChoice("dark")).toBe("dark");
    expect(readChoice("purple")).toBe("system");
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
    expect(readScale("1.25")).toBe(1.25);
    expect(readScale("7")).toBe(1);
  });

  test("the exported theme has the form the export command checks", () => {
    const document = JSON.parse(themeDocument("dark"));
    expect(document).toMatchObject({ format: "quillmarrow-theme", version: 1 });
    expect(typeof document.theme).toBe("object");
    expect(document.name.trim().length).toBeGreaterThan(0);
    expect(document.name.length).toBeLessThanOrEqual(60);
  });
});

describe("order", () => {
  test.each([
    [["a", "b", "c"], "a", 2, ["b", "c", "a"]],
    [["a", "b", "c"], "c", 0, ["c", "a", "b"]],
    [["a", "b", "c"], "b", -1, ["b", "a", "c"]],
    [["a", "b", "c"], "b", 9, ["a", "c", "b"]],
    [["a", "b", "c"], "b", 1, null],
    [["a", "b", "c"], "x", 0, null],
  ])("%j moving %s to %i", (ids, id, to, expected) => {
    expect(moveInList(ids as string[], id as string, to as number)).toEqual(expected);
  });
});

describe("error text", () => {
  test("the command's own words, whatever the form", () => {
    expect(errorText("plain refusal")).toBe("plain refusal");
    expect(errorText({ code: "INVALID", message: "The project request is invalid." })).toBe("The project request is invalid.");
    expect(errorText({ unexpected: 1 })).toBe('{"unexpected":1}');
    const failure = new CommandFailure("phase_five_snapshot", { code: "X", message: "Nope." }, 400);
    expect(failure.message).toBe("Nope.");
    expect(failure.code).toBe("X");
    expect(errorText(failure)).toBe("Nope.");
  });
});
