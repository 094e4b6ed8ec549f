// A tab list is one stop for Tab: inside it the arrows, Home and End move to
// a tab and choose it, and Tab goes on into the chosen tab's panel. Each tab
// list's tabs say which of them takes Tab (tabindex 0 on the chosen one).

// The index a key moves to among `count` tabs from `index`; null for keys a
// tab list leaves alone. The arrows wrap around, as in every tab list.
export function tabStep(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowRight":
      return (index + 1) % count;
    case "ArrowLeft":
      return (index - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

// The keydown of a `role="tablist"` element: the tab reached takes the focus
// and is chosen as a click would choose it.
export function onTabListKeydown(event: KeyboardEvent): void {
  const list = event.currentTarget as HTMLElement;
  const tabs = [...list.querySelectorAll<HTMLElement>("[role=tab]")].filter((tab) => tab.closest("[role=tablist]") === list);
  const from = tabs.findIndex((tab) => tab.contains(event.target as Node));
  if (from < 0) return;
  const to = tabStep(event.key, from, tabs.length);
  if (to === null) return;
  event.preventDefault();
  tabs[to]!.focus();
  tabs[to]!.click();
}
