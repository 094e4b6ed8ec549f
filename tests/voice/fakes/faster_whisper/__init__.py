# Stands in for faster-whisper in the voice tests: the package and its model
# cannot be downloaded here. It records how it was loaded in
# `fake-whisper.log` and "recognises" a description of the audio it was
# given, so a test sees the samples that reached recognition.
import collections

import numpy as np

Segment = collections.namedtuple("Segment", "text")


class WhisperModel:
    def __init__(self, path, device=None, compute_type=None, cpu_threads=None, local_files_only=None):
        with open("fake-whisper.log", "a") as log:
            log.write("load %s %s %s %s %s\n" % (path, device, compute_type, cpu_threads, local_files_only))

    def transcribe(self, audio, language=None, vad_filter=None, condition_on_previous_text=None):
        with open("fake-whisper.log", "a") as log:
            log.write("transcribe %s %s %s\n" % (language, vad_filter, condition_on_previous_text))
        audio = np.asarray(audio)
        return iter([Segment("  heard %d samples " % len(audio)), Segment(" of %s " % audio.dtype)]), None
