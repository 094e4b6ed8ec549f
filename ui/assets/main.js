import { hasToken, invoke, listenToEvents } from "/assets/bridge.js";

const status = document.getElementById("status");
const events = document.getElementById("events");

function show(text) {
  status.textContent = text;
}

function record(event, payload) {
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
