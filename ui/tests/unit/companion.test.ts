import { describe, expect, test } from "vitest";
import { clockText, secondsLeft } from "../../src/companion/pairing";

describe("the pairing window's time left", () => {
  const now = Date.parse("2026-12-14T10:00:00+00:00");
  test.each([
    ["2026-12-14T10:05:00+00:00", 300],
    ["2026-12-14T10:00:00.4+00:00", 1],
    ["2026-12-14T09:59:00+00:00", 0],
    ["not a time", null],
  ])("%s", (expiresAt, expected) => {
    expect(secondsLeft(expiresAt, now)).toBe(expected);
  });

  test("reads as minutes and seconds", () => {
    expect([clockText(245), clockText(59), clockText(0)]).toEqual(["4:05", "0:59", "0:00"]);
  });
});
