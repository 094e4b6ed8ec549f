// Keyboard habits shared by every query box over a list (the palette, the
// editor's pickers): arrows move the selection, Enter chooses, Escape closes.

export type ListKey = { kind: "select"; index: number } | { kind: "choose" } | { kind: "close" };

// What a key does to a list of `count` rows with row `selected` chosen; null
// for keys that belong to the query box. The selection stays on a real row
// (or row 0 while the list is empty), so rows that arrive later start at the top.
export function listKey(key: string, selected: number, count: number): ListKey | null {
  const last = Math.max(count - 1, 0);
  switch (key) {
    case "ArrowDown":
      return { kind: "select", index: Math.min(Math.max(selected + 1, 0), last) };
    case "ArrowUp":
      return { kind: "select", index: Math.min(Math.max(selected - 1, 0), last) };
    case "Enter":
      return { kind: "choose" };
    case "Escape":
      return { kind: "close" };
    default:
      return null;
  }
}

export interface ListHandlers {
  count: number;
  selected: number;
  select: (index: number) => void;
  choose: () => void;
  close: () => void;
}

// Applies `listKey` to a keydown; the keys it takes do not reach the page.
export function onListKeydown(event: KeyboardEvent, list: ListHandlers): void {
  const action = listKey(event.key, list.selected, list.count);
  if (!action) return;
  event.preventDefault();
  if (action.kind === "select") list.select(action.index);
  else if (action.kind === "choose") list.choose();
  else list.close();
}
