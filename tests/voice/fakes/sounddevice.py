# Stands in for the sounddevice package in the voice tests: no sound card
# exists here. Capture plays `fake-audio.f32` (32-bit float samples at 48 kHz,
# read again at each start) from the working folder through the callback;
# playback writes the samples to `fake-chime.f32` there.
import threading

import numpy as np

DEVICES = [
    {"name": "Fake Microphone", "max_input_channels": 1, "max_output_channels": 0, "default_samplerate": 48000.0},
    {"name": "Fake Speakers", "max_input_channels": 0, "max_output_channels": 2, "default_samplerate": 48000.0},
    {"name": "USB Mic", "max_input_channels": 2, "max_output_channels": 0, "default_samplerate": 16000.0},
]


class PortAudioError(Exception):
    pass


class CallbackStop(Exception):
    pass


class _Default:
    device = (0, 1)


default = _Default()


def query_devices(device=None, kind=None):
    if device is None and kind is None:
        return list(DEVICES)
    if device is None:
        device = default.device[0 if kind == "input" else 1]
    if not isinstance(device, int) or device < 0 or device >= len(DEVICES):
        raise PortAudioError("Error querying device %s" % device)
    return dict(DEVICES[device])


def play(data, samplerate=None, blocking=False):
    np.asarray(data, dtype=np.float32).tofile("fake-chime.f32")
    with open("fake-chime.rate", "w") as rate:
        rate.write(str(int(samplerate)))


class InputStream:
    def __init__(self, device=None, channels=1, samplerate=None, dtype="float32", callback=None):
        self.callback = callback
        self.stopped = threading.Event()
        self.thread = None

    def _feed(self):
        samples = np.fromfile("fake-audio.f32", dtype=np.float32)
        for start in range(0, len(samples), 1024):
            if self.stopped.is_set():
                return
            block = samples[start:start + 1024].reshape(-1, 1)
            try:
                self.callback(block, len(block), None, None)
            except CallbackStop:
                return

    def start(self):
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopped.set()
        if self.thread is not None:
            self.thread.join()

    def close(self):
        self.stop()
