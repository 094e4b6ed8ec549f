// A run's output chunk as the views show it, apart from the raw output's
// layout: the runs store needs only this, and the layout stays with the view.

import type { RunOutputChunk } from "./api";

/** A chunk as the view shows it: a stream other than standard output is named before its text. */
export const shownText = (chunk: RunOutputChunk) => (chunk.stream === "stdout" ? chunk.text : `[${chunk.stream}] ${chunk.text}`);
