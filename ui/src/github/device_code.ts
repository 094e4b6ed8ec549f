// The one-time code of a device sign-in, as the GitHub status names it.

/** The one-time code the status names while a device sign-in waits for it. */
export function deviceCode(detail: string): string | null {
  return /\b([A-Z0-9]{4}-[A-Z0-9]{4})\b/.exec(detail)?.[1] ?? null;
}
