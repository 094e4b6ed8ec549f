// MiniBrowser's page at the size of the application's window's page.
import type { Browser } from "../../ui/tests/e2e/harness";

// The page of the application's window on the benches' 1280×800 display.
// MiniBrowser's page is made the same size: painting a frame costs by its
// area, and a smaller page would flatter it.
const WINDOW_PAGE = { width: 1248, height: 768 };

export async function sizeLikeTheWindow(browser: Browser): Promise<void> {
  for (let tries = 0; tries < 3; tries++) {
    const page = await browser.execute(() => ({
      width: window.innerWidth,
      height: window.innerHeight,
    }));
    if (page.width === WINDOW_PAGE.width && page.height === WINDOW_PAGE.height) return;
    const outer = await browser.getWindowSize();
    await browser.setWindowSize(outer.width + WINDOW_PAGE.width - page.width, outer.height + WINDOW_PAGE.height - page.height);
    await browser.pause(200);
  }
}
