import { deflateSync } from "node:zlib";
import { describe, expect, test } from "vitest";
import type { TerminalOutputRead } from "../../src/terminals/api";
import { inflatedRead, inflatedText } from "../../src/terminals/deflated";

function read(part: Partial<TerminalOutputRead>): TerminalOutputRead {
  return { cols: 80, data: "", exitCode: null, name: "bash", offset: 0, pid: 1, reset: false, rows: 24, status: "running", ...part };
}

/** Deflated as the back end sends it: the zlib format, in base64. */
const deflated = (text: string) => deflateSync(Buffer.from(text, "utf8")).toString("base64");

describe("deflated terminal output", () => {
  test("inflates to the same text, several-byte characters and escape sequences included", async () => {
    const flood = Array.from({ length: 40_000 }, (_, line) => `\x1b[1m${line} café € 😀\x1b[0m\r\n`).join("");
    for (const text of ["", "plain", '\x1b]0;title\x07\x1b[2J\u0000"\\\t', "café € 😀", flood]) {
      expect(await inflatedText(deflated(text))).toBe(text);
    }
  });

  test("a deflated read keeps everything but its output, which becomes text", async () => {
    expect(await inflatedRead(read({ data: deflated("é"), offset: 12, reset: true }))).toEqual(read({ data: "é", offset: 12, reset: true }));
  });

  test("output that is not deflated is a failed read, not text", async () => {
    await expect(inflatedText(Buffer.from("not deflated").toString("base64"))).rejects.toThrow();
    await expect(inflatedText("%%%")).rejects.toThrow();
  });
});
