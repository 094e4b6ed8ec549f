import { expect, test, vi } from "vitest";
import type { ConnectorsSnapshot, GoogleConnectRequest } from "../../src/plugins/api";

// Each connect command answers when the test settles it, as the back end
// does once the browser's sign-in ends (or times out).
const pending = vi.hoisted(
  () => [] as { service: string; resolve: (value: unknown) => void; reject: (error: unknown) => void }[],
);
vi.mock("../../src/plugins/api", () => {
  const wait = (service: string) => () =>
    new Promise((resolve, reject) => pending.push({ service, resolve, reject }));
  return { pluginsApi: { connectGmail: wait("gmail"), connectYoutube: wait("youtube") } };
});
const applied = vi.hoisted(() => [] as unknown[]);
vi.mock("../../src/plugins/store.svelte", () => ({ connectors: { apply: (snapshot: unknown) => applied.push(snapshot) } }));
vi.mock("../../src/base/toasts.svelte", () => ({ toasts: { info: () => {}, failure: () => "" } }));
const { googleSignIn } = await import("../../src/plugins/google_sign_in.svelte");

const request: GoogleConnectRequest = { clientId: "c", permissionPack: "read", toolPolicy: "ask" };
const snapshot = (name: string) => ({ plugins: [{ name }] }) as unknown as ConnectorsSnapshot;

test("a sign-in the page stopped waiting for frees the buttons, and a new one starts beside it", async () => {
  const first = googleSignIn.connect("gmail", request);
  expect(googleSignIn.waiting).toBe("gmail");
  googleSignIn.stopWaiting();
  expect(googleSignIn.waiting).toBeNull();

  const second = googleSignIn.connect("youtube", request);
  expect(pending.map((call) => call.service)).toEqual(["gmail", "youtube"]);
  expect(googleSignIn.waiting).toBe("youtube");

  // The abandoned sign-in times out: its failure is not shown, and the one
  // under way is still waited for.
  pending[0]!.reject("Gmail authorization timed out. Try connecting again.");
  await first;
  expect(googleSignIn.failure).toBeNull();
  expect(googleSignIn.waiting).toBe("youtube");

  pending[1]!.reject("The YouTube sign-in was cancelled or could not be verified.");
  await second;
  expect(googleSignIn.failure).toEqual({ service: "youtube", text: "The YouTube sign-in was cancelled or could not be verified." });
  expect(googleSignIn.waiting).toBeNull();
});

test("an abandoned sign-in finished in the browser after all still shows its connection", async () => {
  pending.length = 0;
  const first = googleSignIn.connect("gmail", request);
  googleSignIn.stopWaiting();
  pending[0]!.resolve(snapshot("Gmail"));
  await first;
  expect(applied.at(-1)).toEqual(snapshot("Gmail"));
  expect(googleSignIn.waiting).toBeNull();
  expect(googleSignIn.failure).toBeNull();
});
