// Voice dictation as the main window shows it: the local runtime's status
// and setup, the microphones and the start sound chosen for recording, the
// recording shortcut, and the dictation pill (open, docked or hidden), kept
// current by the pill's events.

import { attempt, settle } from "../base/attempt";
import { toasts } from "../base/toasts.svelte";
import { voiceApi, type VoiceDevice, type VoiceStatus, type VoiceWindowOperation } from "./api";
import { loadRecordingSettings, storeRecordingSettings, type RecordingSettings } from "./recording";

/** The microphones as last asked: not asked yet, listed (maybe none), or not listable and why. */
export type DeviceList = { state: "unknown" } | { state: "listed"; devices: VoiceDevice[] } | { state: "unavailable"; reason: string };

/** What a VoiceStore works with; each defaults to the window's own. */
export interface VoiceStoreOptions {
  api?: typeof voiceApi;
}

export class VoiceStore {
  private readonly api: typeof voiceApi;

  status = $state<VoiceStatus | null>(null);
  statusError = $state<string | null>(null);
  installing = $state(false);
  setupError = $state<string | null>(null);

  devices = $state<DeviceList>({ state: "unknown" });
  listing = $state(false);
  recording = $state<RecordingSettings>(loadRecordingSettings());
  /** The last preview's outcome: what played, or why nothing did. */
  preview = $state<{ played: boolean; text: string } | null>(null);

  open = $state(false);
  docked = $state(false);
  /** Hidden from this window without docking; "open" shows it again. */
  hidden = $state(false);
  shortcutError = $state<string | null>(null);

  constructor(options: VoiceStoreOptions = {}) {
    this.api = options.api ?? voiceApi;
  }

  async refreshStatus(): Promise<void> {
    const read = await settle(() => this.api.status());
    if (read.ok) this.status = read.value;
    this.statusError = read.ok ? null : read.error;
  }

  async setup(): Promise<void> {
    this.installing = true;
    this.setupError = null;
    const installed = await settle(() => this.api.setup());
    if (installed.ok) toasts.info("The voice components are installed");
    else this.setupError = installed.error;
    this.installing = false;
    void this.refreshStatus();
  }

  /** Asks the speech worker for the microphones; without a worker or a sound card that is a state, not a failure. */
  async listDevices(): Promise<void> {
    this.listing = true;
    const listed = await settle(() => this.api.devices());
    this.devices = listed.ok ? { state: "listed", devices: listed.value } : { state: "unavailable", reason: listed.error };
    this.listing = false;
  }

  /** Keeps the changed recording settings for the dictation pill's next recording. */
  changeRecording(changes: Partial<RecordingSettings>): void {
    this.recording = { ...this.recording, ...changes };
    storeRecordingSettings($state.snapshot(this.recording));
  }

  async previewSound(): Promise<void> {
    const sound = this.recording.sound;
    this.preview = null;
    const played = await settle(() => this.api.previewChime(sound));
    this.preview = { played: played.ok, text: played.ok ? `Start sound ${sound + 1} played.` : played.error };
  }

  /** Stops the speech worker: a recording or transcription under way ends without a transcript. */
  async cancel(): Promise<boolean> {
    return (await attempt("Dictation could not be cancelled", () => this.api.cancel())).ok;
  }

  /** Follows the pill's events, and asks where it is (it may be open from before a reload). */
  follow(): () => void {
    const stops = [
      this.api.onOpen((open) => {
        this.open = open;
        if (!open) this.hidden = false;
      }),
      this.api.onDocked((docked) => (this.docked = docked)),
    ];
    void this.api.window("dock-status").catch(() => {});
    return () => stops.forEach((stop) => stop());
  }

  /** One operation on the pill; a refusal becomes a toast and `false`. */
  async operate(operation: VoiceWindowOperation): Promise<boolean> {
    const done = await attempt("Dictation", () => this.api.window(operation));
    if (done.ok && operation === "hide") this.hidden = true;
    if (done.ok && (operation === "open" || operation === "restore")) this.hidden = false;
    return done.ok;
  }

  async setShortcut(keys: number[]): Promise<void> {
    this.shortcutError = null;
    const set = await settle(() => this.api.window("shortcut", keys));
    if (set.ok) toasts.info("The recording shortcut was set");
    else this.shortcutError = set.error;
  }

  async pauseShortcut(): Promise<void> {
    this.shortcutError = null;
    const paused = await settle(() => this.api.window("shortcut-pause"));
    if (!paused.ok) this.shortcutError = paused.error;
  }
}

export const voice = new VoiceStore();
