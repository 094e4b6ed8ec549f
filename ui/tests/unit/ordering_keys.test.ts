import { describe, expect, it } from "vitest";
import { bySequence, RUN_SEQUENCE, SNAPSHOT_REVISION, THREAD_EVENT_SEQUENCE } from "../../src/base/ordering_keys";

describe("ordering keys", () => {
  it.each([
    ["snapshot revision", SNAPSHOT_REVISION, 0],
    ["run sequence", RUN_SEQUENCE, 1],
    ["thread event sequence", THREAD_EVENT_SEQUENCE, 1],
  ])("%s: nothing seen comes before the first value and equals itself", (_name, key, first) => {
    expect(key.before(key.none, first)).toBe(true);
    expect(key.after(first, key.none)).toBe(true);
    expect(key.compare(key.none, key.none)).toBe(0);
    expect(key.before(first, first) || key.after(first, first)).toBe(false);
  });

  it("sorts rows by sequence and counts runs without gaps", () => {
    const rows = [{ sequence: 3 }, { sequence: 1 }, { sequence: 2 }];
    expect(rows.sort(bySequence(RUN_SEQUENCE)).map((row) => row.sequence)).toEqual([1, 2, 3]);
    expect(RUN_SEQUENCE.next(RUN_SEQUENCE.none)).toBe(1);
  });
});
