// The main window's side of dictation: opens and closes the pill, and
// brings it back when it was docked here. It follows the pill's state
// through the "dictation-open" and "dictation-docked" events.
import { hasToken, invoke, listenToEvents } from "/assets/bridge.js";

const toggle = document.getElementById("dictation-toggle");
const restore = document.getElementById("dictation-restore");

let open = false;
let docked = false;

function render() {
  toggle.textContent = open ? "Close dictation" : "Open dictation";
  restore.hidden = !(open && docked);
}

function windowOperation(operation) {
  return invoke("phase_voice_window", { operation }).catch((error) => {
    toggle.title = typeof error === "string" ? error : JSON.stringify(error);
  });
}

if (hasToken()) {
  toggle.addEventListener("click", () => windowOperation("toggle"));
  restore.addEventListener("click", () => windowOperation("restore"));
  listenToEvents((event, payload) => {
    if (event === "dictation-open") {
      open = payload === true;
    } else if (event === "dictation-docked") {
      docked = payload === true;
    } else {
      return;
    }
    render();
  });
  // The pill may be open already (the page was reloaded).
  windowOperation("dock-status");
} else {
  toggle.disabled = true;
}
render();
