// The dictation pill: records while the recording shortcut (or the red
// button) is held, transcribes when it comes up, and copies the text to the
// clipboard. The pill grows into a panel with the transcript and the voice
// components' state, and docks into the main window. The pill cuts a long
// message; its expand button then offers the whole of it in the panel.
// Cancel drops a recording or transcription under way. Each recording uses
// the microphone and start sound chosen in the main window's settings.
import { hasToken, invoke, listenToEvents } from "../transport/bridge";
import { loadRecordingSettings, recordRequest } from "../voice/recording";

const body = document.body;
const pillState = document.getElementById("dictation-state");
const panelState = document.getElementById("panel-state");
const levelFill = document.getElementById("level-fill");
const transcript = document.getElementById("transcript");
const panel = document.getElementById("panel");
const setupButton = document.getElementById("setup");
const runtimeText = document.getElementById("runtime");
const setupFailure = document.getElementById("setup-failure");
const expandButton = document.getElementById("expand");
const cancelButton = document.getElementById("cancel");
const EXPAND_LABEL = "Open the panel";

let recording = false;
// Counts recordings and cancels: an answer for an earlier count is stale.
let attempt = 0;
let levelTimer = null;
// Starts and stops run one after another, so that a quick press and release
// never interleave.
let queue = Promise.resolve();

function enqueue(task) {
  queue = queue.then(task, task);
  return queue;
}

function messageOf(error) {
  if (typeof error === "string") {
    return error;
  }
  return error?.message ?? String(error);
}

function show(state, text) {
  body.dataset.state = state;
  pillState.textContent = text;
  pillState.title = text;
  panelState.textContent = text;
  cancelButton.hidden = state !== "recording" && state !== "transcribing";
  // The expand button leads to the whole message, and names it.
  const label = state === "error" ? `Show the whole message: ${text}` : EXPAND_LABEL;
  expandButton.title = label;
  expandButton.setAttribute("aria-label", label);
}

// Why the last setup failed stays in the panel, whatever the status says
// afterwards, until a setup starts again or the components are ready.
function showSetupFailure(text) {
  setupFailure.textContent = text ?? "";
  setupFailure.hidden = !text;
}

function voice(request) {
  return invoke("phase_voice_request", { request });
}

function windowOperation(operation, extra = {}) {
  return invoke("phase_voice_window", { operation, ...extra });
}

function stopLevel() {
  window.clearInterval(levelTimer);
  levelTimer = null;
  levelFill.style.width = "0";
}

function watchLevel() {
  stopLevel();
  levelTimer = window.setInterval(async () => {
    if (!recording) {
      return;
    }
    try {
      const { level } = await voice({ operation: "level" });
      levelFill.style.width = `${Math.min(100, Math.round(Number(level) * 400))}%`;
    } catch {
      // The next tick asks again; a worker that ended shows at the stop.
    }
  }, 100);
}

async function startRecording() {
  if (recording) {
    return;
  }
  recording = true;
  const mine = ++attempt;
  show("recording", "Listening…");
  try {
    await voice(recordRequest(loadRecordingSettings()));
    if (mine === attempt) {
      watchLevel();
    }
  } catch (error) {
    if (mine === attempt) {
      recording = false;
      show("error", messageOf(error));
    }
  }
}

async function stopRecording() {
  if (!recording) {
    return;
  }
  recording = false;
  const mine = attempt;
  stopLevel();
  show("transcribing", "Transcribing…");
  try {
    const result = await voice({ operation: "transcribe" });
    if (mine !== attempt) {
      return;
    }
    const text = String(result?.text ?? "").trim();
    if (!text) {
      show("idle", "Heard nothing");
      return;
    }
    transcript.value = text;
    await voice({ operation: "copy", text });
    show("done", text);
  } catch (error) {
    if (mine === attempt) {
      show("error", messageOf(error));
    }
  }
}

// Stops the speech worker at once, outside the queue: the recording or
// transcription it ends answers late, and that answer is dropped.
async function cancelDictation() {
  attempt += 1;
  recording = false;
  stopLevel();
  try {
    await voice({ operation: "cancel" });
    show("idle", "Cancelled");
  } catch (error) {
    show("error", messageOf(error));
  }
}

async function refreshStatus() {
  try {
    const status = await voice({ operation: "status" });
    setupButton.hidden = Boolean(status.ready) || Boolean(status.installing);
    if (status.ready) {
      showSetupFailure(null);
    }
    if (status.installing) {
      runtimeText.textContent = "Installing the voice components…";
    } else if (status.ready) {
      runtimeText.textContent = "Voice components are installed.";
    } else {
      runtimeText.textContent = status.installationIssue ?? "Voice components are not installed yet.";
      if (body.dataset.state === "idle") {
        show("idle", "Set up voice");
      }
    }
  } catch (error) {
    runtimeText.textContent = messageOf(error);
  }
}

async function setExpanded(expanded) {
  try {
    await windowOperation(expanded ? "expand" : "collapse");
    body.classList.toggle("expanded", expanded);
    panel.hidden = !expanded;
    if (expanded) {
      // The message the pill had to cut is read first.
      if (body.dataset.state === "error") {
        panelState.focus();
      }
      refreshStatus();
    }
  } catch (error) {
    show("error", messageOf(error));
  }
}

function wire() {
  const record = document.getElementById("record");
  record.addEventListener("pointerdown", (event) => {
    record.setPointerCapture(event.pointerId);
    enqueue(startRecording);
  });
  record.addEventListener("pointerup", () => enqueue(stopRecording));
  record.addEventListener("pointercancel", () => enqueue(stopRecording));

  // The pill has no title bar: it is dragged by its middle.
  document.getElementById("pill-body").addEventListener("mousedown", (event) => {
    if (event.button === 0) {
      invoke("plugin:window|start_dragging", {}).catch(() => {});
    }
  });
  cancelButton.addEventListener("click", cancelDictation);
  document.getElementById("expand").addEventListener("click", () => setExpanded(true));
  document.getElementById("collapse").addEventListener("click", () => setExpanded(false));
  document.getElementById("dock").addEventListener("click", () => {
    windowOperation("minimize").catch((error) => show("error", messageOf(error)));
  });
  document.getElementById("copy").addEventListener("click", async () => {
    try {
      await voice({ operation: "copy", text: transcript.value });
      show("done", "Copied");
    } catch (error) {
      show("error", messageOf(error));
    }
  });
  setupButton.addEventListener("click", async () => {
    setupButton.disabled = true;
    showSetupFailure(null);
    runtimeText.textContent = "Installing the voice components…";
    try {
      await voice({ operation: "setup" });
    } catch (error) {
      showSetupFailure(messageOf(error));
    } finally {
      setupButton.disabled = false;
      refreshStatus();
    }
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && body.classList.contains("expanded")) {
      setExpanded(false);
    }
  });
}

async function start() {
  if (!hasToken()) {
    show("error", "Not connected");
    return;
  }
  wire();
  // The events socket's state stays on the body: a hold sent from the main
  // window before the socket is open never reaches this page.
  listenToEvents(
    (event, payload) => {
      if (event === "dictation-hold") {
        enqueue(payload === "pressed" ? startRecording : stopRecording);
      }
    },
    (state) => {
      body.dataset.events = state;
    },
  );
  try {
    await windowOperation("ready");
  } catch (error) {
    show("error", messageOf(error));
    return;
  }
  try {
    await windowOperation("shortcut");
  } catch (error) {
    show("error", messageOf(error));
  }
  refreshStatus();
}

start();
