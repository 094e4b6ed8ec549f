import { expect, test } from "vitest";
import { waves } from "../../src/team_runs/waves";

const item = (id: string, ...dependsOn: string[]) => ({ id, dependsOn });
const ids = (result: { id: string }[][]) => result.map((wave) => wave.map((entry) => entry.id));

test.each([
  ["independent items share the first wave", [item("a"), item("b")], [["a", "b"]]],
  ["an item waits for the last of its dependencies", [item("c", "a", "b"), item("b", "a"), item("a")], [["a"], ["b"], ["c"]]],
  ["a diamond", [item("a"), item("b", "a"), item("c", "a"), item("d", "b", "c")], [["a"], ["b", "c"], ["d"]]],
  [
    "unknown and circular dependencies keep their items, in a last wave",
    [item("a"), item("x", "missing"), item("p", "q"), item("q", "p")],
    [["a"], ["x", "p", "q"]],
  ],
  ["no items, no waves", [], []],
])("%s", (_name, items, expected) => {
  expect(ids(waves(items))).toEqual(expected);
});
