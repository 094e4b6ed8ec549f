// Agent messages are markdown. markdown-it is loaded on first use (it is not
// part of the window's first load) and never passes HTML through: the
// agent's text cannot add markup or scripts to the page.


type Renderer = InstanceType<typeof import("markdown-it").default>;

let renderer: Promise<Renderer> | null = null;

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
    return markdown;
  });
  return renderer;
}
