import { expect, test } from "vitest";
import { sendsMessage, type KeyPress } from "../../src/base/chat/composer_keys";

const press = (key: string, more: Partial<KeyPress> = {}): KeyPress => ({ key, shiftKey: false, isComposing: false, ...more });

test.each([
  ["Enter sends", press("Enter"), true],
  ["Ctrl+Enter sends, as the threads' box did", press("Enter", { ctrlKey: true } as Partial<KeyPress>), true],
  ["Shift+Enter is a new line", press("Enter", { shiftKey: true }), false],
  ["Enter that ends a composition only ends it", press("Enter", { isComposing: true }), false],
  ["another key writes", press("a"), false],
])("%s", (_name, event, sends) => {
  expect(sendsMessage(event)).toBe(sends);
});
