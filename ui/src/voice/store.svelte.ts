// Voice dictation as the main window shows it: the local runtime's status
// and setup, the microphones and the start sound chosen for recording, the
// recording shortcut, and the dictation pill (open, docked or hidden), kept
// current by the pill's events.

import { toasts } from "../base/toasts.svelte";
import { errorText } from "../transport/errors";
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
    try {
      this.status = await this.api.status();
      this.statusError = null;
    } catch (error) {
      this.statusError = errorText(error);
    }
  }

  async setup(): Promise<void> {
    this.installing = true;
    this.setupError = null;
    try {
      await this.api.setup();
      toasts.info("The voice components are installed");
    } catch (error) {
      this.setupError = errorText(error);
    } finally {
      this.installing = false;
      void this.refreshStatus();
    }
  }

  /** Asks the speech worker for the microphones; without a worker or a sound card that is a state, not a failure. */
  async listDevices(): Promise<void> {
    this.listing = true;
    try {
      this.devices = { state: "listed", devices: await this.api.devices() };
    } catch (error) {
      this.devices = { state: "unavailable", reason: errorText(error) };
    } finally {
      this.listing = false;
    }
  }

  /** Keeps the changed recording settings for the dictation pill's next recording. */
  changeRecording(changes: Partial<RecordingSettings>): void {
    this.recording = { ...this.recording, ...changes };
    storeRecordingSettings($state.snapshot(this.recording));
  }

  async previewSound(): Promise<void> {
    const sound = this.recording.sound;
    this.preview = null;
    try {
      await this.api.previewChime(sound);
      this.preview = { played: true, text: `Start sound ${sound + 1} played.` };
    } catch (error) {
      this.preview = { played: false, text: errorText(error) };
    }
  }

  /** Stops the speech worker: a recording or transcription under way ends without a transcript. */
  async cancel(): Promise<boolean> {
    try {
      await this.api.cancel();
      return true;
    } catch (error) {
      toasts.failure("Dictation could not be cancelled", error);
      return false;
    }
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
    try {
      await this.api.window(operation);
      if (operation === "hide") this.hidden = true;
      if (operation === "open" || operation === "restore") this.hidden = false;
      return true;
    } catch (error) {
      toasts.failure("Dictation", error);
      return false;
    }
  }

  async setShortcut(keys: number[]): Promise<void> {
    this.shortcutError = null;
    try {
      await this.api.window("shortcut", keys);
      toasts.info("The recording shortcut was set");
    } catch (error) {
      this.shortcutError = errorText(error);
    }
  }

  async pauseShortcut(): Promise<void> {
    this.shortcutError = null;
    try {
      await this.api.window("shortcut-pause");
    } catch (error) {
      this.shortcutError = errorText(error);
    }
  }
}

export const voice = new VoiceStore();
