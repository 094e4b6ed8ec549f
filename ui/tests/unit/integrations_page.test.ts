// The Integrations settings point to the page where a setting is made, by the name the window gives it.
import { render } from "./server_render";
import { expect, test } from "vitest";
import IntegrationsSettings from "../../src/integrations/IntegrationsSettings.svelte";

test("with no local model provider, Integrations point to Models and budgets, not to a JSON key", () => {
  const body = render(IntegrationsSettings).body;
  expect(body).toContain("No local model provider is configured");
  expect(body).toMatch(/<button[^>]*>Models and budgets<\/button>/);
  expect(body).not.toContain("modelProviders");
});
