// The dictation pill: records while the recording shortcut (or the red
// button) is held, transcribes when it comes up, and copies the text to the
// clipboard. The pill grows into a panel with the transcript and the voice
// components' state, and docks into the main window. The pill cuts a long
// message; its expand button then offers the whole of it in the panel.
// Cancel drops a recording or transcription under way. Each recording uses
// the microphone and start sound chosen in the main window's settings.
import { hasToken, invoke, listenToEvents } from "../transport/bridge";
import { errorText as messageOf } from "../transport/errors";
import { loadRecordingSettings, recordRequest } from "../voice/recording";

/** @typedef {import("../voice/api").VoiceStatus} VoiceStatus */

/**
 * The page's element with this id; the page is fixed, so a missing one is a fault of the page.
 * @template {HTMLElement} T
 * @param {string} id
 * @param {{ new (): T; prototype: T }} type
 * @returns {T}
 */
function element(id, type) {
  const found = document.getElementById(id);
  if (!(found instanceof type)) throw new Error(`The dictation page has no ${type.name} #${id}`);
  return found;
}

const body = document.body;
const pillState = element("dictation-state", HTMLElement);
const panelState = element("panel-state", HTMLElement);
const levelFill = element("level-fill", HTMLElement);
const transcript = element("transcript", HTMLTextAreaElement);
const panel = element("panel", HTMLElement);
const setupButton = element("setup", HTMLButtonElement);
const runtimeText = element("runtime", HTMLElement);
const setupFailure = element("setup-failure", HTMLElement);
const expandButton = element("expand", HTMLButtonElement);
const cancelButton = element("cancel", HTMLButtonElement);
const EXPAND_LABEL = "Open the panel";

let recording = false;
// Counts recordings and cancels: an answer for an earlier count is stale.
let attempt = 0;
// Counts what the pill has shown: a status asked for before the pill showed
// something newer (a cancel, a transcript) leaves the pill's words alone.
let shown = 0;
/** @type {number | undefined} */
let levelTimer;
// Starts and stops run one after another, so that a quick press and release
// never interleave.
let queue = Promise.resolve();

/** @param {() => Promise<void>} task */
function enqueue(task) {
  queue = queue.then(task, task);
  return queue;
}

/**
 * @param {string} state
 * @param {string} text
 */
function show(state, text) {
  shown += 1;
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
/** @param {string | null} text */
function showSetupFailure(text) {
  setupFailure.textContent = text ?? "";
  setupFailure.hidden = !text;
}

/**
 * @param {object} request
 * @returns {Promise<unknown>}
 */
function voice(request) {
  return invoke("phase_voice_request", { request });
}

/**
 * @param {string} operation
 * @param {Record<string, unknown>} [extra]
 */
function windowOperation(operation, extra = {}) {
  return invoke("phase_voice_window", { operation, ...extra });
}

function stopLevel() {
  window.clearInterval(levelTimer);
  levelTimer = undefined;
  levelFill.style.width = "0";
}

function watchLevel() {
  stopLevel();
  levelTimer = window.setInterval(async () => {
    if (!recording) {
      return;
    }
    try {
      const { level } = /** @type {{ level: number }} */ (await voice({ operation: "level" }));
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
    const result = /** @type {{ text?: string } | null} */ (await voice({ operation: "transcribe" }));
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
  const asked = shown;
  try {
    const status = /** @type {VoiceStatus} */ (await voice({ operation: "status" }));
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
      if (body.dataset.state === "idle" && shown === asked) {
        show("idle", "Set up voice");
      }
    }
  } catch (error) {
    runtimeText.textContent = messageOf(error);
  }
}

/** @param {boolean} expanded */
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
  const record = element("record", HTMLButtonElement);
  record.addEventListener("pointerdown", (event) => {
    record.setPointerCapture(event.pointerId);
    enqueue(startRecording);
  });
  record.addEventListener("pointerup", () => enqueue(stopRecording));
  record.addEventListener("pointercancel", () => enqueue(stopRecording));

  // The pill has no title bar: it is dragged by its middle.
  element("pill-body", HTMLElement).addEventListener("mousedown", (event) => {
    if (event.button === 0) {
      invoke("plugin:window|start_dragging", {}).catch(() => {});
    }
  });
  cancelButton.addEventListener("click", cancelDictation);
  expandButton.addEventListener("click", () => setExpanded(true));
  element("collapse", HTMLButtonElement).addEventListener("click", () => setExpanded(false));
  element("dock", HTMLButtonElement).addEventListener("click", () => {
    windowOperation("minimize").catch((error) => show("error", messageOf(error)));
  });
  element("copy", HTMLButtonElement).addEventListener("click", async () => {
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
    (pushed) => {
      if (pushed.event === "dictation-hold") {
        enqueue(pushed.payload === "pressed" ? startRecording : stopRecording);
      }
    },
    {
      // A hold sent while cut off is of its moment: the next one is followed.
      onReopen: null,
      onState: (state) => {
        body.dataset.events = state;
      },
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
