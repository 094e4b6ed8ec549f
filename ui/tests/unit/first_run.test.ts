import { expect, test } from "vitest";
import { FirstRun } from "../../src/settings/first_run.svelte";

// The shell's first-run read and its store-notice event, answered when the
// test says so: the check of the whole store runs after the start and may
// finish before, during or after the page's read.
function fresh(storeDamaged?: string) {
  const listeners: ((text: string) => void)[] = [];
  let answer: (() => void) | null = null;
  const shell = {
    onStoreNotice: (handler: (text: string) => void) => {
      listeners.push(handler);
      return () => listeners.splice(listeners.indexOf(handler), 1);
    },
    firstRunStatus: () =>
      new Promise((resolve) => {
        answer = () => resolve({ completed: true, ...(storeDamaged ? { storeDamaged } : {}) });
      }),
  };
  const firstRun = new FirstRun({ shell: shell as never });
  return { firstRun, raise: (text: string) => listeners.forEach((listener) => listener(text)), answer: () => answer!(), listeners };
}

test("a notice raised while the read is on its way is kept when the read answers without one", async () => {
  const { firstRun, raise, answer } = fresh();
  const loaded = firstRun.load();
  raise("Quillmarrow's stored data is damaged.");
  answer();
  await loaded;
  expect(firstRun.completed).toBe(true);
  expect(firstRun.storeDamaged).toBe("Quillmarrow's stored data is damaged.");
});

test("the read's notice shows, and a notice pushed after the read shows too", async () => {
  const { firstRun, raise, answer, listeners } = fresh("A copy of the damaged log was kept.");
  const loaded = firstRun.load();
  answer();
  await loaded;
  expect(firstRun.storeDamaged).toBe("A copy of the damaged log was kept.");
  firstRun.noteStoreDamaged(null);
  raise("Quillmarrow's stored data is damaged.");
  expect(firstRun.storeDamaged).toBe("Quillmarrow's stored data is damaged.");
  // Loading again does not listen twice.
  const again = firstRun.load();
  answer();
  await again;
  expect(listeners.length).toBe(1);
});
