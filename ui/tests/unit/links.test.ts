import { describe, expect, test } from "vitest";
import { linkClick, webAddress } from "../../src/base/links";
import { markdownRenderer } from "../../src/runs/markdown";
import { loadMarkdown } from "../../src/threads/markdown";

const WINDOW = "quillmarrow://localhost/index.html";
const BROWSER = "http://127.0.0.1:4100/index.html";

describe("the link rule", () => {
  test.each([
    ["https://github.com/acme/app/issues/1", "https://github.com/acme/app/issues/1"],
    ["http://EXAMPLE.com/a", "http://example.com/a"],
    ["javascript:alert(1)", null],
    [" JavaScript:alert(1)", null],
    ["java\nscript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["file:///etc/passwd", null],
    ["https://user:secret@example.com/", null],
    ["/relative/path", null],
    ["", null],
    [null, null],
  ])("%j as a link: %j", (text, address) => {
    expect(webAddress(text)).toBe(address);
  });

  test.each([
    // The page's own links stay in the page, in the window and in a browser.
    [WINDOW, "#section", "page"],
    [WINDOW, "quillmarrow://localhost/other.html", "page"],
    [BROWSER, "/index.html?x", "page"],
    // Web addresses go to the opener; another port is another place.
    [WINDOW, "https://example.com/x", { open: "https://example.com/x" }],
    [BROWSER, "http://127.0.0.1:4200/", { open: "http://127.0.0.1:4200/" }],
    // Everything else goes nowhere: not even the window's own scheme reads javascript: as its own.
    [WINDOW, "javascript:alert(1)", "refuse"],
    [BROWSER, "data:text/html,hi", "refuse"],
    [WINDOW, "mailto:a@example.com", "refuse"],
    [WINDOW, "http://[bad", "refuse"],
  ])("on %s a click on %s: %j", (page, href, verdict) => {
    expect(linkClick(href, page)).toEqual(verdict);
  });
});

describe("markdown links", () => {
  const message = [
    "[site](https://example.com/a) [script](javascript:alert(1)) [page](data:text/html,hi)",
    "[file](../secrets.txt) https://bare.example/x",
    "Edited main.rs and notes.md; mail me at dev@example.com",
  ].join("\n\n");

  test("only web addresses become links, in runs and in threads alike", async () => {
    const runs = (await markdownRenderer()).render(message);
    const threads = (await loadMarkdown())(message);
    for (const html of [runs, threads]) {
      const targets = [...html.matchAll(/<a href="([^"]*)"/g)].map((match) => match[1]);
      expect(targets.filter((target) => !target!.startsWith("https://bare"))).toEqual(["https://example.com/a"]);
      expect(html).toContain('target="_blank" rel="noopener noreferrer"');
      expect(html).toContain("[script](javascript:alert(1))");
      expect(html).not.toMatch(/href="(javascript|data|\.\.)/);
    }
    // One rule in both: a bare address with its scheme is a link, a bare
    // name that only reads like a host is not.
    expect(runs).toBe(threads);
    expect(runs).toContain('<a href="https://bare.example/x"');
    expect(runs).toContain("Edited main.rs and notes.md; mail me at dev@example.com");
  });
});
