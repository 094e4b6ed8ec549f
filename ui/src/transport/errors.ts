// A command's failure, carrying its error value as the command gave it: a
// string, or an object with `code` and `message` (the command and desktop
// shell forms), or another object of a family that writes itself.

export class CommandFailure extends Error {
  readonly command: string;
  readonly value: unknown;
  readonly status: number | undefined;

  constructor(command: string, value: unknown, status?: number) {
    super(errorText(value));
    this.name = "CommandFailure";
    this.command = command;
    this.value = value;
    this.status = status;
  }

  /** The error code of an object error value, when it has one. */
  get code(): string | undefined {
    const value = this.value as { code?: unknown } | null;
    return value && typeof value === "object" && typeof value.code === "string" ? value.code : undefined;
  }
}

/** The text a person reads for an error value: its own words, never a guess. */
export function errorText(value: unknown): string {
  if (value instanceof CommandFailure) return value.message;
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === "object") {
    const record = value as Record<string, unknown>;
    for (const key of ["message", "error", "reason"]) {
      if (typeof record[key] === "string" && record[key]) return record[key] as string;
    }
    return JSON.stringify(value);
  }
  return String(value);
}
