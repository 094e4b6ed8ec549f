// Browsing beside the agents: a run's static page served as its worktree's
// preview opens in a browser tab; the address field shows the URL policy's
// refusal; back and forward follow the view's history; design mode picks an
// element of the page, which goes to the run as context; closing the tab
// destroys the view. In a browser the native view is drawn on the
// application's private display, so the pick is a real click there (xdotool)
// and the rest is read from what the page and the commands show.
//
// The agent program is a fake (tests/fixtures/previews/fake-preview-agent):
// no agent model can run here. It writes the static page its prompt asks for.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { type Browser, makeWorkspace, openWindow, pageSettled, requestWindowClose, seriousAccessibilityViolations, startJourney } from "./harness";

let site: Server;
let siteBase = "";
const scratch = mkdtempSync(join(tmpdir(), "qm-browser-"));

const journey = startJourney({
  options: () => {
    const bin = join(scratch, "bin");
    mkdirSync(bin);
    symlinkSync(join(import.meta.dirname, "../../../tests/fixtures/previews/fake-preview-agent"), join(bin, "claude"));
    return {
      env: { PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
    };
  },
  scratch,
});

beforeAll(async () => {
  // A second page on 127.0.0.1, for the view's history.
  site = createServer((_request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!doctype html><title>Other page</title><p>other</p>");
  });
  await new Promise<void>((done) => site.listen(0, "127.0.0.1", done));
  siteBase = `http://127.0.0.1:${(site.address() as { port: number }).port}`;
});

afterAll(async () => {
  site?.close();
});

const until = (browser: Browser, condition: () => Promise<boolean>) => browser.waitUntil(condition, { timeout: 30_000 });

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

// The view command no longer finds the view.
async function viewGone(id: string): Promise<boolean> {
  try {
    await journey.app.invoke("phase_nine_browser_view_action", { request: { id, action: "stop" } });
    return false;
  } catch (error) {
    return String(error).includes("browser_not_found");
  }
}

interface Run {
  id: string;
  status: string;
}

// A finished run of the fake agent that wrote site/index.html, and the URL its preview serves it at.
async function previewedRun(workspaceId: string): Promise<{ run: Run; url: string }> {
  await journey.app.invoke("phase_seven_create_task", {
    request: { workspaceId, prompt: "Write a static page", agents: ["claude"] },
  });
  let run: Run | undefined;
  for (let attempt = 0; attempt < 600 && run?.status !== "completed"; attempt++) {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    run = (snapshot.tasks as { workspaceId: string; runs: Run[] }[]).find((task) => task.workspaceId === workspaceId)?.runs[0];
    if (run?.status === "failed") throw new Error("the fake agent's run failed");
    if (run?.status !== "completed") await new Promise((done) => setTimeout(done, 100));
  }
  const preview = await journey.app.invoke<{ url: string | null }>("phase_seven_start_agent_run_preview", {
    request: { runId: run!.id, taskPrompt: "Write a static page", changedPaths: ["site/index.html"] },
  });
  return { run: run!, url: preview.url! };
}

// The application's private display, as its web processes were given it; it
// lasts as long as the application.
let display: Record<string, string> | null = null;
function privateDisplay(): Record<string, string> {
  if (display) return display;
  const table = execFileSync("ps", ["-e", "-o", "pid=,ppid=,comm="], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => line.trim().split(/\s+/))
    .map(([pid, ppid, command]) => ({ pid: Number(pid), ppid: Number(ppid), command: command ?? "" }));
  const descends = (pid: number): boolean => {
    for (let at = table.find((entry) => entry.pid === pid); at; at = table.find((entry) => entry.pid === at!.ppid))
      if (at.ppid === journey.app.process.pid) return true;
    return false;
  };
  for (const entry of table.filter((candidate) => candidate.command.startsWith("WebKitWeb") && descends(candidate.pid))) {
    const variables = new Map(
      readFileSync(`/proc/${entry.pid}/environ`, "utf8")
        .split("\0")
        .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)] as [string, string]),
    );
    const found = variables.get("DISPLAY");
    if (found) return (display = { DISPLAY: found, XAUTHORITY: variables.get("XAUTHORITY") ?? "" });
  }
  throw new Error("the application's web processes have no display");
}

test("browse a run's preview, see a refusal, go back and forward, pick an element and send it, close the tab", async () => {
  const { browser } = journey.session;
  const workspace = await makeWorkspace(journey.app, scratch, "site");
  const { run, url } = await previewedRun(workspace.id);
  expect(url).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/preview\/.+\/site\/index\.html$/);
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: workspace.id } });
  await openWindow(browser, journey.app);
  await browser.$("main[aria-label=Workspace]").$("h1=work").waitForDisplayed();

  await browser.$("button=New browser tab").click();
  const address = browser.$("input[id^=address-]");
  await address.waitForDisplayed();
  // Read from the document: the driver's visible-text rule finds nothing in this live region.
  const statusText = async () => ((await browser.execute(() => document.querySelector("[data-browser-view] p.status")?.textContent ?? "")) as string).trim();
  // The view exists once its state is shown; the first view also starts the private display and its web process.
  await browser.waitUntil(async () => (await statusText()).startsWith("Load"), { timeout: 90_000 });
  await address.setValue(url);
  await browser.keys("Enter");
  await until(browser, async () => (await statusText()) === "Loaded: Preview");
  // The tab keeps the address, so it opens there again.
  await until(browser, async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    return snapshot.workspaces.find((item) => item.id === workspace.id)!.tabs.some((tab) => tab.type === "browser" && tab.url === url);
  });
  await noViolations(browser);

  // An address the URL policy refuses: its words, its code and what it means.
  await address.setValue("http://user:secret@example.com/");
  await browser.keys("Enter");
  const refusal = browser.$("[data-browser-view] [role=alert]");
  await refusal.waitForDisplayed();
  expect(await refusal.getText()).toContain("The browser request was rejected. (disallowed_url)");
  expect(await address.getAttribute("aria-invalid")).toBe("true");
  await noViolations(browser);

  // Another page, then back and forward through the view's history.
  await address.setValue(`${siteBase}/other`);
  await browser.keys("Enter");
  await until(browser, async () => (await statusText()) === "Loaded: Other page");
  expect(await refusal.isExisting()).toBe(false);
  await browser.$("button[aria-label=Back]").click();
  await until(browser, async () => (await statusText()) === "Loaded: Preview");
  expect(await address.getValue()).toBe(url);
  await until(browser, async () => await browser.$("button[aria-label=Forward]").isEnabled());
  await browser.$("button[aria-label=Forward]").click();
  await until(browser, async () => (await statusText()) === "Loaded: Other page");
  await browser.$("button[aria-label=Back]").click();
  await until(browser, async () => (await statusText()) === "Loaded: Preview");

  // Design mode: the next click in the page picks the element under it.
  const pick = browser.$("button*=Pick an element");
  await pick.click();
  await until(browser, async () => await browser.$("[data-browser-view] button[aria-pressed=true]").isExisting());
  const surface = (await browser.execute(() => {
    const box = document.querySelector("[data-browser-view] .surface")!.getBoundingClientRect();
    return { x: Math.round(box.left), y: Math.round(box.top) };
  })) as { x: number; y: number };
  // The heading of the static page sits near the view's top left corner.
  execFileSync("xdotool", ["mousemove", "--sync", String(surface.x + 40), String(surface.y + 36), "click", "1"], {
    env: { ...process.env, ...privateDisplay() },
  });
  const picked = browser.$("section[aria-label='Picked element']");
  await picked.waitForDisplayed();
  expect(await picked.$("dd*=h1").isExisting()).toBe(true);
  expect(await picked.$("img").getAttribute("src")).toMatch(/^data:image\/jpeg;base64,\/9j\//);
  expect(await browser.$("[data-browser-view] button[aria-pressed=true]").isExisting()).toBe(false);
  await noViolations(browser);

  // It goes to the run as context, with its picture.
  const form = picked.$("form[aria-label='Send the element to an agent']");
  expect(await form.$("select").getValue()).toBe(`run:${run.id}`);
  await form.$("textarea").setValue("Make the heading blue");
  await form.$("button=Send").click();
  await form.$("p*=Sent to Run: claude").waitForDisplayed();

  // The element can start a new task instead: the form opens with the request
  // and the element as its prompt, and with the picture attached.
  await form.$("textarea").setValue("Make the heading red");
  await picked.$("button=Start a new task").click();
  const dialog = browser.$("[role=dialog][aria-label='New task']");
  await dialog.waitForDisplayed();
  expect(await dialog.$("textarea").getValue()).toMatch(/^Make the heading red\n\nSelected element on http:\/\/127\.0\.0\.1:\d+\/preview\/.*\n- selector: /);
  expect(await dialog.$("img[alt^='The attached screenshot']").getAttribute("src")).toMatch(/^data:image\/jpeg;base64,\/9j\//);
  const claude = dialog.$("label*=Claude").$("input");
  if (!(await claude.isSelected())) await claude.click();
  await noViolations(browser);
  await dialog.$("button[type=submit]").click();
  await dialog.waitForDisplayed({ reverse: true });
  // The task started with the picture: the agent found it as a JPEG file in its worktree, where its prompt said.
  const started = async () =>
    (
      (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as {
        prompt: string;
        runs: (Run & { worktreePath: string })[];
      }[]
    ).find((task) => task.prompt.startsWith("Make the heading red"));
  await browser.waitUntil(async () => ["completed", "failed"].includes((await started())?.runs[0]?.status ?? ""), {
    timeout: 90_000,
  });
  const designRun = (await started())!.runs[0]!;
  expect(designRun.status).toBe("completed");
  expect([...readFileSync(join(designRun.worktreePath, "design-context-seen.jpg")).subarray(0, 2)]).toEqual([0xff, 0xd8]);
  await browser.$(".task").waitForDisplayed();
  // Back to the browser tab, where the element is still picked.
  const browserTabId = (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces
    .find((item) => item.id === workspace.id)!
    .tabs.find((item) => item.type === "browser")!.id;
  await browser.$(`button[data-tab-id='${browserTabId}']`).click();
  await picked.waitForDisplayed();
  // A new task of the workspace offers the picked element's picture to attach.
  await browser.keys(["Control", "n"]);
  await dialog.waitForDisplayed();
  expect(await dialog.$("img[alt^='The attached screenshot']").isExisting()).toBe(false);
  const attach = dialog.$("label*=Attach").$("select");
  expect(await attach.$$("option").map((option) => option.getText())).toEqual(["No screenshot", `Browser: <h1> on ${url}`]);
  await attach.selectByIndex(1);
  expect(await dialog.$("img[alt^='The attached screenshot']").getAttribute("src")).toMatch(/^data:image\/jpeg;base64,\/9j\//);
  await browser.keys("Escape");
  await dialog.waitForDisplayed({ reverse: true });

  await picked.$("button=Clear the selection").click();
  await picked.waitForExist({ reverse: true });

  // Another tab in front hides the view; it is there again, at its page, when the tab returns.
  const tabs = (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces.find((item) => item.id === workspace.id)!.tabs;
  const tab = tabs.find((item) => item.type === "browser");
  const terminal = tabs.find((item) => item.type === "terminal");
  await browser.$(`button[data-tab-id='${terminal!.id}']`).click();
  await browser.$("[data-browser-view]").waitForExist({ reverse: true });
  const kept = await journey.app.invoke<{ title: string }>("phase_nine_browser_view_action", { request: { id: tab!.id, action: "stop" } });
  expect(kept.title).toBe("Preview");
  await browser.$(`button[data-tab-id='${tab!.id}']`).click();
  await until(browser, async () => (await statusText()) === "Loaded: Preview");

  // Closing the tab destroys its view.
  await browser.$(`button[data-tab-id='${tab!.id}']`).click();
  await browser.keys("Delete");
  await until(browser, () => viewGone(tab!.id));
  // The tab shown in its place has the focus, not the page.
  await until(browser, async () => (await browser.execute(() => document.activeElement?.getAttribute("role"))) === "tab");
  // The closed tab stays closed: no older write brought it back.
  const stored = (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces.find((item) => item.id === workspace.id)!;
  expect(stored.tabs.some((item) => item.id === tab!.id)).toBe(false);
});

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The view's own window on the private display (its role names the view), where the shell placed it.
function viewWindow(viewId: string): (Box & { shown: boolean }) | null {
  const env = { ...process.env, ...privateDisplay() };
  const run = (command: string, args: string[]) => execFileSync(command, args, { env, encoding: "utf8" });
  for (const [, window] of run("xwininfo", ["-root", "-children"]).matchAll(/^\s+(0x[0-9a-f]+)/gm)) {
    if (!run("xprop", ["-id", window!, "WM_WINDOW_ROLE"]).includes(`"phase9-browser-${viewId}"`)) continue;
    const info = run("xwininfo", ["-id", window!]);
    const read = (label: string) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    return {
      x: read("Absolute upper-left X"),
      y: read("Absolute upper-left Y"),
      width: read("Width"),
      height: read("Height"),
      shown: info.includes("IsViewable"),
    };
  }
  return null;
}

test("the view takes the tab's viewport preset and follows the interface scale", async () => {
  const { browser } = journey.session;
  const workspace = await makeWorkspace(journey.app, scratch, "sizes");
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: workspace.id } });
  await openWindow(browser, journey.app);
  await browser.$("main[aria-label=Workspace]").$("h1=work").waitForDisplayed();
  await browser.$("button=New browser tab").click();
  const view = browser.$("[data-browser-view]");
  await view.waitForExist();
  const viewId = (await view.getAttribute("data-browser-view"))!;

  // The surface's box in the page's viewport pixels: the CSS box times what
  // the page's zoom makes of a CSS pixel.
  const surface = async () =>
    (await browser.execute(() => {
      const box = document.querySelector("[data-browser-view] .surface")!.getBoundingClientRect();
      const zoom = window.innerWidth / document.documentElement.getBoundingClientRect().width;
      return { x: box.left * zoom, y: box.top * zoom, width: box.width * zoom, height: box.height * zoom };
    })) as Box;
  const near = (a: number, b: number) => Math.abs(a - b) <= 1.5;
  // Waits until the view's window has the expected box, and says what it had last.
  const placedAt = async (expected: (area: Box) => Box) => {
    let last: unknown = null;
    await until(browser, async () => {
      const area = await surface();
      const want = expected(area);
      const got = viewWindow(viewId);
      last = { want, got, area };
      return !!got?.shown && near(got.x, want.x) && near(got.y, want.y) && near(got.width, want.width) && near(got.height, want.height);
    }).catch((error: unknown) => {
      throw new Error(`the view's window is not where the page put it: ${JSON.stringify(last)} (${String(error)})`);
    });
  };
  const mobile = (area: Box): Box => ({
    x: area.x + (area.width - 390) / 2,
    y: area.y,
    width: 390,
    height: Math.min(844, area.height),
  });

  // Responsive: the view covers the surface.
  await placedAt((area) => area);

  // Whatever lies over the page hides the view while it is shown: the close
  // dialog (Escape answers Cancel), and the palette.
  const hidden = () => until(browser, async () => viewWindow(viewId)?.shown === false);
  await requestWindowClose(journey.app);
  const dialog = browser.$("[role=alertdialog][aria-labelledby=close-title]");
  await dialog.waitForDisplayed();
  await hidden();
  await browser.keys("Escape");
  await dialog.waitForExist({ reverse: true });
  await placedAt((area) => area);
  await browser.keys(["Control", "k"]);
  const search = browser.$("input[aria-label='Search actions']");
  await search.waitForDisplayed();
  await hidden();
  await browser.keys("Escape");
  await search.waitForExist({ reverse: true });
  await placedAt((area) => area);

  const choice = browser.$(`select#viewport-${viewId}`);
  expect(await choice.getValue()).toBe("responsive");
  await noViolations(browser);

  // A phone's width, centred, kept by the tab.
  // Chosen by typing its first letter on the list, as a keyboard user does.
  const choose = async (letter: string) => {
    await browser.execute((id: string) => document.getElementById(`viewport-${id}`)!.focus(), viewId);
    await browser.keys(letter);
  };
  await choose("m");
  await placedAt(mobile);
  await until(browser, async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    return snapshot.workspaces.some((item) => item.tabs.some((tab) => tab.id === viewId && tab.type === "browser" && tab.viewport === "mobile"));
  });

  // At 125% a CSS pixel is 1.25 of the window's: the view's box follows, and the preset keeps its own size.
  await browser.execute(() => localStorage.setItem("quillmarrow.uiScale", "1.25"));
  await browser.refresh();
  await pageSettled(browser);
  await until(browser, async () => (await browser.execute(() => document.documentElement.style.zoom)) === "1.25");
  await placedAt(mobile);
  await choose("r");
  await placedAt((area) => area);
  // This page's CSS pixels are not the window's here, so the check above is not the 100% one again.
  expect((await surface()).width).toBeGreaterThan(
    (await browser.execute(() => document.querySelector("[data-browser-view] .surface")!.getBoundingClientRect().width)) as number,
  );

  await browser.execute(() => localStorage.removeItem("quillmarrow.uiScale"));
  await browser.refresh();
  await pageSettled(browser);

  // A browser tab closed while another tab is in front loses its view too.
  await placedAt((area) => area);
  const tabs = (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces.find((item) =>
    item.tabs.some((tab) => tab.id === viewId),
  )!.tabs;
  await browser.$(`button[data-tab-id='${tabs.find((tab) => tab.type === "terminal")!.id}']`).click();
  await browser.$("[data-browser-view]").waitForExist({ reverse: true });
  await browser.$(`button[data-tab-id='${viewId}'] .close`).click();
  await until(browser, () => viewGone(viewId));
});
