// Puts text that is still being read on the clipboard. The page's clipboard
// takes it as a promise, handed over within the click that asked for it, so
// that the wait for the text does not cost the user's permission; where the
// page has no such clipboard, the text is written once it is there, and the
// desktop's own clipboard (which takes only short texts) comes last.

import { desktop } from "./desktop.svelte";

/** Call within the user's click; true once the text is on the clipboard. `null` text copies nothing. */
export async function copyWhenRead(what: string, text: Promise<string | null>): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (clipboard?.write && typeof ClipboardItem !== "undefined") {
    const blob = text.then((read) => {
      if (read === null) throw new Error("nothing was read");
      return new Blob([read], { type: "text/plain" });
    });
    try {
      await clipboard.write([new ClipboardItem({ "text/plain": blob })]);
      return true;
    } catch {
      // Refused, or nothing was read: tried again below.
    }
  }
  const read = await text;
  if (read === null) return false;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(read);
      return true;
    } catch {
      // The page may not write the clipboard here: the desktop does.
    }
  }
  return (await desktop.copyText(what, read)).ok;
}
