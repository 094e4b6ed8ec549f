// The bounds of a skill, checked in the form before it is sent. The back end
// refuses every breach with one sentence that names neither the field nor
// the lower bound of the body, so the form says which field breaks which.

import type { SaveSkillRequest } from "./api";

/** The back end's one sentence for a refused skill. */
export const INVALID_SKILL = "The skill is invalid. Use a lowercase kebab-case slug and keep the SKILL.md body under 12,000 characters.";

export const BODY_MIN = 20;
export const BODY_MAX = 12_000;

const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

// Lengths are UTF-8 bytes: the maximum of the text as typed, the minimum of
// the text without surrounding white space.
function lengthProblem(label: string, text: string, min: number, max: number): string | null {
  if (text.includes("\u0000")) return `${label} holds a NUL character.`;
  if (bytes(text) > max) return `${label} is ${bytes(text).toLocaleString("en")} bytes long; at most ${max.toLocaleString("en")} are kept.`;
  const trimmed = bytes(text.trim());
  if (trimmed < min) return min === 1 ? `${label} is empty.` : `${label} is ${trimmed} characters long; it needs at least ${min}.`;
  return null;
}

/** The fields of a skill that break a bound, each named; empty when it may be sent. */
export function skillProblems(skill: SaveSkillRequest): string[] {
  const problems = [
    lengthProblem("The name", skill.name, 1, 100),
    lengthProblem("The slug", skill.slug, 1, 80),
    skill.slug && !/^[a-z0-9-]+$/.test(skill.slug) ? "The slug may hold only lower-case letters, digits and hyphens." : null,
    lengthProblem("The instructions (SKILL.md body)", skill.skillMarkdown, BODY_MIN, BODY_MAX),
    bytes(skill.description) > 500 ? "The description is longer than 500 bytes." : null,
  ];
  return problems.filter((problem): problem is string => problem !== null);
}
