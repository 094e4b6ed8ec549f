import { afterAll, beforeAll, expect, test } from "vitest";
import { startApp, startBrowser, type App, type BrowserSession } from "./harness";

let app: App;
let session: BrowserSession;

beforeAll(async () => {
  app = await startApp();
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

test("the window loads and connects", async () => {
  const { browser } = session;
  await browser.url(app.url);
  const status = await browser.$("footer [role=status]");
  await status.waitForDisplayed();
  await browser.waitUntil(async () => (await status.getText()).includes("Connected"));
  expect(await browser.$("aside h2").getText()).toMatch(/projects/i);
});
