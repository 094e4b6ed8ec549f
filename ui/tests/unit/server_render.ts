// Components rendered as the server renders them (svelte/server), for what
// they show. Imported first: the window's stores read these as they load,
// and the chat log asks for a ResizeObserver.
const storage = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: { getItem: (key: string) => storage.get(key) ?? null, setItem: (key: string, value: string) => storage.set(key, value) },
  window: globalThis,
  ResizeObserver: class {
    observe() {}
    unobserve() {}
    disconnect() {}
  },
});

export { render } from "svelte/server";
