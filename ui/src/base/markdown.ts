// Agents' and threads' messages are markdown, rendered by markdown-it with
// raw HTML off: the text is the agent's, never trusted markup. The library
// loads on first use, not with the window.

import { webAddress } from "./links";
import { outsidePlain } from "./visible_text";

export type MarkdownRenderer = InstanceType<typeof import("markdown-it").default>;

/**
 * A renderer whose links are web addresses only: any other target
 * (javascript:, data:, a path of the page) stays text. A bare address with
 * its scheme (https://…) is a link too; a bare name such as `main.rs` or
 * `notes.md` is not, though it reads like a host: agents write file names all
 * the time. Links carry target=_blank; the page's link router sends their
 * clicks to the opener.
 */
export async function loadMarkdownRenderer(): Promise<MarkdownRenderer> {
  const { default: MarkdownIt } = await import("markdown-it");
  const markdown = new MarkdownIt({ html: false, linkify: true, breaks: false });
  markdown.linkify.set({ fuzzyLink: false, fuzzyEmail: false, fuzzyIP: false });
  const libraryRule = markdown.validateLink;
  markdown.validateLink = (url) => webAddress(url) !== null && libraryRule(url);
  const defaultLink = markdown.renderer.rules.link_open ?? ((tokens, index, options, _env, self) => self.renderToken(tokens, index, options));
  markdown.renderer.rules.link_open = (tokens, index, options, env, self) => {
    tokens[index]!.attrSet("target", "_blank");
    tokens[index]!.attrSet("rel", "noopener noreferrer");
    return defaultLink(tokens, index, options, env, self);
  };
  // The agent's text is outside text: a right-to-left override in it would
  // reorder the rest of its paragraph (and a file name in it would read as
  // another), so each one shows as its mark, in text and attributes alike.
  const render = markdown.render.bind(markdown);
  markdown.render = (text, env) => outsidePlain(render(text, env));
  return markdown;
}
