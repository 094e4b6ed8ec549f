import { expect, test } from "vitest";
import { requestFolder, runsInto } from "../../src/routines/folder";
import type { ThreadFolder } from "../../src/threads/api";

const folders = [{ id: "f1", name: "Chores" }] as ThreadFolder[];

test.each([
  ["a thread routine with a folder of its workspace", "thread", "f1", folders, "f1"],
  ["a thread routine whose folders are not read yet", "thread", "f9", undefined, "f9"],
  ["a thread routine after its workspace changed", "thread", "f9", folders, null],
  ["a thread routine without a folder", "thread", "", folders, null],
  // The back end refuses a folder on any other routine.
  ["a terminal routine that had a folder", "terminal", "f1", folders, null],
] as const)("%s sends %s", (_name, mode, folder, known, expected) => {
  expect(requestFolder(mode, folder, known)).toBe(expected);
});

test.each([
  ["terminal", null, folders, "terminal task"],
  ["thread", null, folders, "thread"],
  ["thread", "f1", folders, "thread in the folder Chores"],
  ["thread", "f1", undefined, "thread in a folder"],
  ["thread", "gone", folders, "thread in a removed folder"],
] as const)("%s routine with folder %s is shown as %s", (mode, folder, known, text) => {
  expect(runsInto(mode, folder, known)).toBe(text);
});
