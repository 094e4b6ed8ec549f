// A voice request that failed, told first in words a user understands; the
// system's own text (often a bare errno text such as "No such file or
// directory", when the runtime's Python is not there) follows as the cause.

import type { VoiceStatus } from "./api";

export interface VoiceProblem {
  /** What failed and the likely reason, as one sentence. */
  sentence: string;
  /** The failure's own text, ending a sentence. */
  cause: string;
}

/** An error text ends a sentence here. */
export const asSentence = (text: string) => (/[.!?]$/.test(text) ? text : `${text}.`);

/** `what` failed with `reason`; the runtime's status (null while unknown) says why first. */
export function voiceProblem(what: string, reason: string, status: VoiceStatus | null): VoiceProblem {
  const why = status && !status.ready ? "the voice components are not installed yet" : "the speech worker failed";
  return { sentence: `${what}: ${why}.`, cause: asSentence(reason.trim() || "No reason was given") };
}
