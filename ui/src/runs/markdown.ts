// Agent messages are markdown. markdown-it is loaded on first use (it is not
// part of the window's first load) and never passes HTML through: the
// agent's text cannot add markup or scripts to the page.

type Renderer = InstanceType<typeof import("markdown-it").default>;

let renderer: Promise<Renderer> | null = null;
let loaded: Renderer | null = null;

export function markdownRenderer(): Promise<Renderer> {
  renderer ??= import("markdown-it").then(({ default: Markdown }) => {
    const markdown = new Markdown({ html: false, linkify: false, breaks: false });
    // Links open outside the window; they never replace the application.
    const defaultLink =
      markdown.renderer.rules.link_open ?? ((tokens, index, options, _env, self) => self.renderToken(tokens, index, options));
    markdown.renderer.rules.link_open = (tokens, index, options, env, self) => {
      tokens[index]!.attrSet("target", "_blank");
      tokens[index]!.attrSet("rel", "noopener noreferrer");
      return defaultLink(tokens, index, options, env, self);
    };
    loaded = markdown;
    return markdown;
  });
  return renderer;
}

// One line with no character that markdown reads as markup, and nothing at
// its start that opens a block: markdown-it would write it as one paragraph,
// so the view writes that paragraph itself.
const PLAIN = /^(?![\d+\-=>])[^\\`*_[\]<>&#!|~\s](?:[^\\`*_[\]<>&#!|~\r\n\t]*[^\\`*_[\]<>&#!|~\s])?$/;

export function isPlainLine(text: string): boolean {
  return PLAIN.test(text);
}

/**
 * The message as HTML once the library is in, or null before: a running
 * agent's stream brings dozens of new messages with each read, so they are
 * written at once rather than each waiting for its own turn.
 */
export function renderMarkdown(text: string): string | null {
  return loaded ? loaded.render(text) : null;
}
