import { expect, test } from "vitest";
import type { VoiceStatus } from "../../src/voice/api";
import { voiceProblem } from "../../src/voice/problems";

const status = (ready: boolean) => ({ ready, installing: false, gpuInstalled: false, gpuVerified: false }) as VoiceStatus;

test.each([
  [
    "no runtime: the missing install alone, without the errno text",
    "No such file or directory",
    status(false),
    "No microphone can be listed: the voice components are not installed yet.",
    null,
  ],
  [
    "an installed runtime that failed",
    "Voice process ended or returned invalid data.",
    status(true),
    "No microphone can be listed: the speech worker failed.",
    "Voice process ended or returned invalid data.",
  ],
  ["the status not known yet", "Permission denied", null, "No microphone can be listed: the speech worker failed.", "Permission denied."],
  ["no words from the system", "  ", status(true), "No microphone can be listed: the speech worker failed.", "No reason was given."],
])("%s", (_name, reason, known, sentence, cause) => {
  expect(voiceProblem("No microphone can be listed", reason, known)).toEqual({ sentence, cause });
});
