// Pairing a phone from the window: the status says why there is no address
// to pair on; with one, the page shows a QR code whose text is the status's
// pairing URL, a phone pairs with it over TLS, shows as connected, and is
// removed again; the companion stops.
import { request } from "node:https";
import jsQR from "jsqr";
import { afterAll, afterEach, expect, test } from "vitest";
import type { CompanionStatus } from "../../src/companion/api";
import {
  focusGoesTo,
  openWindow,
  pressByKeyboard,
  seriousAccessibilityViolations,
  startApp,
  startBrowser,
  type App,
  type Browser,
  type BrowserSession,
} from "./harness";

let app: App | undefined;
let session: BrowserSession | undefined;

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

afterAll(async () => {
  await session?.stop();
});

const COMPANION = { QUILLMARROW_COMPANION_HOST: "127.0.0.1", QUILLMARROW_COMPANION_PORT: "0" };

async function browserSession(): Promise<Browser> {
  session ??= await startBrowser();
  return session.browser;
}

// Agent turns and the status reads take their time on a loaded machine; the bound only ends a journey gone wrong.
const until = (browser: Browser, condition: () => Promise<boolean>) => browser.waitUntil(condition, { timeout: 30_000 });

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

async function openPhonePage(browser: Browser, started: App) {
  await openWindow(browser, started);
  await browser.$("nav[aria-label=Pages] button[aria-label=Phone]").click();
  await browser.$("h1=Phone").waitForDisplayed();
}

// The QR code's pixels as the page drew them, read back through a canvas.
async function qrText(browser: Browser): Promise<string | null> {
  const pixels = (await browser.execute(() => {
    const image = document.querySelector<HTMLImageElement>("img[alt='QR code of the pairing address']");
    if (!image || !image.complete) return null;
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d")!;
    context.drawImage(image, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height);
    return { width: data.width, height: data.height, data: Array.from(data.data) };
  })) as { width: number; height: number; data: number[] } | null;
  if (!pixels) return null;
  return jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height)?.data ?? null;
}

// The phone's side: a request over TLS to the companion on 127.0.0.1. The
// certificate is the companion's own (its fingerprint travels in the URL), so
// this client does not check it against an authority.
function phoneRequest(port: number, method: string, path: string, options: { body?: object; token?: string } = {}) {
  return new Promise<{ status: number; body: string }>((done, fail) => {
    const body = options.body ? JSON.stringify(options.body) : "";
    const headers: Record<string, string | number> = { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) };
    if (options.token) headers.Authorization = `Bearer ${options.token}`;
    const call = request({ host: "127.0.0.1", port, path, method, rejectUnauthorized: false, headers }, (response) => {
      let text = "";
      response.on("data", (chunk) => (text += String(chunk)));
      response.on("end", () => done({ status: response.statusCode ?? 0, body: text }));
    });
    call.on("error", fail);
    call.end(body);
  });
}

test("without a private address the page says why it cannot pair", async () => {
  app = await startApp({ env: { ...COMPANION, QUILLMARROW_COMPANION_ADDRESSES: "none" } });
  const browser = await browserSession();
  await openPhonePage(browser, app);
  await browser.$("p*=Stopped").waitForDisplayed();
  await noViolations(browser);

  await pressByKeyboard(browser, "button=Pair a phone");
  const problem = browser.$("[role=alert]");
  await problem.waitForDisplayed();
  // The disabled button lost the focus: why there is no code has it.
  await focusGoesTo(browser, "main[aria-label=Phone] [role=alert]");
  expect(await problem.getText()).toContain("No private IPv4 address is available. Connect this computer to Wi-Fi and try again.");
  expect(await browser.$("img[alt='QR code of the pairing address']").isExisting()).toBe(false);
  await noViolations(browser);
});

test("pair with the QR code, see the phone connected, remove it and stop", async () => {
  app = await startApp({ env: { ...COMPANION, QUILLMARROW_COMPANION_ADDRESSES: "192.168.50.2,10.9.9.9" } });
  const started = app;
  const browser = await browserSession();
  await openPhonePage(browser, started);
  await browser.$("p=No phone is paired.").waitForDisplayed();

  await pressByKeyboard(browser, "button=Pair a phone");
  await browser.$("img[alt='QR code of the pairing address']").waitForDisplayed();
  await focusGoesTo(browser, "#phone-pairing");
  const status = await started.invoke<CompanionStatus>("phase_eight_companion_status", { request: {} });
  expect(status.state).toBe("pairing");
  expect(status.pairingUrl).toMatch(/^https:\/\/192\.168\.50\.2:\d+\/#pair=[A-Za-z0-9_-]{43}&cert=[0-9a-f]{64}$/);
  let decoded: string | null = null;
  await until(browser, async () => (decoded = await qrText(browser)) !== null);
  expect(decoded).toBe(status.pairingUrl);
  // The address itself, the other network's address and the expiry are shown too.
  expect(await browser.$(`p=${status.pairingUrl}`).isDisplayed()).toBe(true);
  expect(await browser.$("li*=https://10.9.9.9:").isExisting()).toBe(true);
  // The expiry is the desktop's monotonic deadline written as a time: each status may differ by nanoseconds.
  const shownExpiry = Date.parse((await browser.$("time").getAttribute("datetime")) ?? "");
  expect(Math.abs(shownExpiry - Date.parse(status.pairingExpiresAt!))).toBeLessThan(1000);
  expect(await browser.$("p.expiry").getText()).toMatch(/left\)/);
  await noViolations(browser);

  // A phone pairs with the code; it shows as connected once the page reads the status again.
  const token = /#pair=([^&]+)/.exec(status.pairingUrl!)![1]!;
  const paired = await phoneRequest(status.port!, "POST", "/api/pair", { body: { pairingToken: token, deviceName: "Test phone" } });
  expect(paired.status).toBe(201);
  const deviceToken = (JSON.parse(paired.body) as { deviceToken: string }).deviceToken;
  const phone = browser.$("li*=Test phone");
  await phone.waitForDisplayed();
  // "Connected" means a request in the last 15 seconds: the phone keeps asking meanwhile.
  await until(browser, async () => {
    await phoneRequest(status.port!, "GET", "/api/snapshot", { token: deviceToken });
    return (await phone.getText()).includes("Connected now");
  });
  expect(await browser.$("img[alt='QR code of the pairing address']").isExisting()).toBe(false);
  await noViolations(browser);

  // Removing asks first; then the phone is gone from the back end's list.
  await browser.$("button[aria-label='Remove Test phone']").click();
  await browser.$("[role=group][aria-label='Remove Test phone']").$("button=Remove").click();
  await browser.$("p=No phone is paired.").waitForDisplayed();
  expect((await started.invoke<CompanionStatus>("phase_eight_companion_status", { request: {} })).devices).toEqual([]);

  await browser.$("button=Stop the companion").click();
  await browser.$("p*=Stopped").waitForDisplayed();
  const stopped = await started.invoke<CompanionStatus>("phase_eight_companion_status", { request: {} });
  expect(stopped.state).toBe("stopped");
  expect(stopped.port).toBeNull();
  await noViolations(browser);
});
