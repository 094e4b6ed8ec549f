// A voice request that failed, told in words a user understands. While the
// voice components are not installed, that is the whole story: the system's
// own text is then a bare errno text ("No such file or directory", the
// runtime's Python not being there) that tells a user nothing more. Otherwise
// the system's text follows as the cause.

import type { VoiceStatus } from "./api";

export interface VoiceProblem {
  /** What failed and the likely reason, as one sentence. */
  sentence: string;
  /** The failure's own text, ending a sentence; null when it adds nothing. */
  cause: string | null;
}

/** An error text ends a sentence here. */
export const asSentence = (text: string) => (/[.!?]$/.test(text) ? text : `${text}.`);

/** `what` failed with `reason`; the runtime's status (null while unknown) says why first. */
export function voiceProblem(what: string, reason: string, status: VoiceStatus | null): VoiceProblem {
  if (status && !status.ready) return { sentence: `${what}: the voice components are not installed yet.`, cause: null };
  return { sentence: `${what}: the speech worker failed.`, cause: asSentence(reason.trim() || "No reason was given") };
}
