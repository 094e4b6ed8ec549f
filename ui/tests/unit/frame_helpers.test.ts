import { describe, expect, test, vi } from "vitest";
import { listKey, onListKeydown } from "../../src/frame/list_navigation";

describe("list navigation", () => {
  test("keys over a list", () => {
    const cases: { key: string; selected: number; count: number; want: ReturnType<typeof listKey> }[] = [
      { key: "ArrowDown", selected: 0, count: 3, want: { kind: "select", index: 1 } },
      { key: "ArrowDown", selected: 2, count: 3, want: { kind: "select", index: 2 } },
      { key: "ArrowUp", selected: 2, count: 3, want: { kind: "select", index: 1 } },
      { key: "ArrowUp", selected: 0, count: 3, want: { kind: "select", index: 0 } },
      // An empty list keeps row 0, so the first rows that arrive start selected.
      { key: "ArrowDown", selected: 0, count: 0, want: { kind: "select", index: 0 } },
      { key: "ArrowUp", selected: 0, count: 0, want: { kind: "select", index: 0 } },
      // A list that shrank under the selection brings it back onto a row.
      { key: "ArrowUp", selected: 9, count: 3, want: { kind: "select", index: 2 } },
      { key: "Enter", selected: 1, count: 3, want: { kind: "choose" } },
      { key: "Escape", selected: 1, count: 3, want: { kind: "close" } },
      { key: "a", selected: 1, count: 3, want: null },
    ];
    for (const c of cases) expect(listKey(c.key, c.selected, c.count), `${c.key} at ${c.selected} of ${c.count}`).toEqual(c.want);
  });

  // The unit tests run without a DOM: a keydown is its key and its default.
  const keydown = (key: string) => {
    const event = { key, defaultPrevented: false, preventDefault: () => (event.defaultPrevented = true) };
    return event as unknown as KeyboardEvent;
  };

  test("the keys it takes do not reach the page; typing does", () => {
    const list = { count: 2, selected: 0, select: vi.fn(), choose: vi.fn(), close: vi.fn() };
    const down = keydown("ArrowDown");
    onListKeydown(down, list);
    expect(down.defaultPrevented).toBe(true);
    expect(list.select).toHaveBeenCalledWith(1);
    const enter = keydown("Enter");
    onListKeydown(enter, list);
    expect(list.choose).toHaveBeenCalledOnce();
    const letter = keydown("x");
    onListKeydown(letter, list);
    expect(letter.defaultPrevented).toBe(false);
    expect(list.close).not.toHaveBeenCalled();
  });
});
