import { expect, test } from "vitest";
import type { ConnectorsSnapshot, GoogleConnectRequest } from "../../src/plugins/api";
import { GoogleSignIn } from "../../src/plugins/google_sign_in.svelte";
import type { ConnectorsStore } from "../../src/plugins/store.svelte";

// Each connect command answers when the test settles it, as the back end
// does once the browser's sign-in ends (or times out).
function fresh() {
  const pending: { service: string; resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const wait = (service: string) => () => new Promise((resolve, reject) => pending.push({ service, resolve, reject }));
  const applied: unknown[] = [];
  const connectors = { apply: (snapshot: unknown) => applied.push(snapshot) } as unknown as ConnectorsStore;
  const api = { connectGmail: wait("gmail"), connectYoutube: wait("youtube") };
  return { googleSignIn: new GoogleSignIn({ connectors, api: api as never }), pending, applied };
}

const request: GoogleConnectRequest = { clientId: "c", permissionPack: "read", toolPolicy: "ask" };
const snapshot = (name: string) => ({ plugins: [{ name }] }) as unknown as ConnectorsSnapshot;

test("a sign-in the page stopped waiting for frees the buttons, and a new one starts beside it", async () => {
  const { googleSignIn, pending } = fresh();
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
  const { googleSignIn, pending, applied } = fresh();
  const first = googleSignIn.connect("gmail", request);
  googleSignIn.stopWaiting();
  pending[0]!.resolve(snapshot("Gmail"));
  await first;
  expect(applied.at(-1)).toEqual(snapshot("Gmail"));
  expect(googleSignIn.waiting).toBeNull();
  expect(googleSignIn.failure).toBeNull();
});
