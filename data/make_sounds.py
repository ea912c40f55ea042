#!/usr/bin/env python3
"""Writes the program's two notification sounds into data/share/.

    mail2.wav    new mail arrived: three rising bell-like notes
    halvey2.wav  no new mail: two soft falling notes

Both are 16-bit mono PCM WAV at 22050 Hz, small enough to commit. The output depends on
nothing but this script, so running it again gives the same bytes. Run it from anywhere:

    python3 data/make_sounds.py
"""

import math
import os
import struct
import wave

RATE = 22050
PEAK = 0.6 * 32767


def note(frequency, seconds, decay):
    """One bell-like note: a sine with a weaker octave, a 5 ms attack and an exponential tail."""
    frames = int(RATE * seconds)
    attack = int(RATE * 0.005)
    samples = []
    for i in range(frames):
        t = i / RATE
        envelope = math.exp(-decay * t) * min(1.0, i / attack if attack else 1.0)
        # Fade the very end to zero so that notes join without a click.
        tail = min(1.0, (frames - i) / attack)
        value = math.sin(2 * math.pi * frequency * t) + 0.3 * math.sin(4 * math.pi * frequency * t)
        samples.append(value / 1.3 * envelope * tail)
    return samples


def write(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", int(round(s * PEAK))) for s in samples))


def main():
    share = os.path.join(os.path.dirname(os.path.abspath(__file__)), "share")
    os.makedirs(share, exist_ok=True)
    # C6, E6, G6: a short rising chime.
    chime = note(1046.5, 0.12, 9) + note(1318.5, 0.12, 9) + note(1568.0, 0.25, 7)
    write(os.path.join(share, "mail2.wav"), chime)
    # G5, then C5: a quiet falling pair.
    fall = [s * 0.7 for s in note(784.0, 0.14, 8) + note(523.3, 0.24, 7)]
    write(os.path.join(share, "halvey2.wav"), fall)


if __name__ == "__main__":
    main()
