import { describe, expect, test } from "vitest";
import type { ChatMessage } from "../../src/personal_agents/api";
import { belongsTo, chatMessageOf, mergeMessage, scheduleText } from "../../src/personal_agents/conversation";

const message = (id: string, text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  role: "assistant",
  text,
  createdAt: "2026-12-14T10:00:00+00:00",
  authorId: null,
  authorName: null,
  ...extra,
});

describe("a conversation's records", () => {
  test("a streamed reply grows in its place and the finished record replaces it", () => {
    let list = [message("u", "hi", { role: "user" })];
    list = mergeMessage(list, message("r", "Hel", { streaming: true }));
    list = mergeMessage(list, message("r", "Hello", { streaming: true }));
    expect(list.map((item) => item.text)).toEqual(["hi", "Hello"]);
    list = mergeMessage(list, message("r", "Hello, I am here."));
    expect(list).toHaveLength(2);
    expect(list[1]).toEqual(message("r", "Hello, I am here."));
    // A partial snapshot that arrives late does not undo the finished reply.
    expect(mergeMessage(list, message("r", "Hel", { streaming: true }))).toBe(list);
  });

  test("a tool call that changes is folded into one record", () => {
    let list = mergeMessage([], message("t", "Read file", { role: "activity", tool: { id: "t1", status: "pending" } }));
    list = mergeMessage(list, message("t", "Read file", { role: "activity", tool: { id: "t1", status: "completed", output: "body" } }));
    expect(list).toHaveLength(1);
    expect(list[0]!.tool).toEqual({ id: "t1", status: "completed", output: "body" });
  });

  test("an event's record is read member by member: what a record lacks leaves it out, a stray member is not taken", () => {
    const written = { id: "m", role: "activity", text: "Read file", createdAt: "2026-12-14T10:00:00+00:00", authorId: "a", authorName: "Ada" };
    const cases: [string, Record<string, unknown>, ChatMessage | null][] = [
      ["a whole record", written, message("m", "Read file", { role: "activity", authorId: "a", authorName: "Ada" })],
      [
        "a partial reply with its tool",
        { ...written, streaming: true, tool: { id: "t1", status: "pending", input: 5, turnId: "x" } },
        message("m", "Read file", { role: "activity", authorId: "a", authorName: "Ada", streaming: true, tool: { id: "t1", status: "pending" } }),
      ],
      ["a tool without its id", { ...written, tool: { status: "pending" } }, message("m", "Read file", { role: "activity", authorId: "a", authorName: "Ada" })],
      ["no id", { ...written, id: null }, null],
      ["no text", { ...written, text: undefined }, null],
    ];
    for (const [name, entry, expected] of cases) expect(chatMessageOf(entry), name).toEqual(expected);
  });

  test("events belong to the agent's own chat or to their group's", () => {
    const event = { agentId: "a", groupId: "g", entry: { id: "m" } };
    expect(belongsTo(event, { kind: "agent", id: "a" })).toBe(true);
    expect(belongsTo(event, { kind: "group", id: "g" })).toBe(true);
    expect(belongsTo({ ...event, groupId: null }, { kind: "group", id: "g" })).toBe(false);
    expect(belongsTo(event, { kind: "agent", id: "b" })).toBe(false);
  });
});

test.each([
  ["interval", "90", "every 90 minutes"],
  ["daily", "18:00", "daily at 18:00"],
  ["weekly", "mon@09:30", "weekly on mon at 09:30"],
])("schedule %s %s reads as %s", (kind, value, text) => {
  expect(scheduleText(kind, value)).toBe(text);
});
