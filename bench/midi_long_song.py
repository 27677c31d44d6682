#!/usr/bin/python3
"""A four-minute song as true stems, for timing `morvelin-cli midi`.

Writes <OUT_DIR>/long_<part>.wav (44.1 kHz stereo, drums, bass, guitar,
piano, vocals, other; 245 s) with the parts and the renderer of
bench/midi_quality.py: 128 bars at 128 BPM of an eight-chord loop, the guitar
resting 4 bars in 16 and the voice 8 bars in 32 (stretches of digital
silence, as rendered parts have them). Needs what midi_quality.py needs.

usage: bench/midi_long_song.py OUT_DIR
then:  /usr/bin/time -v build/bin/morvelin-cli midi OUT_DIR /tmp/long_midi
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import midi_quality as mq  # noqa: E402


def long_song():
    s = mq.Song("long", 128.0, 0.41, 1)
    s.programs = {"bass": 33, "guitar": 27, "piano": 0, "vocals": 53, "other": 48}
    prog = ["C", "G", "Am", "F", "Dm", "G", "C", "E"] * 16  # 128 bars of 1.875 s
    mq.drums_backbeat(s, len(prog))
    melody = [(0, 1, 76), (1, 0.5, 74), (1.5, 0.5, 72), (2, 1.5, 74), (3.5, 0.5, 72)]
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = mq.chord(c, 1)[0]
        for i in range(8):  # bass: eighths with octave jumps
            s.add("bass", b0 + i / 2.0, 0.45, root + (12 if i in (3, 7) else 0), 100)
        tones = mq.chord(c, 3)
        s.add("piano", b0, 1.9, tones[0] - 12, 90)
        for beat in (0, 2):
            for p in tones:
                s.add("piano", b0 + beat, 1.8, p, 85)
        for beat in (1, 3):  # right-hand octaves
            top = mq.chord(c, 4)[2]
            s.add("piano", b0 + beat, 0.9, top, 88)
            s.add("piano", b0 + beat, 0.9, top + 12, 84)
        if bar % 16 < 12:
            strum = mq.chord(c, 3)[:3] + [mq.chord(c, 3)[0] + 12]
            for i in range(8):
                if i in (0, 3, 4, 6, 7):
                    s.strum("guitar", b0 + i / 2.0, 0.4, strum, 80, down=(i % 2 == 0))
        if bar % 32 < 24:
            if bar % 2 == 0:
                for x, d, p in melody:
                    s.add("vocals", b0 + x, d * 0.95, p - (0 if bar % 4 == 0 else 3), 95)
            else:
                third = mq.chord(c, 4)[1]
                s.add("vocals", b0, 3.5, third + 12 if third < 67 else third, 90)
        for p in mq.chord(c, 4):
            s.add("other", b0, 3.95, p, 70, jitter=0.01)
    return s


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-2])
    mq.render_song(long_song(), sys.argv[1])


if __name__ == "__main__":
    main()
