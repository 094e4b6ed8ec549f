// Voice without a microphone, then with the speech worker's sound card
// faked: the real worker script runs under the system's Python with the
// audio package replaced by tests/voice/fakes (no sound card, microphone or
// speech model exists here). The settings list the microphones or say why
// none can be listed, preview the start sound, and the dictation pill
// records with what was chosen and cancels.
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { openWindow, pageSettled, seriousAccessibilityViolations, startApp, startBrowser, type App, type BrowserSession } from "./harness";

let app: App;
let session: BrowserSession;

beforeAll(async () => {
  app = await startApp({ env: { PYTHONPATH: resolve(import.meta.dirname, "../../../tests/voice/fakes") } });
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

const voiceFolder = () => join(app.dataDir, "voice");
const chimeFile = () => join(voiceFolder(), "fake-chime.f32");
// The pill's words, read from the page: the pill is small and may cut them.
const pillSays = () => session.browser.execute(() => document.getElementById("dictation-state")?.textContent ?? "");

test("microphones, the start sound and cancelling a recording", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("button=Voice").click();

  // No speech runtime: no microphone can be listed, and the page says so.
  const none = await browser.$("p*=No microphone can be listed:");
  await none.waitForDisplayed({ timeout: 60_000 });
  // The reason a user can act on, alone: the system's errno text says nothing more.
  await browser.waitUntil(
    async () =>
      (await none.getText()) === "No microphone can be listed: the voice components are not installed yet. Dictation records from the system's default input.",
  );
  expect(await browser.$("select").getValue()).toBe("");
  await browser.$("button=Play this sound").click();
  const refused = await browser.$("#sound-heading ~ p[role=alert]");
  await refused.waitForDisplayed({ timeout: 30_000 });
  expect(await refused.getText()).toBe("The start sound could not play: the voice components are not installed yet.");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // The runtime's Python, and a model file so that recording is allowed.
  mkdirSync(join(voiceFolder(), "runtime", "bin"), { recursive: true });
  symlinkSync("/usr/bin/python3", join(voiceFolder(), "runtime", "bin", "python"));
  mkdirSync(join(voiceFolder(), "models", "whisper-base.en"), { recursive: true });
  writeFileSync(join(voiceFolder(), "models", "whisper-base.en", "model.bin"), "weights");

  await browser.$("button=List the microphones again").click();
  const microphone = await browser.$("label*=Record from").$("select");
  await browser.waitUntil(async () => (await microphone.$$("option").length) === 3, { timeout: 60_000 });
  expect(await browser.$("p*=No microphone can be listed:").isExisting()).toBe(false);
  await microphone.selectByVisibleText("USB Mic");
  await browser.$("label*=Sound").$("select").selectByVisibleText("Sound 6");
  await browser.$("button=Play this sound").click();
  await browser.$("p=Start sound 6 played.").waitForDisplayed({ timeout: 30_000 });
  const previewed = readFileSync(chimeFile());
  expect(previewed.length).toBeGreaterThan(0);
  rmSync(chimeFile());

  // The pill, opened from the main window, in this browser as its own page.
  // Leaving the page drops a call it has not had answered yet: the pill's
  // window must exist before the pill asks for it.
  // The runtime's status check (Python run with -c) waits while the gate
  // exists: the pill's own check, asked as it opens, is answered only after
  // the recording below was cancelled.
  const gate = join(app.dataDir, "status-gate");
  writeFileSync(gate, "");
  const python = join(voiceFolder(), "runtime", "bin", "python");
  rmSync(python);
  writeFileSync(python, `#!/bin/sh\nif [ "$1" = -c ]; then while [ -e '${gate}' ]; do sleep 0.1; done; fi\nexec /usr/bin/python3 "$@"\n`);
  chmodSync(python, 0o755);
  const openAnswered = () => browser.execute(() => performance.getEntriesByName("quillmarrow:reply:phase_voice_window").length > 0);
  await browser.execute(() => performance.clearMarks("quillmarrow:reply:phase_voice_window"));
  await browser.$("button=Open dictation").click();
  await browser.waitUntil(openAnswered, { timeout: 30_000 });
  const origin = new URL(app.url).origin;
  await browser.url(`${origin}/dictation.html#token=${app.token}`);
  const state = await browser.$("#dictation-state");
  await state.waitForExist({ timeout: 30_000 });

  // Held from the main window: the pill records with the chosen sound.
  // The pill hears the hold once its events socket is open. The hold is sent
  // once: a second press would wait behind the first and start another
  // recording after the Cancel below.
  await browser.waitUntil(async () => (await browser.execute(() => document.body.dataset.events)) === "open", { timeout: 30_000 });
  await app.invoke("phase_voice_window", { operation: "hold-start" });
  await browser.waitUntil(async () => (await pillSays()) === "Listening…", { timeout: 30_000 });
  await browser.waitUntil(() => existsSync(chimeFile()), { timeout: 30_000 });
  expect(readFileSync(chimeFile()).equals(previewed)).toBe(true);

  const cancel = await browser.$("button=Cancel");
  await cancel.waitForDisplayed();
  await cancel.click();
  await browser.waitUntil(async () => (await pillSays()) === "Cancelled", { timeout: 30_000 });
  expect(await cancel.isDisplayed()).toBe(false);
  // The status asked for before the cancel says the components are missing;
  // it reaches the panel, and leaves the pill saying what the user did.
  rmSync(gate);
  const runtimeSays = () => browser.execute(() => document.getElementById("runtime")?.textContent ?? "");
  await browser.waitUntil(async () => (await runtimeSays()) !== "", { timeout: 30_000 });
  expect(await pillSays()).toBe("Cancelled");

  // Back in the main window: the open pill can be hidden and shown again.
  await browser.url(app.url);
  await pageSettled(browser);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("button=Voice").click();
  await browser.$("button=Hide the dictation pill").click();
  await browser.$("button=Show the dictation pill").click();
  await browser.$("button=Hide the dictation pill").waitForDisplayed({ timeout: 30_000 });
  // The choices stay for the next recording.
  expect(await browser.$("label*=Record from").$("select").getValue()).toBe("2");
});
