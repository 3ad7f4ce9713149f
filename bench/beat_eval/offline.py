"""Offline beat trackers run on a track: aubio and Essentia's multifeature and Degara trackers
(npm essentia.js, installed by run.sh into OUT/essentia, a bench-only dependency). They serve
as yardsticks beside the live tracker, and where they agree on a recording, as its reference
beats. Each output is kept under OUT/runs/METHOD/KEY/, KEY naming the tool and the audio."""

import hashlib
import os
import subprocess
import threading

ESSENTIA_VERSION = "0.1.3"
HERE = os.path.dirname(os.path.abspath(__file__))
OFFLINE = ("aubio", "essentia-mf", "essentia-degara")


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()[:16]


def essentia_modules(out):
    return os.path.abspath(os.path.join(out, "essentia", "node_modules"))


def has_essentia(out):
    return os.path.isdir(os.path.join(essentia_modules(out), "essentia.js"))


def tool_key(method, out):
    if method.startswith("aubio"):
        return sha(run(["aubio", "--version"]))
    if method.startswith("essentia"):
        return sha(f"essentia.js {ESSENTIA_VERSION} " + open(os.path.join(HERE, "essentia_beats.js")).read())
    raise ValueError(method)


def beat_times(method, audio, out, key):
    """The method's beat times (seconds) on the 44.1 kHz track `audio`; `key` names the audio.
    The output is cached; its path is returned beside the times."""
    folder = os.path.join(out, "runs", method, tool_key(method, out))
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{os.path.basename(audio).split('.')[0]}-{key}.out")
    if not os.path.exists(path):
        if method == "aubio":
            data = run(["aubio", "beat", audio])
        else:
            samples = f"{path}.{os.getpid()}.{threading.get_ident()}.f32"
            try:
                run(["sox", "-D", audio, "-r", "44100", "-c", "1", "-e", "float", "-b", "32",
                     "-t", "raw", samples])
                data = run(["node", os.path.join(HERE, "essentia_beats.js"), essentia_modules(out),
                            {"essentia-mf": "multifeature", "essentia-degara": "degara"}[method],
                            samples])
            finally:
                if os.path.exists(samples):
                    os.remove(samples)
        temporary = f"{path}.{os.getpid()}.{threading.get_ident()}.part"
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    with open(path) as f:
        return path, sorted(float(line.split()[0]) for line in f if line.strip())
