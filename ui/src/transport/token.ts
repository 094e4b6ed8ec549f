// The bridge token of a page in a browser. It comes in the address's
// fragment once and is kept for the tab; a token the application refused
// (it was started again and made a new one) is dropped, so that a reload
// asks for the new address instead of trying the old token for ever.

const TOKEN_KEY = "quillmarrow.bridge.token";

type TokenStore = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** What a person does about a refused token, in their words. */
export const TOKEN_REFUSED = "Quillmarrow no longer accepts this page: it was started again. Open the address it printed when it started (…/#token=…).";

/** The token from the fragment (`hash`, kept in `store`), else the kept one, else null. */
export function takeToken(hash: string, store: TokenStore): { token: string | null; fromAddress: boolean } {
  const fromAddress = new URLSearchParams(hash.replace(/^#/, "")).get("token");
  if (fromAddress) {
    store.setItem(TOKEN_KEY, fromAddress);
    return { token: fromAddress, fromAddress: true };
  }
  return { token: store.getItem(TOKEN_KEY), fromAddress: false };
}

/** Forgets `token` once the application refused it; a newer token kept meanwhile stays. */
export function dropToken(token: string | null, store: TokenStore): void {
  if (token !== null && store.getItem(TOKEN_KEY) === token) store.removeItem(TOKEN_KEY);
}

/** True for the bridge's answer to a token it does not know. */
export function isTokenRefusal(status: number | undefined): boolean {
  return status === 401;
}
