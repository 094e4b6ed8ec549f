import { describe, expect, test } from "vitest";
import { earlier, entriesToFill, entryWindow, LIVE_FOLLOWING, PAGE, type WindowRule } from "../../src/runs/entry_window";

const entries = (count: number, from = 1) => Array.from({ length: count }, (_, index) => ({ key: `e${from + index}` }));
const keys = (list: { key: string }[]) => list.map((entry) => entry.key);
const following = (rule: Partial<WindowRule> = {}): WindowRule => ({ count: PAGE, heldAt: null, live: false, ...rule });

describe("the entries the events view shows", () => {
  test("following the newest: a page of a stopped run, what fills the view of an active one", () => {
    const cases: { name: string; items: number; rule: WindowRule; first: string; shown: number; hidden: number }[] = [
      { name: "stopped", items: 100, rule: following(), first: "e71", shown: PAGE, hidden: 70 },
      { name: "stopped, earlier pages asked for", items: 100, rule: following({ count: 60 }), first: "e41", shown: 60, hidden: 40 },
      {
        name: "active, nothing measured yet",
        items: 100,
        rule: following({ live: true }),
        first: `e${101 - LIVE_FOLLOWING}`,
        shown: LIVE_FOLLOWING,
        hidden: 100 - LIVE_FOLLOWING,
      },
      { name: "active, a tall view", items: 100, rule: following({ live: true, fill: 20 }), first: "e81", shown: 20, hidden: 80 },
      { name: "active, a fill beyond what was asked", items: 100, rule: following({ live: true, count: 15, fill: 25 }), first: "e86", shown: 15, hidden: 85 },
      { name: "active, fewer entries than fill the view", items: 5, rule: following({ live: true }), first: "e1", shown: 5, hidden: 0 },
      { name: "no entries", items: 0, rule: following({ live: true }), first: "", shown: 0, hidden: 0 },
    ];
    for (const { name, items, rule, first, shown, hidden } of cases) {
      const got = entryWindow(entries(items), rule);
      expect({ name, first: got.shown[0]?.key ?? "", shown: got.shown.length, hidden: got.hidden, newer: got.newer }).toEqual({
        name,
        first,
        shown,
        hidden,
        newer: 0,
      });
      // The newest entry is the last shown.
      if (items) expect(got.shown.at(-1)!.key).toBe(`e${items}`);
    }
  });

  test("a reader who let go keeps the entries in front of them while the run streams on", () => {
    const rule: WindowRule = { count: PAGE, heldAt: "e50", live: true, fill: 10 };
    const before = entryWindow(entries(50), rule);
    expect(keys(before.shown)).toEqual(keys(entries(PAGE, 21)));
    // Hundreds of entries later: the same entries, a whole page of them, the new ones below.
    const after = entryWindow(entries(400), rule);
    expect(after).toEqual({ ...before, newer: 350 });
    // The oldest gone past the run's limit: what is left of them.
    expect(keys(entryWindow(entries(400, 45), rule).shown)).toEqual(keys(entries(6, 45)));
  });

  test("held entries that a fast run dropped from its newest events stay in front of the reader", () => {
    const rule: WindowRule = { count: PAGE, heldAt: "e50", live: true, fill: 10 };
    const held = entryWindow(entries(50), rule).shown;
    // The run keeps its newest 500 events: the held ones are gone from them.
    expect(entryWindow(entries(500, 601), rule, held)).toEqual({ shown: held, hidden: 0, newer: 500, more: true });
    // Entries held for another place do not hold this one.
    expect(entryWindow(entries(500, 601), { ...rule, heldAt: "e49" }, held).shown.at(-1)!.key).toBe("e1100");
  });

  test("a held entry that is gone lets the view follow the newest again", () => {
    const got = entryWindow(entries(100), { count: PAGE, heldAt: "another run's entry", live: true });
    expect(got.shown.at(-1)!.key).toBe("e100");
    expect(got.newer).toBe(0);
  });

  test("earlier entries: the window holds its last entry and grows by a page above", () => {
    const items = entries(100);
    const live = following({ live: true });
    const first = earlier(entryWindow(items, live), live);
    expect(first).toMatchObject({ count: LIVE_FOLLOWING + PAGE, heldAt: "e100" });
    // Entries that came meanwhile stay below; the page above is shown.
    const grown = entryWindow(entries(130), first);
    expect(grown.shown.length).toBe(LIVE_FOLLOWING + PAGE);
    expect(grown.shown.at(-1)!.key).toBe("e100");
    expect(grown.newer).toBe(30);
    // Asked again, the same end: another page above.
    const second = earlier(grown, first);
    expect(second).toMatchObject({ count: LIVE_FOLLOWING + 2 * PAGE, heldAt: "e100" });
    expect(entryWindow(entries(130), second).hidden).toBe(100 - LIVE_FOLLOWING - 2 * PAGE);
  });

  test("how many entries fill the view", () => {
    const cases: [height: number, shownHeight: number, shown: number, fill: number][] = [
      [400, 800, 20, 12], // 40 px an entry: 10, and two to spare
      [410, 800, 20, 13],
      [2000, 300, 10, PAGE], // never beyond a page
      [400, 0, 0, 0], // nothing drawn: nothing known
    ];
    for (const [height, shownHeight, shown, fill] of cases) expect(entriesToFill(height, shownHeight, shown)).toBe(fill);
  });
});
