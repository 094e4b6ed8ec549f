// Runs a command on the user's behalf: a failure is shown as a toast with the
// command's own words and handed back as a value, so no caller forgets either.

import { errorText } from "../transport/errors";
import { toasts, type Toasts } from "./toasts.svelte";

export type Attempt<T> = { ok: true; value: T } | { ok: false; error: string };

/** Awaits `command`; on a failure shows `what` with the error's text (in the window's toasts unless given others). */
export async function attempt<T>(what: string, command: () => Promise<T>, shown: Pick<Toasts, "failure"> = toasts): Promise<Attempt<T>> {
  try {
    return { ok: true, value: await command() };
  } catch (error) {
    return { ok: false, error: shown.failure(what, error) };
  }
}

/** As `attempt`, answering the command's value, or `otherwise` once the failure is shown. */
export async function attemptOr<T, F>(what: string, command: () => Promise<T>, otherwise: F, shown: Pick<Toasts, "failure"> = toasts): Promise<T | F> {
  const done = await attempt(what, command, shown);
  return done.ok ? done.value : otherwise;
}

/** Awaits `command` and shows nothing: the caller shows the error's text where it belongs (beside a form, in a pane). */
export async function settle<T>(command: () => Promise<T>): Promise<Attempt<T>> {
  try {
    return { ok: true, value: await command() };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}
