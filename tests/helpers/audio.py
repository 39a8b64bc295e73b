"""Audio made for the tests of the audio layer."""
import numpy as np

# Audio for the audio, command-line and batch tests, made here and written
# with soundfile; a second or two at 16 kHz keeps those tests quick.
AUDIO_RATE = 16000


def chirps(seconds, sample_rate=AUDIO_RATE, seed=0):
    """Short gliding tones with decaying envelopes, one after another.

    Every frame differs from its neighbours (the pitch moves, the level
    decays), so an alignment has a single right answer.
    """
    rng = np.random.default_rng(seed)
    out = np.zeros(int(round(seconds * sample_rate)))
    pos = 0
    while pos < out.size:
        length = int(rng.uniform(0.08, 0.2) * sample_rate)
        t = np.arange(min(length, out.size - pos)) / sample_rate
        f0, f1 = 2.0 ** rng.uniform(7.5, 11.0, 2)
        phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * length / sample_rate))
        envelope = np.exp(-t * rng.uniform(2.0, 12.0)) * np.minimum(1.0, t / 0.005)
        out[pos:pos + t.size] = envelope * (np.sin(phase) + 0.3 * np.sin(2 * phase))
        pos += length
    return 0.5 * out / np.max(np.abs(out))
