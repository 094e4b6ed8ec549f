// Whole numbers typed into a settings form: blank means none.

export type WholeNumber = { value: number | null } | { problem: string };

/** Reads `text` as a whole number of at least `min`; blank reads as none. */
export function wholeNumber(text: string, what: string, min: number): WholeNumber {
  const trimmed = text.trim();
  if (trimmed === "") return { value: null };
  if (!/^-?\d+$/.test(trimmed)) return { problem: `${what} must be a whole number.` };
  const value = Number(trimmed);
  // Larger values would not come back as the digits typed.
  if (!Number.isSafeInteger(value)) return { problem: `${what} is too large.` };
  if (value < min) return { problem: `${what} must be ${min} or more.` };
  return { value };
}

/** The text a form shows for a stored optional number. */
export const numberText = (value: unknown): string => (typeof value === "number" ? String(value) : "");
