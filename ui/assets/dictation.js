import { hasToken, listenToEvents } from "/assets/bridge.js";

const state = document.getElementById("dictation-state");

const LABELS = {
  "dictation-open": "Listening",
  "dictation-hold": "Holding",
  "dictation-docked": "Docked",
};

if (hasToken()) {
  listenToEvents((event) => {
    if (event in LABELS) {
      state.textContent = LABELS[event];
    }
  });
} else {
  state.textContent = "Not connected";
}
