# Stands in for huggingface_hub in the voice tests: no model can be
# downloaded here. It writes small model files where the real download would,
# and records the revision asked for in `fake-hub.log`.
import os


def snapshot_download(repo_id=None, revision=None, local_dir=None, allow_patterns=None):
    with open("fake-hub.log", "a") as log:
        log.write("%s %s %s\n" % (repo_id, revision, ",".join(allow_patterns)))
    os.makedirs(local_dir, exist_ok=True)
    for name, text in (("config.json", "{}"), ("model.bin", "weights"), ("tokenizer.json", "{}"),
                       ("vocabulary.txt", "hello\n")):
        with open(os.path.join(local_dir, name), "w") as handle:
            handle.write(text)
    return local_dir
