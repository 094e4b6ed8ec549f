// The pages' side of the command bridge. In the application's own window the
// web view carries commands through its script-message channel and the shell
// delivers events by calling window.__quillmarrowEvent. In a browser,
// commands are POSTed to /ipc/<name> with the bridge token, and events
// arrive over the WebSocket at /events.

const TOKEN_KEY = "quillmarrow.bridge.token";

// The token comes in the address's fragment once; it is kept for this tab
// and taken out of the address bar.
function readToken() {
  const fragment = new URLSearchParams(window.location.hash.slice(1));
  const fromAddress = fragment.get("token");
  if (fromAddress) {
    window.sessionStorage.setItem(TOKEN_KEY, fromAddress);
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
    return fromAddress;
  }
  return window.sessionStorage.getItem(TOKEN_KEY);
}

const native = window.webkit?.messageHandlers?.quillmarrow;
const nativeListeners = [];
const token = native ? null : readToken();

export function windowLabel() {
  return document.documentElement.dataset.window || "main";
}

export function hasToken() {
  return Boolean(native) || Boolean(token);
}

function base64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = "";
  for (const byte of view) {
    text += String.fromCharCode(byte);
  }
  return btoa(text);
}

async function invokeNative(command, payload, bytes) {
  const message = bytes ? { command, bytes: base64(payload) } : { command, payload };
  const reply = JSON.parse(await native.postMessage(JSON.stringify(message)));
  if (!reply.ok) {
    throw reply.value;
  }
  return reply.value;
}

// Resolves with the command's JSON answer; rejects with its error value.
export async function invoke(command, payload = {}) {
  const bytes = payload instanceof Uint8Array || payload instanceof ArrayBuffer;
  if (native) {
    return invokeNative(command, payload, bytes);
  }
  const response = await fetch("/ipc/" + encodeURIComponent(command), {
    method: "POST",
    headers: {
      Authorization: "Bearer " + token,
      "Content-Type": bytes ? "application/octet-stream" : "application/json",
      "X-Quillmarrow-Window": windowLabel(),
    },
    body: bytes ? payload : JSON.stringify(payload),
  });
  const value = await response.json();
  if (!response.ok) {
    throw value;
  }
  return value;
}

// Calls `onEvent(name, payload)` for every event; reconnects after a drop,
// waiting a little longer each time.
export function listenToEvents(onEvent, onState = () => {}) {
  if (native) {
    // One entry point for the shell; every module of the page may listen.
    nativeListeners.push(onEvent);
    window.__quillmarrowEvent = ({ event, payload }) => {
      for (const listener of nativeListeners) {
        try {
          listener(event, payload);
        } catch (error) {
          console.error(error);
        }
      }
    };
    onState("open");
    return;
  }
  let delay = 250;
  const connect = () => {
    const query = new URLSearchParams({ token, window: windowLabel() });
    const socket = new WebSocket(`ws://${window.location.host}/events?${query}`);
    socket.addEventListener("open", () => {
      delay = 250;
      onState("open");
    });
    socket.addEventListener("message", (message) => {
      const { event, payload } = JSON.parse(message.data);
      onEvent(event, payload);
    });
    socket.addEventListener("close", () => {
      onState("closed");
      window.setTimeout(connect, delay);
      delay = Math.min(delay * 2, 10000);
    });
  };
  connect();
}
