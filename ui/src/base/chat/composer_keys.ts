// Which key sends a message from the composer: Enter, with or without Ctrl
// (or Cmd), sends; Shift+Enter is a new line; an Enter that ends an input
// method's composition (choosing a word in Japanese, say) only ends it.

export type KeyPress = Pick<KeyboardEvent, "key" | "shiftKey" | "isComposing">;

export const sendsMessage = (event: KeyPress): boolean => event.key === "Enter" && !event.shiftKey && !event.isComposing;
