// How dictation records: the microphone, and whether and which start sound
// plays. Both windows read them from this page's storage, which the main
// window's voice settings write; the dictation pill puts them into each
// "record" request.

/** A microphone's device index, or null for the system's default input. */
export interface RecordingSettings {
  device: number | null;
  chime: boolean;
  /** The start sound's style, 0 to 7 (shown as 1 to 8). */
  sound: number;
}

export const RECORDING_SETTINGS_KEY = "quillmarrow.voiceRecording";
export const SOUND_COUNT = 8;
export const DEFAULT_RECORDING: RecordingSettings = { device: null, chime: true, sound: 2 };

const isSound = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0 && (value as number) < SOUND_COUNT;
const isDevice = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0;

/** The stored settings; a missing, damaged or out-of-range member reads as its default. */
export function readRecordingSettings(text: string | null): RecordingSettings {
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = text ? JSON.parse(text) : {};
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) stored = parsed as Record<string, unknown>;
  } catch {
    // A damaged entry is the defaults.
  }
  return {
    device: isDevice(stored.device) ? stored.device : DEFAULT_RECORDING.device,
    chime: typeof stored.chime === "boolean" ? stored.chime : DEFAULT_RECORDING.chime,
    sound: isSound(stored.sound) ? stored.sound : DEFAULT_RECORDING.sound,
  };
}

export function loadRecordingSettings(): RecordingSettings {
  return readRecordingSettings(globalThis.localStorage?.getItem(RECORDING_SETTINGS_KEY) ?? null);
}

export function storeRecordingSettings(settings: RecordingSettings): void {
  globalThis.localStorage?.setItem(RECORDING_SETTINGS_KEY, JSON.stringify(settings));
}

/** The "record" request for the settings: no device means the default input. */
export function recordRequest(settings: RecordingSettings): { operation: "record"; device: number | null; chime: boolean; sound: number } {
  return { operation: "record", device: settings.device, chime: settings.chime, sound: settings.sound };
}
