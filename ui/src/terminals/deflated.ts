// A terminal's output read deflated: the back end sends it in the zlib
// format, in base64, which moves a flood of output into the page in a
// fraction of the bytes; here it becomes the text again. A page without
// DecompressionStream reads the text as it is.

import type { TerminalOutputRead } from "./api";

/** Whether this page can inflate deflated output. */
export function canInflate(): boolean {
  return typeof DecompressionStream === "function";
}

/** The text of deflated output: base64 of the zlib-format bytes of UTF-8 text. */
export async function inflatedText(data: string): Promise<string> {
  if (!data) return "";
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let index = 0; index < binary.length; index++) bytes[index] = binary.charCodeAt(index);
  // Written into the stream directly: a Blob's stream is read through the
  // browser's network process, a round trip of its own on each read.
  const inflating = new DecompressionStream("deflate");
  const writer = inflating.writable.getWriter();
  // A failure of the bytes rejects the text read below as well.
  writer.write(bytes).catch(() => {});
  writer.close().catch(() => {});
  return await new Response(inflating.readable).text();
}

/** A read whose output came deflated, with its output as text. */
export async function inflatedRead(read: TerminalOutputRead): Promise<TerminalOutputRead> {
  return { ...read, data: await inflatedText(read.data) };
}
