/*
 * Supplies the complete Python source of the speech worker as one string. In that program a loop
 * takes one request at a time, picks a function by its "operation" and writes the reply as a
 * single line. Recording and recognition share one Speech object: "record" gives it a fresh buffer
 * and a stream, the audio callback fills the buffer under the lock, and "transcribe" stops the
 * stream, takes the buffer away and turns it into text. "transcribe" therefore needs a "record"
 * before it. Started with --setup, the same program downloads the model, then writes the
 * "dictation-ready" marker.
 */
#include "voice/worker_script.h"

namespace qm::voice {

// The speech worker. It reads one JSON request per line on standard input
// and answers each with one line {"ok": true, "value": ...} or
// {"ok": false, "error": "..."}. Recording and recognition need the runtime's
// sounddevice, numpy and faster_whisper; they are imported when first used,
// so "devices" and chimes work before the model is installed.
std::string_view worker_script()
{
    // The raw string lets Python's quotes and backslashes stand unescaped, and it ends at the
    // first )PY" in the text, so the script must not contain that sequence. Standard output
    // carries the replies, so a stray print would break the one-line protocol. At 48000 Hz the
    // buffer holds 60 * 48000 = 2880000 samples; once it is full the callback stops the stream,
    // and "transcribe" can still use what was recorded. Fewer than 4800 samples at that rate, or a
    // peak under 0.002, gives empty text without loading the model. Otherwise 48000 samples are
    // resampled to 16000.
    return R"PY(import json
import math
import os
import sys
import threading

ROOT = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.join(ROOT, "models")
MODEL_NAME = "whisper-base.en"
LINE_LIMIT = 64000
TARGET_RATE = 16000
BUFFER_SECONDS = 60
MIC_MESSAGE = ("Could not open the microphone. Allow Quillmarrow to use the microphone in your "
               "desktop's privacy settings (or its sound settings), then confirm the selected device "
               "is connected. ")

STYLES = [
    [(0.0, 0.22, 330.0, 294.0, 1.0, 0.022)],
    [(0.0, 0.15, 220.0, None, 1.0, 0.020), (0.11, 0.18, 294.0, None, 0.8, 0.024)],
    [(0.0, 0.14, 294.0, None, 1.0, 0.020), (0.105, 0.18, 392.0, None, 0.8, 0.020)],
    [(0.0, 0.14, 349.0, None, 1.0, 0.024), (0.10, 0.18, 262.0, None, 0.8, 0.024)],
    [(0.0, 0.25, 247.0, 330.0, 1.0, 0.032)],
    [(0.0, 0.20, 196.0, 165.0, 1.0, 0.025)],
    [(0.0, 0.25, 220.0, None, 1.0, 0.028), (0.0, 0.25, 277.0, None, 0.65, 0.028),
     (0.0, 0.25, 330.0, None, 0.45, 0.028)],
    [(0.0, 0.12, 247.0, None, 1.0, 0.020), (0.14, 0.14, 247.0, None, 0.7, 0.022)],
]


class Failure(Exception):
    pass


class Speech:
    def __init__(self):
        self.level = 0.0
        self.model = None
        self.model_device = None
        self.stream = None
        self.buffer = None
        self.position = 0
        self.rate = TARGET_RATE
        self.lock = threading.Lock()

    def stop_stream(self):
        stream, self.stream = self.stream, None
        if stream is not None:
            try:
                stream.stop()
            finally:
                stream.close()


def sound_style(request):
    sound = request.get("sound", 2)
    if sound is None:
        sound = 2
    if isinstance(sound, bool) or not isinstance(sound, int) or sound < 0 or sound > 7:
        raise Failure("Choose a start sound from 1 to 8.")
    return sound


def chime_samples(sound, rate):
    import numpy as np
    buffer = np.zeros(int(round(0.40 * rate)), dtype=np.float64)
    for start, d, f, e, gain, a in STYLES[sound]:
        e = f if e is None else e
        count = int(d * rate)
        t = np.arange(count, dtype=np.float64) / rate
        tone = np.sin(2 * math.pi * (f * t + (e - f) * t * t / (2 * d)))
        fade = np.clip((d - t) / 0.020, 0.0, 1.0) ** 2
        envelope = (1 - np.exp(-t / a)) * np.exp(-t / (0.38 * d)) * fade
        offset = int(round(start * rate))
        end = min(len(buffer), offset + count)
        buffer[offset:end] += (tone * envelope * gain)[: end - offset]
    head = buffer[: int(0.28 * rate)]
    rms = float(np.sqrt(np.mean(head * head))) if len(head) else 0.0
    peak = float(np.max(np.abs(buffer))) if len(buffer) else 0.0
    buffer *= min(0.035 / max(rms, 0.000001), 0.14 / max(peak, 0.000001))
    buffer *= 0.40
    return buffer.astype(np.float32)


def play_chime(sound):
    import sounddevice as sd
    info = sd.query_devices(kind="output")
    rate = int(info["default_samplerate"])
    sd.play(chime_samples(sound, rate), samplerate=rate, blocking=False)


def list_devices():
    import sounddevice as sd
    devices = []
    for index, device in enumerate(sd.query_devices()):
        if int(device.get("max_input_channels", 0)) > 0:
            devices.append({"id": index, "name": str(device.get("name", ""))})
    return devices


def record(speech, request):
    import numpy as np
    import sounddevice as sd
    speech.stop_stream()
    device = request.get("device")
    if isinstance(device, bool) or not (device is None or isinstance(device, int)):
        raise Failure("Choose a microphone from the list.")
    try:
        info = sd.query_devices(device, kind="input") if device is not None else sd.query_devices(kind="input")
        rate = int(info["default_samplerate"])
    except sd.PortAudioError as error:
        raise Failure(MIC_MESSAGE + str(error))
    with speech.lock:
        speech.rate = rate
        speech.buffer = np.zeros(rate * BUFFER_SECONDS, dtype=np.float32)
        speech.position = 0
        speech.level = 0.0

    def on_block(indata, frames, time_info, status):
        with speech.lock:
            buffer = speech.buffer
            if buffer is None:
                return
            room = len(buffer) - speech.position
            block = indata[: min(frames, room), 0]
            count = len(block)
            buffer[speech.position: speech.position + count] = block
            speech.position += count
            speech.level = float(np.sqrt(np.mean(block * block))) if count else 0.0
            full = speech.position >= len(buffer)
        if full:
            raise sd.CallbackStop()

    stream = None
    try:
        stream = sd.InputStream(device=device, channels=1, samplerate=rate, dtype="float32", callback=on_block)
        stream.start()
    except sd.PortAudioError as error:
        if stream is not None:
            try:
                stream.close()
            except Exception:
                pass
        speech.buffer = None
        raise Failure(MIC_MESSAGE + str(error))
    speech.stream = stream
    if request.get("chime", True) is not False:
        try:
            play_chime(sound_style(request))
        except Exception:
            pass
    return {"recording": True}


def level(speech):
    with speech.lock:
        return {"level": speech.level, "seconds": speech.position / speech.rate}


def resample(samples, rate):
    import numpy as np
    count = int(round(len(samples) * TARGET_RATE / rate))
    positions = np.arange(count, dtype=np.float64) * rate / TARGET_RATE
    return np.interp(positions, np.arange(len(samples), dtype=np.float64), samples).astype(np.float32)


def recognise(speech, samples, processor):
    if processor not in ("auto", "gpu", "cpu"):
        raise Failure("Choose Auto, GPU, or CPU.")
    if processor == "gpu":
        raise Failure("CUDA voice support is not installed. Choose CPU or Auto.")
    device = "cpu"
    if speech.model is None or speech.model_device != device:
        from faster_whisper import WhisperModel
        speech.model = WhisperModel(os.path.join(MODELS, MODEL_NAME), device=device, compute_type="int8",
                                    cpu_threads=4, local_files_only=True)
        speech.model_device = device
    segments, _ = speech.model.transcribe(samples, language="en", vad_filter=True,
                                          condition_on_previous_text=False)
    text = " ".join(part for part in (segment.text.strip() for segment in segments) if part)
    return {"fallback": None, "processor": "cpu", "text": text}


def transcribe(speech, request):
    import numpy as np
    speech.stop_stream()
    with speech.lock:
        buffer, speech.buffer = speech.buffer, None
        position, rate = speech.position, speech.rate
    if buffer is None:
        raise Failure("Start a recording first.")
    samples = buffer[:position]
    seconds = position / rate
    if len(samples) < rate / 10 or float(np.max(np.abs(samples))) < 0.002:
        return {"seconds": seconds, "text": ""}
    if rate != TARGET_RATE:
        samples = resample(samples, rate)
    processor = request.get("processor", "auto")
    if processor is None:
        processor = "auto"
    result = recognise(speech, samples, processor)
    result["seconds"] = seconds
    return result


def handle(speech, request):
    if not isinstance(request, dict):
        raise Failure("Unknown speech operation.")
    operation = request.get("operation")
    if operation == "preview_chime":
        play_chime(sound_style(request))
        return {"played": True}
    if operation == "devices":
        return list_devices()
    if operation == "level":
        return level(speech)
    if operation == "record":
        return record(speech, request)
    if operation == "transcribe":
        return transcribe(speech, request)
    raise Failure("Unknown speech operation.")


def reply(message):
    sys.stdout.write(json.dumps(message, sort_keys=True, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def serve():
    speech = Speech()
    for line in sys.stdin:
        line = line.rstrip("\n")
        if len(line) > LINE_LIMIT:
            reply({"error": "Request too large.", "ok": False})
            continue
        try:
            reply({"ok": True, "value": handle(speech, json.loads(line))})
        except Exception as error:
            text = str(error) or type(error).__name__
            reply({"error": text, "ok": False})
    try:
        speech.stop_stream()
    except Exception:
        pass


def install_model(revision):
    from huggingface_hub import snapshot_download
    os.makedirs(MODELS, exist_ok=True)
    snapshot_download(repo_id="Systran/faster-whisper-base.en", revision=revision,
                      local_dir=os.path.join(MODELS, MODEL_NAME),
                      allow_patterns=["config.json", "model.bin", "tokenizer.json", "vocabulary.*"])
    with open(os.path.join(ROOT, "dictation-ready"), "w") as marker:
        marker.write("1")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--setup":
        if len(sys.argv) != 4 or sys.argv[2] != "--revision" or not sys.argv[3]:
            sys.exit("usage: worker.py --setup --revision COMMIT")
        install_model(sys.argv[3])
    else:
        serve()
)PY";
}

}  // namespace qm::voice
