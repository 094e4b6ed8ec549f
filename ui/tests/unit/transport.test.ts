import { describe, expect, test } from "vitest";
import { dropToken, isTokenRefusal, takeToken } from "../../src/transport/token";
import { HeldSnapshots, SnapshotDecoder, SnapshotEncoder, isSnapshotReply } from "../../src/transport/reply_delta";

type Row = Record<string, unknown>;

const chunk = (id: string, text = "compiling") => ({ id, occurredAt: "t", sequence: 0, stream: "stdout", text });
const run = (id: string, output: Row[], status = "completed"): Row => ({ id, status, unread: false, output, events: [] });
const task = (id: string, runs: Row[], status = "completed"): Row => ({ id, prompt: "Fix it", status, runs });

// A reply as the worker reads it: a fresh parse each time, no object shared with the last.
const parsed = <T>(value: T): T => structuredClone(value);

// Sends each snapshot through the worker's encoder and the window's decoder
// as the transport does; returns what the window gets and what went over.
function channel() {
  const encoder = new SnapshotEncoder();
  const decoder = new SnapshotDecoder();
  return (tasks: Row[]) => {
    const sent = encoder.encode(parsed(tasks)).map((encoded) => encoded.task);
    return { sent, got: decoder.decode(parsed(sent)) };
  };
}

describe("snapshot replies read as changes", () => {
  test("unchanged tasks and runs come back as the window's own objects, changed ones as sent", () => {
    const send = channel();
    const first = [task("t1", [run("r1", [chunk("o1")]), run("r2", [chunk("o2")])]), task("t2", [run("r3", [])])];
    const one = send(first);
    expect(one.got).toEqual(first);
    expect(JSON.stringify(one.sent)).not.toContain('"kept"');

    const second = [
      task("t1", [run("r1", [chunk("o1")]), run("r2", [chunk("o2"), chunk("o4")])]),
      task("t2", [run("r3", [])]),
      task("t3", [run("r5", [], "running")], "running"),
    ];
    const two = send(second);
    expect(two.got).toEqual(second);
    expect(two.sent[1]).toEqual({ kept: "t2" });
    expect(two.got[1]).toBe(one.got[1]);
    const runsOfT1 = two.got[0]!.runs as Row[];
    expect(runsOfT1[0]).toBe((one.got[0]!.runs as Row[])[0]);
    expect(runsOfT1[1]).not.toBe((one.got[0]!.runs as Row[])[1]);
  });

  // Each case changes one thing of a run that the key must see.
  const cases: { name: string; change(r: Row): void }[] = [
    { name: "a field", change: (r) => (r.unread = true) },
    { name: "a chunk added", change: (r) => (r.output as Row[]).push(chunk("o9")) },
    {
      name: "the window trimmed and refilled to the same length",
      change: (r) => {
        const output = r.output as Row[];
        output.shift();
        output.splice(1, 0, chunk("o8"));
      },
    },
    { name: "events arriving", change: (r) => (r.events as Row[]).push({ id: "e1", kind: "message", text: "hi" }) },
  ];
  test.each(cases)("a run is sent again when $name", ({ change }) => {
    const send = channel();
    const before = [task("t1", [run("r1", [chunk("o1"), chunk("o2"), chunk("o3")])])];
    send(before);
    const after = parsed(before);
    change(after[0]!.runs ? (after[0]!.runs as Row[])[0]! : {});
    const { sent, got } = send(after);
    expect(got).toEqual(after);
    expect((sent[0] as Row).runs).toEqual(after[0]!.runs);
  });

  test("a removed task is forgotten, and a decoder that lost its memory refuses kept names", () => {
    const send = channel();
    send([task("t1", [run("r1", [])]), task("t2", [run("r2", [])])]);
    expect(send([task("t2", [run("r2", [])])]).got.map((t) => t.id)).toEqual(["t2"]);
    const encoder = new SnapshotEncoder();
    encoder.encode([task("t1", [run("r1", [])])]);
    const sent = encoder.encode([task("t1", [run("r1", [])])]).map((encoded) => encoded.task);
    expect(() => new SnapshotDecoder().decode(sent)).toThrow(/t1/);
  });

  test("only the snapshot's shape is read as a snapshot", () => {
    expect(isSnapshotReply({ tasks: [], workspaces: [], terminalProfiles: [] })).toBe(true);
    for (const other of [null, [], "text", { tasks: [] }, { tasks: [], workspaces: [] }, { tasks: {}, workspaces: [], terminalProfiles: [] }])
      expect(isSnapshotReply(other)).toBe(false);
  });
});

describe("the bridge's snapshot replies with runs left out", () => {
  const reply = (tasks: Row[]) => ({ tasks, workspaces: [], terminalProfiles: [] });
  const runsOf = (value: { tasks: Row[] }, index = 0) => value.tasks[index]!.runs as Row[];

  test("left-out runs come back as the reader's own, and only the newest reply stays held", () => {
    const held = new HeldSnapshots();
    expect(held.base()).toBeUndefined();
    const first = reply([task("t1", [run("r1", [chunk("c1")]), run("r2", [])])]);
    held.restore(first, 1, undefined);
    const r1 = runsOf(first)[0];

    const base = held.base();
    expect(base).toBe(1);
    const second = reply([task("t1", [{ kept: "r1" }, run("r2", [], "running")]), task("t3", [run("r3", [])])]);
    held.restore(second, 2, base);
    held.settle(base);
    expect(runsOf(second)[0]).toBe(r1);
    expect(runsOf(second)[1]!.status).toBe("running");
    // A task that reads the same is the window's own object again.
    const third = reply([task("t1", [{ kept: "r1" }, { kept: "r2" }]), task("t3", [{ kept: "r3" }], "running")]);
    held.restore(third, 3, 2);
    expect(third.tasks[0]).toBe(second.tasks[0]);
    expect(third.tasks[1]).not.toBe(second.tasks[1]);

    // The first is let go once no call names it.
    expect(() => held.restore(reply([task("t1", [{ kept: "r1" }])]), 4, 1)).toThrow(/against 1/);
  });

  test("a base named by a call on its way stays held until its answer, and an unknown run forgets everything", () => {
    const held = new HeldSnapshots();
    held.restore(reply([task("t1", [run("r1", [])])]), 1, undefined);
    const slow = held.base();
    const quick = held.base();
    held.restore(reply([task("t1", [{ kept: "r1" }])]), 2, quick);
    held.settle(quick);
    const late = reply([task("t1", [{ kept: "r1" }])]);
    held.restore(late, 3, slow);
    held.settle(slow);
    expect(runsOf(late)[0]!.id).toBe("r1");

    expect(() => held.restore(reply([task("t1", [{ kept: "r9" }])]), 4, held.base())).toThrow(/r9/);
    expect(held.base()).toBeUndefined();
  });

  test("a changed run's kept rows come back from the held run, and rows it does not hold forget everything", () => {
    const held = new HeldSnapshots();
    const first = reply([task("t1", [run("r1", [chunk("c1"), chunk("c2"), chunk("c3")], "running")])]);
    held.restore(first, 1, undefined);
    const [, c2, c3] = runsOf(first)[0]!.output as Row[];
    const changed = { ...run("r1", [], "running"), output: { keptItems: [1, 2], more: [chunk("c4")] }, events: { keptItems: [0, 0], more: [] } };
    const second = reply([task("t1", [changed])]);
    held.restore(second, 2, held.base());
    const output = runsOf(second)[0]!.output as Row[];
    expect(output.map((row) => row.id)).toEqual(["c2", "c3", "c4"]);
    expect(output[0]).toBe(c2);
    expect(output[1]).toBe(c3);
    expect(runsOf(second)[0]!.events).toEqual([]);

    for (const keptItems of [
      [2, 2],
      [-1, 1],
      [0.5, 1],
    ]) {
      const fresh = new HeldSnapshots();
      fresh.restore(reply([task("t1", [run("r1", [chunk("c1"), chunk("c2")])])]), 1, undefined);
      const wrong = reply([task("t1", [{ ...run("r1", []), output: { keptItems, more: [] } }])]);
      expect(() => fresh.restore(wrong, 2, fresh.base())).toThrow(/output rows of run r1/);
      expect(fresh.base()).toBeUndefined();
    }
  });
});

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
