import { hasToken, invoke, listenToEvents } from "/assets/bridge.js";
import "/assets/dictation_dock.js";

const status = document.getElementById("status");
const events = document.getElementById("events");
const closeChoice = document.getElementById("close-choice");

// The main window's close asks the page: quit, or keep running in the tray.
// The tray is offered only where a tray host shows it: a window hidden to a
// tray that nobody sees could not be brought back from there.
function askHowToClose(request) {
  document.getElementById("close-background").hidden = request?.trayAvailable !== true;
  closeChoice.hidden = false;
  document.getElementById("close-quit").focus();
}

async function resolveClose(action) {
  closeChoice.hidden = true;
  try {
    await invoke("resolve_main_window_close", { request: { action } });
  } catch (error) {
    show(`The window could not be closed: ${JSON.stringify(error)}`);
  }
}

document.getElementById("close-quit").addEventListener("click", () => resolveClose("quit"));
document.getElementById("close-background").addEventListener("click", () => resolveClose("background"));

function show(text) {
  status.textContent = text;
}

function record(event, payload) {
  if (event === "main-window-close-requested") {
    askHowToClose(payload);
  }
  const item = document.createElement("li");
  item.textContent = `${event} ${JSON.stringify(payload)}`;
  events.prepend(item);
  while (events.children.length > 200) {
    events.lastElementChild.remove();
  }
}

async function start() {
  if (!hasToken()) {
    show("Open the address that Quillmarrow printed at start, with its token.");
    return;
  }
  try {
    const maximized = await invoke("plugin:window|is_maximized", { label: "main" });
    show(maximized ? "Connected (maximized)." : "Connected.");
  } catch (error) {
    show(`The desktop refused the connection: ${JSON.stringify(error)}`);
    return;
  }
  listenToEvents(record, (state) => {
    if (state === "closed") {
      show("Connection lost; reconnecting…");
    } else {
      show("Connected.");
    }
  });
}

start();
