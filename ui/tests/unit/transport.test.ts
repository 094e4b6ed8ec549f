import { describe, expect, test } from "vitest";
import { dropToken, isTokenRefusal, takeToken } from "../../src/transport/token";

describe("the bridge token", () => {
  // The tab's session storage, as the page's own.
  const tabStorage = () => {
    const kept = new Map<string, string>();
    return {
      getItem: (key: string) => kept.get(key) ?? null,
      setItem: (key: string, value: string) => void kept.set(key, value),
      removeItem: (key: string) => void kept.delete(key),
    };
  };

  test("a refused token is dropped, so that a reload asks for the new address instead of trying it again", () => {
    const storage = tabStorage();
    expect(takeToken("#token=old", storage)).toEqual({ token: "old", fromAddress: true });
    expect(takeToken("", storage)).toEqual({ token: "old", fromAddress: false });
    expect(isTokenRefusal(401)).toBe(true);
    dropToken("old", storage);
    expect(takeToken("", storage).token).toBeNull();
    // The new address brings the new token.
    expect(takeToken("#token=new", storage)).toEqual({ token: "new", fromAddress: true });
  });

  test("dropping a refused token keeps a newer one, and other failures keep the token", () => {
    const storage = tabStorage();
    takeToken("#token=new", storage);
    dropToken("old", storage);
    expect(takeToken("", storage).token).toBe("new");
    for (const status of [undefined, 400, 403, 404, 500]) expect(isTokenRefusal(status)).toBe(false);
  });
});
