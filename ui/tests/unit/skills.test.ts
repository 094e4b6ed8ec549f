import { expect, test } from "vitest";
import { skillProblems } from "../../src/skills/bounds";

const skill = (changes: Partial<Parameters<typeof skillProblems>[0]> = {}) => ({
  slug: "review-checklist",
  name: "Review checklist",
  description: "",
  skillMarkdown: "Check every changed file twice.",
  ...changes,
});

test("a skill inside its bounds may be sent, at the bounds too", () => {
  expect(skillProblems(skill())).toEqual([]);
  expect(skillProblems(skill({ skillMarkdown: "x".repeat(20) }))).toEqual([]);
  expect(skillProblems(skill({ skillMarkdown: "x".repeat(12_000), description: "d".repeat(500), slug: "-a--b-" }))).toEqual([]);
});

test.each([
  ["a body under 20 characters", { skillMarkdown: "Too short" }, "The instructions (SKILL.md body) is 9 characters long; it needs at least 20."],
  [
    "19 characters padded with spaces",
    { skillMarkdown: `  ${"x".repeat(19)}   ` },
    "The instructions (SKILL.md body) is 19 characters long; it needs at least 20.",
  ],
  [
    "a body over 12,000 bytes in two-byte characters",
    { skillMarkdown: "é".repeat(6001) },
    "The instructions (SKILL.md body) is 12,002 bytes long; at most 12,000 are kept.",
  ],
  ["an upper-case slug", { slug: "Review" }, "The slug may hold only lower-case letters, digits and hyphens."],
  ["a slug of 81 bytes", { slug: "a".repeat(81) }, "The slug is 81 bytes long; at most 80 are kept."],
  ["a blank name", { name: "   " }, "The name is empty."],
  ["a description of 501 bytes", { description: "d".repeat(501) }, "The description is longer than 500 bytes."],
])("%s is named before sending", (_name, changes, problem) => {
  expect(skillProblems(skill(changes))).toEqual([problem]);
});
