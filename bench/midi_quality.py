#!/usr/bin/python3
"""Quality of the MIDI export, measured on multitrack songs with exact truth.

The script writes a few songs of its own as MIDI (tempos from 70 to 174 BPM,
a swing feel with triplets, octaves (piano, strings, power chords), chords,
fast repeated notes, sung runs, a lead-in of silence before the first beat;
parts drums, bass, piano, guitar, a vocal-like lead and other), renders
every part on its own with fluidsynth into a 44.1 kHz stereo WAV (true
stems), runs `morvelin-cli midi` on the stems and
`morvelin-cli transcribe --raw` on each pitched stem, and prints per part:

  onset F            50 ms onset window, pitch exact, one-to-one maximal matching
  onset+offset F     as above, and the offset within max(50 ms, 20 % of the
                     reference note's duration)
  on-grid            share of the exported notes that start on a line of the
                     file's beat grid through its first-beat marker (1/24 of a
                     beat, which holds every division from quarters to
                     thirty-seconds and triplets)

for the raw notes and for the exported files, and the tempo found against the
truth (a double or half tempo counts as right).

Needs Debian's python3-numpy, python3-mido, fluidsynth and fluid-soundfont-gm
(apt-get install python3-numpy python3-mido fluidsynth fluid-soundfont-gm);
installs nothing itself.

usage: bench/midi_quality.py [--cli build/bin/morvelin-cli] [--work DIR]
                             [--songs a,b | --held-out | --fresh] [--json OUT.json]
                             [--song-steps] [--cases abcd]

--cases measures what separation makes of the stems instead of the true
stems, raw against exported per case: (a) each part exported under every
pitched stem name (a row below raw also gives raw inside the range the
stem's instrument can play, which the export keeps by design); (b) guitar, piano and other summed and exported as
"other", as a network of four sources gives it; (c) each pitched stem with
the other pitched parts leaked in at -12 dB; (d) sung lines of their own
songs (a voice patch with vibrato, every note sung 20 to 60 cents off its
semitone by pitch bend; the truth is the nearest semitone), with the share
of notes up to 49 cents off named at that semitone. The (d) tuning lines:
sung96 (Voice Oohs from A3, 5.5 Hz vibrato of 25 cents), sung132 (Choir
Aahs, whose samples sound about 20 cents flat from A3 to D4), sung76 (a low
male line on Voice Oohs from A2, 4.5 Hz and 40 cents, long notes), sung120
(a high soprano line on Voice Oohs from D4 to E6, 6.5 Hz and 12 cents,
short and repeated notes) and sung108 (a clarinet lead from D4, each note
scooped into from 90 cents below, 5 Hz and 30 cents); sung84 is held out
(--held-out) and sung150 fresh (--fresh).

--held-out measures the songs kept apart from tuning: a 12/8 feel at 104
BPM with an organ pad, a picked bass and guitar comping (waltz104); a soul
ballad at 84 BPM with electric piano, a fingered bass with ghost notes, a
warm pad and a sax-like lead (soul84); ska verses and punk choruses at 168
BPM with off-beat skanks, honky-tonk piano and brass stabs (ska168); a
118 BPM song with synth bass, a square lead, legato strings holding common
tones across chord changes and nylon guitar (synth118). Check a rule there
only after it was chosen on the others, and report it on its own.

--fresh measures two songs that no rule was chosen or checked on, for an
honest final figure: a country two-step at 108 BPM with an acoustic bass
walking into the chord changes, steel-string guitar in boom-chick with runs,
a fiddle lead, an accordion and piano fills (twostep108); a slow gospel song
at 70 BPM in a 12/8 feel with a church organ, a fretless bass, an electric
grand, muted guitar chops, a tenor-sax-like lead with fast runs and an intro
without drums (gospel70). Neither set is part of the default one.

Rendered stems and raw notes are kept in --work (default /tmp/midi_quality)
and reused when the song is unchanged, so a second run only repeats the
export. The cli's stderr goes to <work>/<song>/cli.log.
"""
import argparse
import hashlib
import json
import math
import os
import random
import shutil
import subprocess
import sys
import wave

try:
    import numpy as np
    import mido
except ImportError as e:  # pragma: no cover
    sys.exit(f"midi_quality: {e}; needs Debian's python3-numpy and python3-mido")

RATE = 44100
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
PARTS = ["bass", "guitar", "piano", "vocals", "other"]
ONSET_WINDOW = 0.05
TICKS = 480  # of the rendered songs

# ---------------------------------------------------------------- songs

NOTE_NAMES = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def chord(name, octave=4):
    """Pitches of a triad or seventh chord named like 'Am', 'F', 'G7', 'Dm7'."""
    root = NOTE_NAMES[name[0]] + 12 * (octave + 1)
    rest = name[1:]
    if rest.startswith("#"):
        root += 1
        rest = rest[1:]
    elif rest.startswith("b"):
        root -= 1
        rest = rest[1:]
    minor = rest.startswith("m")
    third = 3 if minor else 4
    tones = [root, root + third, root + 7]
    if rest.endswith("7"):
        tones.append(root + (10 if (minor or rest == "7") else 11))
    return tones


class Song:
    def __init__(self, name, bpm, lead_in, seed):
        self.name = name
        self.bpm = bpm
        self.lead_in = lead_in
        self.rng = random.Random(seed)
        self.parts = {p: [] for p in ["drums"] + PARTS}
        self.programs = {}

    def beat_time(self, beat):
        return self.lead_in + beat * 60.0 / self.bpm

    def add(self, part, beat, beats, pitch, velocity, jitter=0.006):
        """A note at a beat position lasting `beats`; players are never exact:
        a few ms of timing jitter and some velocity variation."""
        start = self.beat_time(beat) + self.rng.gauss(0.0, jitter)
        end = self.beat_time(beat + beats) + self.rng.gauss(0.0, jitter)
        start = max(0.0, start)
        end = max(start + 0.03, end)
        velocity = max(20, min(127, int(velocity + self.rng.gauss(0, 6))))
        self.parts[part].append((start, end, pitch, velocity))

    def strum(self, part, beat, beats, pitches, velocity, spread=0.012, down=True):
        order = pitches if down else list(reversed(pitches))
        for i, p in enumerate(order):
            self.add(part, beat + i * spread * self.bpm / 60.0, beats - i * spread * self.bpm / 60.0, p,
                     velocity - 3 * i)


def drums_backbeat(s, bars, hats_per_beat=2, swing=False, ride=False, fills=True):
    for bar in range(bars):
        b0 = 4 * bar
        for beat in range(4):
            if beat in (0, 2):
                s.add("drums", b0 + beat, 0.25, 36, 110)
            else:
                s.add("drums", b0 + beat, 0.25, 38, 105)
            positions = [0.0, 2.0 / 3.0] if swing else [i / hats_per_beat for i in range(hats_per_beat)]
            for x in positions:
                s.add("drums", b0 + beat + x, 0.2, 51 if ride else 42, 80 if x == 0 else 62)
        if bar % 2 == 1:
            s.add("drums", b0 + 2.5 if not swing else b0 + 2 + 2.0 / 3.0, 0.25, 36, 95)
        if bar % 8 == 0:
            s.add("drums", b0, 1.0, 49, 100)
        if fills and bar % 8 == 7:
            for i in range(4):
                s.add("drums", b0 + 3 + i / 4.0, 0.2, 38 if i % 2 else 45, 90)


def song_pop128():
    s = Song("pop128", 128.0, 0.41, 1)
    s.programs = {"bass": 33, "guitar": 27, "piano": 0, "vocals": 53, "other": 48}
    prog = ["C", "G", "Am", "F"] * 5
    bars = len(prog)
    drums_backbeat(s, bars)
    melody = [(0, 1, 76), (1, 0.5, 74), (1.5, 0.5, 72), (2, 1.5, 74), (3.5, 0.5, 72)]
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = chord(c, 1)[0]
        for i in range(8):  # bass: eighths with octave jumps
            s.add("bass", b0 + i / 2.0, 0.45, root + (12 if i in (3, 7) else 0), 100)
        tones = chord(c, 3)
        s.add("piano", b0, 1.9, tones[0] - 12, 90)  # left hand
        for beat in (0, 2):
            for p in tones:
                s.add("piano", b0 + beat, 1.8, p, 85)
        for beat in (1, 3):  # right-hand octaves
            top = chord(c, 4)[2]
            s.add("piano", b0 + beat, 0.9, top, 88)
            s.add("piano", b0 + beat, 0.9, top + 12, 84)
        gtones = chord(c, 3)[:3] + [chord(c, 3)[0] + 12]
        for i in range(8):
            if i in (0, 3, 4, 6, 7):
                s.strum("guitar", b0 + i / 2.0, 0.4, gtones, 80, down=(i % 2 == 0))
        if bar % 2 == 0:
            for x, d, p in melody:
                s.add("vocals", b0 + x, d * 0.95, p - (0 if bar % 4 == 0 else 3), 95)
        else:
            s.add("vocals", b0, 3.5, chord(c, 4)[1] + 12 if chord(c, 4)[1] < 67 else chord(c, 4)[1], 90)
        for p in chord(c, 4):
            s.add("other", b0, 3.95, p, 70, jitter=0.01)
    return s


def song_shuffle96():
    s = Song("shuffle96", 96.0, 0.23, 2)
    s.programs = {"bass": 32, "guitar": 25, "piano": 0, "vocals": 52, "other": 16}
    prog = ["C7", "F7", "C7", "C7", "F7", "F7", "C7", "C7", "G7", "F7", "C7", "G7"] * 1 + ["C7", "F7", "C7", "C7"]
    bars = len(prog)
    drums_backbeat(s, bars, swing=True, ride=True)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        tones = chord(c, 2)
        walk = [tones[0], tones[1], tones[2], tones[2] + 2]
        for beat in range(4):  # walking bass, a swung pickup on beat 4
            s.add("bass", b0 + beat, 0.6 if beat < 3 else 0.55, walk[beat] - 12, 100)
        s.add("bass", b0 + 3 + 2.0 / 3.0, 0.3, walk[3] - 11, 85)
        ptones = chord(c, 4)
        for beat in range(4):  # piano: chords on the beat, a swung stab after 2 and 4
            for p in ptones[:3]:
                s.add("piano", b0 + beat, 0.55, p, 88 if beat % 2 == 0 else 80)
            if beat in (1, 3):
                for p in ptones[1:]:
                    s.add("piano", b0 + beat + 2.0 / 3.0, 0.3, p, 78)
        gt = chord(c, 3)[:3]
        for beat in range(4):
            s.strum("guitar", b0 + beat, 0.6, gt, 78)
            s.strum("guitar", b0 + beat + 2.0 / 3.0, 0.3, gt, 66, down=False)
        # vocal line: triplet runs and held notes
        base = chord(c, 4)[0] + 7
        if bar % 2 == 0:
            for i, p in enumerate([0, 3, 5, 7, 5, 3]):
                s.add("vocals", b0 + i / 3.0, 0.3, base + p - 12 + 12, 92)
            s.add("vocals", b0 + 2, 1.8, base + 12 - 12, 90)
        else:
            s.add("vocals", b0, 1.0, base + 3, 88)
            s.add("vocals", b0 + 1 + 2.0 / 3.0, 1.2, base, 88)
        for p in chord(c, 4)[1:4]:
            s.add("other", b0, 1.9, p, 72)
            s.add("other", b0 + 2, 1.9, p, 68)
    return s


def song_fast174():
    s = Song("fast174", 174.0, 0.67, 3)
    s.programs = {"bass": 38, "guitar": 27, "piano": 0, "vocals": 53, "other": 81}
    prog = ["Am", "F", "C", "G"] * 7
    bars = len(prog)
    drums_backbeat(s, bars)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = chord(c, 1)[0]
        for i in range(8):
            s.add("bass", b0 + i / 2.0, 0.4, root + (12 if i % 2 else 0), 100)
        top = chord(c, 4)
        for beat in range(4):  # right hand in octaves
            s.add("piano", b0 + beat, 0.9, top[beat % 3], 92)
            s.add("piano", b0 + beat, 0.9, top[beat % 3] + 12, 88)
        s.add("piano", b0, 3.8, chord(c, 2)[0], 85)
        s.add("piano", b0, 3.8, chord(c, 2)[0] + 12, 85)
        g = chord(c, 3)[0]
        for i in range(16):  # fast repeated sixteenths, a double stop
            if i % 4 == 3:
                continue
            s.add("guitar", b0 + i / 4.0, 0.2, g + 7, 85 if i % 4 == 0 else 70, jitter=0.004)
            s.add("guitar", b0 + i / 4.0, 0.2, g + 12, 82 if i % 4 == 0 else 68, jitter=0.004)
        if bar % 2 == 0:
            s.add("vocals", b0, 3.0, chord(c, 4)[2], 95)
            s.add("vocals", b0 + 3, 1.0, chord(c, 4)[1], 90)
        else:
            s.add("vocals", b0, 1.5, chord(c, 4)[1], 92)
            s.add("vocals", b0 + 1.5, 2.0, chord(c, 4)[0], 90)
        arp = chord(c, 5)
        for i in range(8):
            s.add("other", b0 + i / 2.0, 0.45, arp[[0, 1, 2, 1][i % 4]], 80)
    return s


def song_ballad72():
    s = Song("ballad72", 72.0, 1.13, 4)
    s.programs = {"bass": 33, "guitar": 24, "piano": 0, "vocals": 53, "other": 49}
    prog = ["C", "Am", "F", "G", "Em", "Am", "Dm", "G"] * 2
    bars = len(prog)
    for bar in range(bars):  # soft kit: kick, rim, hats in eighths
        b0 = 4 * bar
        for beat in range(4):
            s.add("drums", b0 + beat, 0.25, 36 if beat % 2 == 0 else 37, 95 if beat % 2 == 0 else 80)
            for x in (0.0, 0.5):
                s.add("drums", b0 + beat + x, 0.2, 42, 60)
        if bar % 4 == 0:
            s.add("drums", b0, 2.0, 49, 80)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = chord(c, 1)[0]
        s.add("bass", b0, 1.9, root, 95)
        s.add("bass", b0 + 2, 1.4, root, 90)
        s.add("bass", b0 + 3.5, 0.45, root + 7, 85)
        t = chord(c, 3)
        pattern = [t[0] - 12, t[0], t[1], t[2], t[0] + 12, t[2], t[1], t[0]]
        for i in range(16):  # sixteenth arpeggios, each note held a little
            s.add("piano", b0 + i / 4.0, 0.45, pattern[i % 8], 78 if i % 4 == 0 else 68)
        for i in range(8):
            gp = chord(c, 3)[[0, 2, 1, 2][i % 4]] + (12 if i % 4 == 2 else 0)
            s.add("guitar", b0 + i / 2.0, 0.9, gp, 80)
        melody = [(0, 1.5, 2), (1.5, 0.5, 1), (2, 2, 0)] if bar % 2 == 0 else [(0, 1, 1), (1, 1, 2), (2, 1.5, 1),
                                                                              (3.5, 0.5, 0)]
        for x, d, idx in melody:
            s.add("vocals", b0 + x, d * 0.95, chord(c, 4)[idx] + 12 if chord(c, 4)[idx] < 64 else chord(c, 4)[idx],
                  92)
        for p in chord(c, 3):
            s.add("other", b0, 3.95, p, 65, jitter=0.015)
    return s


def song_funk112():
    s = Song("funk112", 112.0, 0.0, 5)
    s.programs = {"bass": 34, "guitar": 28, "piano": 4, "vocals": 53, "other": 61}
    prog = ["Em7", "Em7", "A7", "A7"] * 5
    bars = len(prog)
    for bar in range(bars):
        b0 = 4 * bar
        for i in range(16):
            x = b0 + i / 4.0
            if i in (0, 6, 10):
                s.add("drums", x, 0.2, 36, 110)
            if i in (4, 12):
                s.add("drums", x, 0.2, 38, 110)
            if i in (7, 15):
                s.add("drums", x, 0.2, 38, 55)  # ghost notes
            s.add("drums", x, 0.1, 42, 75 if i % 2 == 0 else 55, jitter=0.003)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = chord(c, 1)[0]
        line = [(0, 0, 100), (0.75, 12, 90), (1.5, 0, 95), (2, 10, 90), (2.5, 12, 95), (3.25, 7, 85), (3.5, 0, 90)]
        for x, iv, v in line:
            s.add("bass", b0 + x, 0.22, root + iv, v, jitter=0.004)
        gt = chord(c, 4)[1:4]
        for i in range(16):  # sixteenth scratching: every sixteenth, accents on the beat
            if i % 8 == 7:
                continue
            for p in gt:
                s.add("guitar", b0 + i / 4.0, 0.12, p, 90 if i % 4 == 0 else 70, jitter=0.003)
        for x in (0.5, 1.75, 3.0):  # electric piano stabs
            for p in chord(c, 4)[:3]:
                s.add("piano", b0 + x, 0.2, p, 90)
        if bar % 2 == 0:
            for x, d, p in [(0, 0.5, 71), (0.5, 0.5, 74), (1, 1.5, 76), (3, 0.5, 74), (3.5, 0.5, 71)]:
                s.add("vocals", b0 + x, d * 0.9, p - 12, 92)
        else:
            s.add("vocals", b0 + 0.25, 2.5, 69 - 12 + (0 if c.startswith("E") else 2), 90)
        for x in (1.5, 3.5):  # brass
            for p in chord(c, 4)[:3]:
                s.add("other", b0 + x, 0.35, p, 95)
    return s


def song_rock140():
    """Power chords, a piano melody in octaves over held bass notes, a lead
    voice with sixteenth runs and a triplet turn, strings doubled at the octave."""
    s = Song("rock140", 140.0, 0.3, 6)
    s.programs = {"bass": 34, "guitar": 30, "piano": 1, "vocals": 85, "other": 48}
    prog = ["E", "C", "G", "D"] * 5
    bars = len(prog)
    drums_backbeat(s, bars)
    tune = [0, 2, 4, 2]
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        root = chord(c, 1)[0]
        for i in range(8):  # bass: eighths, a sixteenth pickup into the next bar
            s.add("bass", b0 + i / 2.0, 0.4, root, 100 if i % 2 == 0 else 85)
        s.add("bass", b0 + 3.75, 0.2, root + 7, 80)
        low = chord(c, 2)[0]
        low += 12 if low < 40 else 0  # a guitar's low E is the floor
        power = [low, low + 7, low + 12]
        for i in range(8):  # palm-muted eighths, a long chord on the last one
            s.strum("guitar", b0 + i / 2.0, 0.35 if i < 7 else 0.5, power, 90 if i % 2 == 0 else 75, spread=0.006)
        s.add("piano", b0, 3.9, chord(c, 2)[0], 80)  # a held low note
        mel = chord(c, 4)
        for beat in range(4):  # right hand: the melody in octaves
            p = mel[tune[beat] % 3] + (12 if tune[beat] > 2 else 0)
            s.add("piano", b0 + beat, 0.85, p, 90)
            s.add("piano", b0 + beat, 0.85, p + 12, 86)
        top = chord(c, 4)[2]
        if bar % 4 == 0:  # sixteenth run down, then a held note
            for i, iv in enumerate([0, -2, -3, -5, -7, -5, -3, -2]):
                s.add("vocals", b0 + i / 4.0, 0.22, top + iv, 94)
            s.add("vocals", b0 + 2, 1.8, top - 3, 90)
        elif bar % 4 == 2:  # a triplet turn
            for i, iv in enumerate([0, 2, 0]):
                s.add("vocals", b0 + i / 3.0, 0.3, top + iv, 92)
            s.add("vocals", b0 + 1, 2.5, top - 3, 90)
        else:
            s.add("vocals", b0, 1.5, top - 5, 90)
            s.add("vocals", b0 + 2, 1.5, top - 3, 88)
        strings = chord(c, 3)
        for p in strings + [strings[0] + 12]:  # the root doubled at the octave
            s.add("other", b0, 3.9, p, 70, jitter=0.012)
    return s


def song_waltz104():
    """Held out: not looked at while the clean-up's rules are chosen (run it
    with --held-out). A 12/8 feel at 104 BPM: every beat in three, a picked
    bass with pushes on the last third of a beat, guitar comping on the
    off-beats, piano broken chords in triplets, an organ pad, a sung line
    with dotted figures."""
    s = Song("waltz104", 104.0, 0.52, 7)
    s.programs = {"bass": 34, "guitar": 26, "piano": 2, "vocals": 54, "other": 18}
    prog = ["D", "Bm", "G", "A", "F#m", "Bm", "Em7", "A7"] * 2
    bars = len(prog)
    for bar in range(bars):  # kick on 1 and 3, snare on 2 and 4, hats in triplets
        b0 = 4 * bar
        for beat in range(4):
            s.add("drums", b0 + beat, 0.25, 36 if beat % 2 == 0 else 38, 105 if beat % 2 == 0 else 95)
            for k in range(3):
                s.add("drums", b0 + beat + k / 3.0, 0.15, 42, 72 if k == 0 else 55)
        if bar % 4 == 0:
            s.add("drums", b0, 1.5, 49, 90)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        tones = chord(c, 2)
        root = tones[0] - 12 if tones[0] - 12 >= 36 else tones[0]
        for x, p, d in [(0, root, 0.6), (2.0 / 3.0, root, 0.3), (1, root + 7, 0.9), (2, root, 0.6),
                        (2 + 2.0 / 3.0, root + 12, 0.3), (3, root + 7, 0.6), (3 + 2.0 / 3.0, root + 5, 0.3)]:
            s.add("bass", b0 + x, d, p, 95)
        comp = chord(c, 3)
        for beat in (1, 3):  # comping on 2 and 4, a pushed stab before the bar line
            s.strum("guitar", b0 + beat, 0.45, comp, 82, spread=0.008)
        s.strum("guitar", b0 + 3 + 2.0 / 3.0, 0.3, comp, 70, spread=0.008, down=False)
        arp = chord(c, 3) + [chord(c, 3)[0] + 12]
        for beat in range(4):  # piano: a broken chord in triplets on every beat
            for k in range(3):
                s.add("piano", b0 + beat + k / 3.0, 0.3, arp[(beat + k) % 4], 80 if k == 0 else 70)
        s.add("piano", b0, 1.9, chord(c, 2)[0], 78)
        s.add("piano", b0 + 2, 1.9, chord(c, 2)[0], 74)
        top = chord(c, 4)
        if bar % 2 == 0:
            for x, d, p in [(0, 1.5, top[2]), (1.5, 0.5, top[1]), (2, 1.0 + 2.0 / 3.0, top[0]),
                            (3 + 2.0 / 3.0, 1.0 / 3.0, top[1])]:
                s.add("vocals", b0 + x, d * 0.92, p, 92)
        else:
            s.add("vocals", b0, 2.8, top[1], 90)
            s.add("vocals", b0 + 3, 0.9, top[2], 88)
        for p in chord(c, 3)[:3]:  # the organ holds the chord for the bar
            s.add("other", b0, 3.9, p + 12, 68, jitter=0.01)
    return s


def bass_root(name):
    """The root of a chord in a bass's lowest octave (E1 to D#2)."""
    root = chord(name, 1)[0]
    return root + 12 if root < 28 else root


def legato(s, part, beat, voicings, bar_beats, velocity, jitter=0.012):
    """Chords of several voices, one per bar, played legato: a voice that
    keeps its pitch across a chord change is held, not played again."""
    held = [None] * len(voicings[0])  # (start beat, pitch) of each voice
    for i, v in enumerate(voicings + [[None] * len(voicings[0])]):
        x = beat + i * bar_beats
        for k, p in enumerate(v):
            if held[k] is not None and held[k][1] != p:
                s.add(part, held[k][0], x - held[k][0] - 0.05, held[k][1], velocity - 2 * k, jitter=jitter)
                held[k] = None
            if held[k] is None and p is not None:
                held[k] = (x, p)


def song_soul84():
    """Held out. A slow soul ballad at 84 BPM in straight sixteenths: a
    fingered bass with octave jumps, pitched ghost notes and chromatic
    approaches, electric piano in rootless seventh voicings with pushed
    chords, clean guitar arpeggios from bar 5, a warm pad on the upper chord
    tones, and a sax-like lead in two-bar phrases with rests and a pickup
    before the first bar."""
    s = Song("soul84", 84.0, 0.85, 8)
    s.programs = {"bass": 33, "guitar": 27, "piano": 4, "vocals": 65, "other": 89}
    prog = ["EbM7", "Cm7", "Fm7", "Bb7", "AbM7", "Gm7", "Fm7", "Bb7"] * 2 + ["EbM7"]
    bars = len(prog)
    for bar in range(bars):
        b0 = 4 * bar
        if bar == bars - 1:  # the last chord rings
            s.add("drums", b0, 0.5, 36, 100)
            s.add("drums", b0, 2.0, 49, 85)
            break
        for i in range(16):
            x = b0 + i / 4.0
            if i in (0, 7, 10) or (i == 14 and bar % 2 == 1):
                s.add("drums", x, 0.2, 36, 100 if i == 0 else 82)
            if i in (4, 12):
                s.add("drums", x, 0.2, 38, 100)
            if i in (11, 15) and bar % 2 == 0:
                s.add("drums", x, 0.15, 38, 38)  # ghost snare
            if i == 14 and bar % 4 == 3:
                s.add("drums", x, 0.4, 46, 70)  # open hat
            else:
                s.add("drums", x, 0.1, 42, [70, 42, 56, 44][i % 4], jitter=0.004)
        if bar % 8 == 0:
            s.add("drums", b0, 2.0, 49, 88)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        r = bass_root(c)
        if bar == bars - 1:
            s.add("bass", b0, 3.5, r, 96)
            s.add("piano", b0, 3.8, chord(c, 3)[1], 70)
            for p in chord(c, 3)[2:] + [chord(c, 3)[0] + 12, chord(c, 3)[0] + 14]:
                s.add("piano", b0, 3.8, p, 70)
            for p in chord(c, 4)[1:]:
                s.add("other", b0, 3.8, p, 58, jitter=0.015)
            s.add("vocals", b0, 3.5, 70, 84)
            break
        seventh = r + (11 if c.endswith("M7") else 10)
        nxt = bass_root(prog[bar + 1])
        if bar % 2 == 0:
            line = [(0, r, 0.7, 98), (0.75, r, 0.2, 46), (1, r + 12, 0.4, 88), (1.5, r + 7, 0.45, 84),
                    (2.5, r, 0.2, 44), (2.75, r, 0.2, 50), (3, seventh, 0.4, 86), (3.5, r + 12, 0.25, 80),
                    (3.75, nxt - 1, 0.2, 74)]
        else:  # a rest on beat two, the octave pushed
            line = [(0, r, 1.2, 96), (2, r + 7, 0.45, 86), (2.5, r + 12, 0.2, 82), (2.75, r + 12, 0.2, 48),
                    (3, r + 7, 0.45, 84), (3.5, r, 0.4, 90)]
        for x, p, d, v in line:
            s.add("bass", b0 + x, d, p, v, jitter=0.005)
        t = chord(c, 3)
        rootless = [t[1], t[2], t[3], t[0] + 12]  # third, fifth, seventh, root on top
        hits = [(0, 1.4, 78), (1.5, 0.4, 60), (2.5, 1.3, 72)] if bar % 2 == 0 else [(0, 2.0, 74), (3.5, 0.45, 68)]
        for x, d, v in hits:
            for k, p in enumerate(rootless):
                s.add("piano", b0 + x + 0.01 * k, d, p, v - 2 * k)
        if bar >= 4:  # clean guitar: sixteenth arpeggios with gaps
            g = chord(c, 4 if chord(c, 4)[0] <= 65 else 3)[:3]
            g.append(g[0] + 12)
            for x, k in zip([0.5, 1.0, 1.25, 2.5, 3.0, 3.25], [0, 1, 2, 3, 2, 1]):
                s.add("guitar", b0 + x, 0.45, g[k], 70 if x == int(x) else 62, jitter=0.005)
        for p in chord(c, 4)[1:]:  # the pad: third, fifth and seventh, one swell a bar
            s.add("other", b0, 3.9, p, 60, jitter=0.015)
    phrases = {
        "A": [(0, 0.75, 70, 92), (0.75, 0.25, 72, 80), (1, 1.5, 70, 90), (2.5, 0.5, 67, 84), (3, 0.5, 65, 82),
              (3.5, 1.5, 63, 88)],
        "B": [(0.5, 0.5, 63, 86), (1, 0.5, 65, 84), (1.5, 0.25, 67, 80), (1.75, 0.25, 70, 82), (2, 2.0, 72, 94),
              (4.5, 0.5, 70, 84), (5, 1.0, 67, 88), (6, 1.5, 65, 86)],
        "C": [(0, 0.25, 75, 90), (0.25, 0.25, 72, 82), (0.5, 0.5, 70, 86), (1, 1.0, 72, 92), (2, 0.5, 70, 84),
              (2.5, 0.5, 67, 84), (3, 2.5, 70, 90)],
        "D": [(1, 0.5, 60, 78), (1.5, 0.5, 63, 84), (2, 0.75, 65, 88), (2.75, 0.25, 66, 70), (3, 2.0, 67, 90),
              (5.5, 0.5, 63, 80), (6, 1.75, 63, 86)],
    }
    s.add("vocals", -0.5, 0.45, 58, 80)  # a pickup into the first bar
    for slot, name in enumerate(["A", "B", None, "C", "A", "D", "B", "C"]):
        for x, d, p, v in phrases[name] if name else []:
            s.add("vocals", 8 * slot + x, d * 0.93, p, v, jitter=0.008)
    return s


def song_ska168():
    """Held out. Ska verses and punk choruses at 168 BPM: off-beat skanks of
    an overdriven guitar and a honky-tonk piano over a walking picked bass,
    then downstroke power chords, the piano pounding eighths over octaves in
    the left hand and bass eighths on the roots; a brass section in short
    stabs and held hits; a shouted lead with rests."""
    s = Song("ska168", 168.0, 0.12, 9)
    s.programs = {"bass": 34, "guitar": 29, "piano": 3, "vocals": 52, "other": 61}
    verse = ["D", "Bm", "G", "A"]
    chorus = ["G", "A", "F#m", "Bm", "G", "A", "D", "D"]
    prog = [("ska", c) for c in verse * 2] + [("punk", c) for c in chorus] + [("ska", c) for c in verse] + \
           [("punk", c) for c in chorus[4:]]
    bars = len(prog)
    for bar, (kind, c) in enumerate(prog):
        b0 = 4 * bar
        if bar == 0 or kind != prog[bar - 1][0]:
            s.add("drums", b0, 2.0, 49, 105)
        if bar == bars - 1:
            s.add("drums", b0, 0.5, 36, 110)
            s.add("drums", b0, 2.0, 57, 110)
            continue
        for beat in range(4):
            s.add("drums", b0 + beat, 0.2, 36 if beat % 2 == 0 else 38, 108 if beat % 2 == 0 else 100)
            if kind == "ska":
                s.add("drums", b0 + beat + 0.5, 0.2, 42, 80)  # hats on the off-beats
            else:
                for x in (0.0, 0.5):
                    s.add("drums", b0 + beat + x, 0.3, 51, 88 if x == 0 else 70)
        if kind == "punk":
            s.add("drums", b0 + 2.5, 0.2, 36, 96)
        if bar % 4 == 3 and bar < bars - 2:
            for i in range(1, 4):  # a fill after the snare on four
                s.add("drums", b0 + 3 + i / 4.0, 0.2, [38, 47, 45][i - 1], 85 + 4 * i)
    for bar, (kind, c) in enumerate(prog):
        b0 = 4 * bar
        r = bass_root(c)
        tri = chord(c, 4)[:3]
        low = chord(c, 2)[0]
        low += 12 if low < 40 else 0
        if bar == bars - 1:  # the final hit, held
            s.add("bass", b0, 1.8, r, 105)
            s.strum("guitar", b0, 1.9, [low, low + 7, low + 12], 100, spread=0.006)
            for p in [low - 12, low] + tri:
                s.add("piano", b0, 1.9, p, 95)
            for p in tri + [tri[0] + 12]:
                s.add("other", b0, 1.9, p, 100)
            continue
        if kind == "ska":
            nxt = bass_root(prog[bar + 1][1])
            third = r + (3 if c.endswith("m") else 4)
            for beat, p in enumerate([r, third, r + 7, nxt - 1 if nxt - 1 != r + 7 else nxt + 2]):
                s.add("bass", b0 + beat, 0.8, p, 96 if beat == 0 else 86, jitter=0.005)
            for beat in range(4):  # skanks: short upstrokes on every off-beat
                s.strum("guitar", b0 + beat + 0.5, 0.2, tri, 84, spread=0.006, down=False)
                for p in tri:
                    s.add("piano", b0 + beat + 0.5, 0.18, p, 76 if beat % 2 == 0 else 84, jitter=0.005)
            for x in ((1.5, 3.5) if bar % 2 == 0 else (1.5, 2.5)):  # brass stabs
                for p in tri:
                    s.add("other", b0 + x, 0.22, p, 96)
        else:
            for i in range(8):
                s.add("bass", b0 + i / 2.0, 0.42, r, 100 if i % 2 == 0 else 88, jitter=0.004)
                s.strum("guitar", b0 + i / 2.0, 0.4, [low, low + 7, low + 12], 98 if i % 2 == 0 else 84,
                        spread=0.005)
                for p in tri:
                    s.add("piano", b0 + i / 2.0, 0.4, p, 88 if i % 2 == 0 else 72, jitter=0.005)
            lh = chord(c, 2)[0]
            for x in (0, 2):  # left hand in octaves
                s.add("piano", b0 + x, 1.8, lh, 92)
                s.add("piano", b0 + x, 1.8, lh + 12, 88)
            if bar % 2 == 0:  # a held brass hit and a push, then a bar of rest
                for p in tri + [tri[0] + 12]:
                    s.add("other", b0, 1.4, p, 100)
                    s.add("other", b0 + 2.5, 0.4, p, 92)
    phrases = {
        "V1": [(0.5, 0.5, 66), (1, 0.5, 66), (1.5, 0.5, 69), (2, 1, 71), (3, 0.5, 69), (3.5, 0.5, 66),
               (4, 1.5, 64), (5.5, 0.5, 62), (6, 1.5, 64)],
        "V2": [(0.5, 0.5, 62), (1, 0.5, 64), (1.5, 0.5, 66), (2, 0.5, 69), (2.5, 1, 69), (3.5, 0.5, 71),
               (4, 2, 69), (6.5, 0.5, 66), (7, 0.75, 64)],
        "C1": [(0, 1.5, 74), (1.5, 0.5, 73), (2, 1, 71), (3, 1, 69), (4, 1.5, 71), (5.5, 0.5, 69), (6, 2, 66)],
        "C2": [(0, 1, 69), (1, 0.5, 71), (1.5, 0.5, 73), (2, 1.5, 74), (3.5, 0.5, 73), (4, 1, 71), (5, 0.5, 69),
               (5.5, 0.5, 66), (6, 1.5, 62)],
    }
    for slot, name in enumerate([None, "V1", "V2", "V1", "C1", "C2", "C1", "C2", "V2", None, "C1"]):
        for x, d, p in phrases[name] if name else []:
            s.add("vocals", 8 * slot + x, d * 0.9, p, 100 if slot >= 4 and slot != 8 else 90, jitter=0.008)
    s.add("vocals", 88, 1.5, 71, 96)
    s.add("vocals", 92, 1.8, 74, 100)  # the last shout, on the final hit
    return s


def song_synth118():
    """Held out. A minor-key pop song at 118 BPM: a syncopated synth bass in
    sixteenths, a square-wave lead in two-bar phrases high up, string
    ensemble voicings played legato with the common tones held across the
    chord changes (one note over several bars), a fingerpicked nylon guitar
    that drops out for four bars, and a piano entering in bar 5 with pushed
    chords over left-hand octaves."""
    s = Song("synth118", 118.0, 0.33, 10)
    s.programs = {"bass": 39, "guitar": 24, "piano": 0, "vocals": 80, "other": 50}
    prog = ["Am", "Am"] + ["Am", "FM7", "C", "G", "Dm7", "Am", "F", "E7"] * 2 + ["Am", "Am"]
    bars = len(prog)
    for bar in range(bars):
        b0 = 4 * bar
        if bar == bars - 1:
            s.add("drums", b0, 0.4, 36, 100)
            s.add("drums", b0, 2.0, 49, 90)
            break
        for i in range(8):
            x = b0 + i / 2.0
            if i in (0, 4) or (i == 3 and bar % 2 == 1) or (i == 5 and bar >= 2):
                s.add("drums", x, 0.2, 36, 104 if i in (0, 4) else 86)
            if i in (2, 6) and bar >= 2:
                s.add("drums", x, 0.2, 38, 102)
            if i == 7 and bar % 2 == 1:
                s.add("drums", x, 0.4, 46, 72)
            else:
                s.add("drums", x, 0.15, 42, 76 if i % 2 == 0 else 58, jitter=0.004)
        if bar % 8 == 2:
            s.add("drums", b0, 2.0, 49, 92)
    voicing = {"Am": [57, 60, 64, 69], "FM7": [53, 60, 64, 69], "C": [55, 60, 64, 67], "G": [55, 59, 62, 67],
               "Dm7": [57, 60, 62, 65], "F": [57, 60, 65, 69], "E7": [56, 59, 62, 68]}
    legato(s, "other", 8, [voicing[c] for c in prog[2:-1]], 4, 68)
    for bar, c in enumerate(prog):
        b0 = 4 * bar
        r = bass_root(c)
        if bar == bars - 1:  # the end: one chord, held
            s.add("bass", b0, 3.0, r, 96)
            s.add("guitar", b0, 3.5, 45, 80)
            for p in [57, 60, 64]:
                s.add("guitar", b0 + 0.3, 3.2, p, 66)
            for p in [45, 57, 69, 72, 76]:
                s.add("piano", b0, 3.8, p, 76)
            for p in voicing["Am"]:
                s.add("other", b0, 3.8, p, 64, jitter=0.012)
            continue
        fifth = r + 7
        line = [(0, r, 0.5, 100), (0.75, r, 0.22, 80), (1.5, r + 12, 0.4, 90), (2, r, 0.22, 84),
                (2.5, fifth, 0.4, 88), (3.25, r + 12, 0.22, 78), (3.5, r + 10 if bar % 2 else fifth, 0.4, 86)]
        for x, p, d, v in line:
            s.add("bass", b0 + x, d, p, v, jitter=0.004)
        if not 10 <= bar < 14:
            b = chord(c, 2)[0]
            b += 12 if b < 40 else 0
            t = sorted(p if p > b else p + 12 for p in chord(c, 3)[:3])  # above the thumb's note
            b2 = b + 7 if b + 7 <= 52 else b - 5
            for x, p, d, v in [(0, b, 1.9, 80), (0.5, t[0], 0.9, 60), (1, t[1], 0.9, 66), (1.5, t[2], 0.9, 62),
                               (2, b2, 1.9, 76), (2.5, t[1], 0.9, 58), (3, t[2], 0.9, 64), (3.5, t[1], 0.45, 56)]:
                s.add("guitar", b0 + x, d, p, v, jitter=0.007)
        if 4 <= bar:
            lh = chord(c, 2)[0]
            s.add("piano", b0, 1.9, lh, 82)
            s.add("piano", b0, 1.9, lh + 12, 78)
            rh = chord(c, 4)
            for x, d, v in [(0, 0.45, 80), (1.5, 0.9, 72), (3, 0.4, 76), (3.5, 0.45, 66)]:
                if x == 3.5 and bar % 2 == 0:
                    continue
                for p in rh:
                    s.add("piano", b0 + x, d, p, v)
    phrases = {
        "P1": [(0, 0.75, 76), (0.75, 0.75, 74), (1.5, 0.5, 72), (2, 1.5, 74), (3.5, 0.25, 72), (3.75, 0.25, 71),
               (4, 2.5, 69)],
        "P2": [(0.5, 0.5, 69), (1, 0.5, 72), (1.5, 0.5, 76), (2, 1, 79), (3, 0.5, 77), (3.5, 0.5, 76), (4, 1, 74),
               (5, 0.5, 72), (5.5, 2, 74)],
        "P3": [(0, 0.25, 81), (0.25, 0.25, 79), (0.5, 0.25, 77), (0.75, 0.25, 76), (1, 1.5, 77), (2.5, 0.5, 76),
               (3, 1, 74), (4, 0.75, 71), (4.75, 0.25, 74), (5, 2.5, 68)],
        "P4": [(0, 1, 77), (1, 1, 76), (2, 2, 74), (4, 0.5, 72), (4.5, 0.5, 71), (5, 2, 72)],
        "end": [(0, 3.5, 76), (4, 0.5, 72), (4.5, 0.5, 71), (5, 2.5, 69)],
    }
    for slot, name in enumerate([None, "P1", "P2", "P4", "P3", None, "P2", "P4", "P3", "end"]):
        for x, d, p in phrases[name] if name else []:
            s.add("vocals", 8 * slot + x, d * 0.92, p, 94 if d >= 1 else 86, jitter=0.005)
    return s


def song_twostep108():
    """Fresh: a country two-step at 108 BPM in G: an acoustic bass on roots
    and fifths with walk-ups and walk-downs into the chord changes, a
    steel-string guitar in boom-chick (a bass note, then a strum) with runs
    on the low strings at the ends of sections, a fiddle lead in phrases with
    rests and a kick-off in the intro, an accordion holding chords in the
    verses and pushing off-beats in the chorus, and a piano that only plays
    fills (slip notes into sixths) where the fiddle rests."""
    s = Song("twostep108", 108.0, 0.74, 11)
    s.programs = {"bass": 32, "guitar": 25, "piano": 0, "vocals": 40, "other": 21}
    intro = ["G", "D"]
    verse = ["G", "G", "C", "G", "G", "Em", "D", "D"]
    chorus = ["C", "C", "G", "G", "C", "D", "G", "G"]
    tail = ["G", "C", "D", "G"]
    sections = [("intro", intro), ("verse", verse), ("chorus", chorus), ("verse", tail)]
    prog = [(kind, c) for kind, bars_ in sections for c in bars_] + [("end", "G")]
    bars = len(prog)
    scale = [p for p in range(26, 90) if p % 12 in (7, 9, 11, 0, 2, 4, 6)]  # G major
    bass_roots = {"G": 31, "C": 36, "D": 38, "Em": 40}
    # guitar: the bass note, the alternating bass, the strings strummed above
    shapes = {"G": (43, 50, [50, 55, 59, 67]), "C": (48, 43, [52, 55, 60, 64]), "D": (50, 45, [57, 62, 66]),
              "Em": (40, 47, [52, 55, 59, 64])}
    squeeze = {"G": [55, 59, 62, 67], "C": [55, 60, 64, 67], "D": [54, 57, 62, 66], "Em": [55, 59, 64, 67]}
    for bar, (kind, c) in enumerate(prog):  # drums
        b0 = 4 * bar
        if kind == "end":
            s.add("drums", b0, 0.5, 36, 105)
            s.add("drums", b0, 2.5, 49, 100)
            break
        if bar == 0 or kind != prog[bar - 1][0]:
            s.add("drums", b0, 2.0, 49, 96)
        for beat in range(4):
            if beat % 2 == 0:
                s.add("drums", b0 + beat, 0.25, 36, 100 if beat == 0 else 92)
            else:
                s.add("drums", b0 + beat, 0.2, 38 if kind == "chorus" else 37, 96 if kind == "chorus" else 84)
            for x in (0.0, 0.5):
                s.add("drums", b0 + beat + x, 0.15, 51 if kind == "chorus" else 42, 74 if x == 0 else 52,
                      jitter=0.004)
        if bar + 1 < bars and prog[bar + 1][0] != kind:  # a snare pickup into the next section
            for i in range(2):
                s.add("drums", b0 + 3.5 + i / 4.0, 0.15, 38, 70 + 12 * i)
    for bar, (kind, c) in enumerate(prog):
        b0 = 4 * bar
        r = bass_roots[c]
        bass_note, alt, strum = shapes[c]
        if kind == "end":
            s.add("bass", b0, 2.5, r, 100)
            s.strum("guitar", b0, 3.0, [43, 47, 50, 55, 59, 67], 92, spread=0.02)
            for p in squeeze[c]:
                s.add("other", b0, 3.0, p, 80)
            for p in [55, 59, 67, 71]:
                s.add("piano", b0 + 0.02, 2.8, p, 72)
            s.add("vocals", b0, 2.8, 79, 94)
            break
        nxt = prog[bar + 1][1]
        fifth = r + 7 if r < 36 else r - 5
        if nxt != c and bar % 2 == 1:  # walk into the next chord on beats 2 to 4
            target = bass_roots[nxt]
            if target > r or r - target <= 4:  # up into it
                walk = [p for p in scale if p < target][-3:]
            else:  # down into it
                walk = list(reversed([p for p in scale if p > target][:3]))
            s.add("bass", b0, 0.9, r, 100, jitter=0.005)
            for k, p in enumerate(walk):
                s.add("bass", b0 + 1 + k, 0.85, p, 88 + 3 * k, jitter=0.005)
        else:
            s.add("bass", b0, 0.9, r, 100, jitter=0.005)
            s.add("bass", b0 + 2, 0.9, fifth, 90, jitter=0.005)
            if kind == "chorus" and bar % 2 == 0:  # a pickup from below into the root
                s.add("bass", b0 + 3.5, 0.4, [p for p in scale if p < r][-1], 74, jitter=0.005)
        run = (bar + 1 < bars and prog[bar + 1][0] != kind) or bar == 0
        # guitar: boom-chick, or the bass note and a run on the low strings
        s.add("guitar", b0, 0.9, bass_note, 92, jitter=0.004)
        s.strum("guitar", b0 + 1, 0.45, strum, 80, spread=0.01)
        if run:  # eighths on the low strings, up from the bass note or down to it
            lows = [p for p in scale if 40 <= p <= bass_note + 5]
            start = lows.index(bass_note)
            steps = [1, 2, 1, 0] if bar % 2 == 0 else [3, 2, 1, 0]
            for k, i in enumerate(steps):
                s.add("guitar", b0 + 2 + k / 2.0, 0.42, lows[start + i], 86 if k % 2 == 0 else 76, jitter=0.004)
        else:
            s.add("guitar", b0 + 2, 0.9, alt, 88, jitter=0.004)
            s.strum("guitar", b0 + 3, 0.45, strum, 78, spread=0.01)
            if kind == "chorus":
                s.strum("guitar", b0 + 3.5, 0.4, strum, 64, spread=0.008, down=False)
        if kind == "verse":  # accordion: the chord held through the bar, the bellows turned halfway
            for p in squeeze[c]:
                s.add("other", b0, 1.9, p, 66, jitter=0.01)
                s.add("other", b0 + 2, 1.85, p, 60, jitter=0.01)
        elif kind == "chorus":
            for x in (0.5, 1.5, 2.5, 3.5):
                for p in squeeze[c][1:]:
                    s.add("other", b0 + x, 0.3, p, 78 if x in (1.5, 3.5) else 70, jitter=0.005)
    fills = {  # piano, where the fiddle rests: a slip note into a third, sixths walking down
        "a": [(0, 0.12, 70, 66), (0.25, 0.7, 71, 80), (0.25, 0.7, 79, 74), (1, 0.45, 69, 70), (1, 0.45, 78, 66),
              (1.5, 0.45, 67, 74), (1.5, 0.45, 76, 68), (2, 1.4, 67, 64), (2, 1.4, 71, 60), (2, 1.4, 74, 60)],
        "b": [(0, 0.12, 65, 62), (0.25, 0.45, 66, 76), (0.25, 0.45, 74, 70), (0.75, 0.2, 67, 70), (1, 0.45, 71, 82),
              (1.5, 0.45, 69, 72), (2, 0.9, 66, 72), (2, 0.9, 72, 66)],
    }
    for bar, name, x0 in [(1, "b", 2), (5, "a", 1), (9, "b", 2), (13, "a", 1), (17, "a", 2), (21, "b", 1)]:
        for x, d, p, v in fills[name]:
            s.add("piano", 4 * bar + x0 + x, d, p, v, jitter=0.004)
    phrases = {  # the fiddle: two bars each, in G
        "kick": [(0, 0.25, 74), (0.25, 0.25, 76), (0.5, 0.5, 79), (1, 0.5, 76), (1.5, 0.5, 74), (2, 0.5, 71),
                 (2.5, 0.5, 74), (3, 1.0, 71), (4, 0.5, 69), (4.5, 0.5, 67), (5, 0.5, 66), (5.5, 0.5, 69),
                 (6, 1.5, 67)],
        "V1": [(0.5, 0.5, 71), (1, 0.5, 74), (1.5, 0.5, 74), (2, 1.5, 76), (3.5, 0.5, 74), (4, 1.0, 71),
               (5, 1.0, 67)],
        "V2": [(0, 1.0, 72), (1, 0.5, 71), (1.5, 0.5, 69), (2, 2.0, 67), (4.5, 0.5, 71), (5, 0.5, 74),
               (5.5, 0.5, 76), (6, 1.0, 74)],
        "V3": [(0.5, 0.5, 74), (1, 1.0, 79), (2, 0.5, 78), (2.5, 0.5, 76), (3, 1.0, 74), (4, 0.5, 76),
               (4.5, 0.25, 78), (4.75, 0.25, 76), (5, 1.0, 74), (6, 1.5, 69)],
        "V4": [(0, 0.5, 66), (0.5, 0.5, 69), (1, 1.0, 74), (2, 1.0, 72), (3, 0.5, 69), (3.5, 0.5, 66),
               (4, 3.0, 67)],
        "C1": [(0, 1.5, 76), (1.5, 0.5, 79), (2, 1.0, 79), (3, 1.0, 76), (4, 0.5, 74), (4.5, 0.5, 71),
               (5, 2.0, 74)],
        "C2": [(0, 0.5, 76), (0.5, 0.5, 79), (1, 0.5, 81), (1.5, 0.5, 79), (2, 1.0, 76), (3, 0.75, 74),
               (3.75, 0.25, 76), (4, 1.0, 74), (5, 0.5, 71), (5.5, 0.5, 69), (6, 1.5, 67)],
    }
    for slot, name in enumerate(["kick", "V1", "V2", "V3", "V4", "C1", "C2", "C1", "C2", "V1", "V4"]):
        for x, d, p in phrases[name]:
            s.add("vocals", 8 * slot + x, d * 0.9, p, 96 if d >= 1 else 84 + (6 if x == int(x) else 0),
                  jitter=0.007)
    return s


def song_gospel70():
    """Fresh: a slow gospel song at 70 BPM in a 12/8 feel (every beat in
    three), in Ab with two chords a bar, passing diminished chords and a
    minor four: a church organ holding the chords, a fretless bass in long
    notes with triplet approach notes, an electric grand with a triplet pulse
    over left-hand octaves and rolled chords in the intro, muted guitar chops
    on the backbeat, and a tenor-sax-like lead in long notes with fast runs
    in sextuplets. The intro has no drums."""
    s = Song("gospel70", 70.0, 1.6, 12)
    s.programs = {"bass": 35, "guitar": 28, "piano": 2, "vocals": 66, "other": 19}
    t = 1.0 / 3.0
    # a chord: its bass note and its pitch classes
    chords = {"Ab": (32, [8, 0, 3]), "Ab/C": (36, [8, 0, 3]), "Db": (37, [1, 5, 8]), "Ddim": (38, [2, 5, 8, 11]),
              "Ab/Eb": (39, [8, 0, 3]), "F7": (29, [5, 9, 0, 3]), "Bbm7": (34, [10, 1, 5, 8]),
              "Eb7": (39, [3, 7, 10, 1]), "Ab7": (32, [8, 0, 3, 6]), "Dbm": (37, [1, 4, 8]),
              "Cm7": (36, [0, 3, 7, 10])}
    intro = [("Ab", "Ab/C"), ("Db", "Eb7")]
    verse = [("Ab", "Ab/C"), ("Db", "Ddim"), ("Ab/Eb", "F7"), ("Bbm7", "Eb7"), ("Ab", "Ab7"), ("Db", "Dbm"),
             ("Cm7", "F7"), ("Bbm7", "Eb7")]
    climax = [("Db", "Ddim"), ("Ab/Eb", "F7"), ("Bbm7", "Eb7"), ("Ab", "Ab7")]
    tag = [("Db", "Dbm"), ("Ab/Eb", "Eb7")]
    prog = [("intro", h) for h in intro] + [("verse", h) for h in verse] + [("climax", h) for h in climax] + \
           [("tag", h) for h in tag] + [("end", ("Ab", "Ab"))]
    bars = len(prog)

    def voice(pcs, low):
        return sorted(low + (pc - low) % 12 for pc in pcs)

    for bar, (kind, _) in enumerate(prog):  # drums from the verse on
        b0 = 4 * bar
        if kind == "intro":
            continue
        if kind == "end":
            s.add("drums", b0, 0.5, 36, 100)
            s.add("drums", b0, 3.0, 49, 92)
            break
        if kind != prog[bar - 1][0]:
            s.add("drums", b0, 2.5, 49 if kind != "tag" else 57, 90)
        for beat in range(4):
            if beat % 2 == 0:
                s.add("drums", b0 + beat, 0.3, 36, 100 if beat == 0 else 90)
            else:
                s.add("drums", b0 + beat, 0.3, 38, 104 if kind == "climax" else 94)
            for k in range(3):
                s.add("drums", b0 + beat + k * t, 0.2, 42 if kind != "climax" else 51, [70, 44, 54][k],
                      jitter=0.005)
        s.add("drums", b0 + 1 + 2 * t, 0.2, 36, 72)  # the kick pushing into beat three
        if bar + 1 < bars and prog[bar + 1][0] != kind:  # a fill in triplets down the toms
            for k, p in enumerate([48, 48, 45, 45, 43, 43]):
                s.add("drums", b0 + 2 + 2 * t + k * t / 2, 0.15, p, 80 + 3 * k)
    for bar, (kind, halves) in enumerate(prog):
        b0 = 4 * bar
        if kind == "end":
            bass, pcs = chords["Ab"]
            s.add("bass", b0, 3.5, bass, 98)
            for p in voice(pcs, 56) + [68]:
                s.add("other", b0, 3.8, p, 72, jitter=0.01)
            s.add("piano", b0, 3.6, bass + 12, 84)
            s.add("piano", b0, 3.6, bass + 24, 80)
            s.strum("piano", b0 + 0.05, 3.4, voice(pcs, 63) + [75, 80], 78, spread=0.03)
            s.add("vocals", b0, 3.4, 68, 92)
            break
        for h, name in enumerate(halves):
            x0 = b0 + 2 * h
            bass, pcs = chords[name]
            if h == 0:
                nxt = chords[halves[1]][0]
            elif bar + 1 < bars:
                nxt = chords[prog[bar + 1][1][0]][0]
            else:
                nxt = bass
            # fretless bass: the root held, then a triplet pickup into the next
            if kind == "intro":
                s.add("bass", x0, 1.9, bass, 86, jitter=0.01)
            elif (bar + h) % 3 == 2 and nxt != bass:
                s.add("bass", x0, 1.3, bass, 96, jitter=0.006)
                s.add("bass", x0 + 1 + t, t * 0.9, bass + 12, 74, jitter=0.006)
                s.add("bass", x0 + 1 + 2 * t, t * 0.9, nxt - 1 if nxt - 1 != bass else nxt + 2, 82, jitter=0.006)
            else:
                s.add("bass", x0, 1.6 if nxt != bass else 1.9, bass, 96 - 6 * h, jitter=0.006)
                if nxt != bass and h == 1:
                    s.add("bass", x0 + 1 + 2 * t, t * 0.9, nxt + (2 if nxt < 44 else -2), 78, jitter=0.006)
            # the organ holds each chord; the root on top in the climax
            organ = voice(pcs, 55)
            if kind == "climax":
                organ = organ + [organ[0] + 12]
            for k, p in enumerate(organ):
                s.add("other", x0, 1.92, p, 66 - 2 * k + (8 if kind == "climax" else 0), jitter=0.012)
            # the electric grand: rolled chords in the intro, a triplet pulse later
            rh = [p for p in voice(pcs, 63) if p != bass + 24]  # not the left hand's top again
            if kind == "intro":
                s.add("piano", x0, 1.9, bass + 12, 80)
                held = 0.95 if bar == 1 and h == 1 else 1.8  # the hand leaves for the run down
                s.strum("piano", x0 + 0.02, held, rh, 76, spread=0.04)
            else:
                s.add("piano", x0, 1.85, bass + 12, 86)
                s.add("piano", x0, 1.85, bass + 24, 80)
                for beat in range(2):
                    for k in ((0, 2) if kind == "verse" else (0, 1, 2)):
                        for p in rh:
                            s.add("piano", x0 + beat + k * t, t * 0.85, p, 80 if k == 0 else 64)
            # muted guitar: chops on the backbeat, a pickup chop now and then
            if kind != "intro":
                g = voice(pcs[:3], 62)
                s.strum("guitar", x0 + 1, 0.15, g, 84, spread=0.005)
                if (bar + h) % 2 == 1:
                    s.strum("guitar", x0 + 1 + 2 * t, 0.12, g, 62, spread=0.005, down=False)
    six = 1.0 / 6.0
    for k, p in enumerate([80, 77, 75, 72, 70, 67]):  # the intro's turnaround: a run down in sextuplets
        s.add("piano", 7 + k * six, six * 0.9, p, 76 - 2 * k, jitter=0.004)
    phrases = {  # the tenor: two bars each, rests between
        "S1": [(1, 2 * t, 63), (1 + 2 * t, t, 65), (2, 2.0, 68), (4 + t, t, 70), (4 + 2 * t, t, 68), (5, 1.0, 65),
               (6, 1.6, 68)],
        "S2": [(0, t, 60), (t, t, 63), (2 * t, t, 65), (1, 3.0, 68), (4 + 2 * t, t, 66), (5, 2 * t, 65),
               (5 + 2 * t, t, 63), (6, 1.7, 60)],
        "S3": [(0, 2.0, 72), (2, six, 75), (2 + six, six, 72), (2 + 2 * six, six, 70), (2 + 3 * six, six, 68),
               (2 + 4 * six, six, 66), (2 + 5 * six, six, 65), (3, 1.0, 63), (4, 3.0, 68)],
        "S4": [(0.5 + t, t / 2, 63), (1, 1.0, 65), (2, 2 * t, 68), (2 + 2 * t, t, 70), (3, 2.0, 72),
               (5 + t, six, 70), (5 + t + six, six, 68), (5 + 2 * t, six, 67), (5 + 2 * t + six, six, 65),
               (6, 1.5, 63)],
        "H1": [(0, 2.0, 73), (2, 1.0, 71), (3, t, 72), (3 + t, t, 74), (3 + 2 * t, t, 75), (4, 2.0, 75),
               (6, 2 * t, 72), (6 + 2 * t, t, 70)],
        "H2": [(0, 2.0, 72), (2, six, 75), (2 + six, six, 73), (2 + 2 * six, six, 72), (2 + 3 * six, six, 70),
               (2 + 4 * six, six, 68), (2 + 5 * six, six, 65), (3, 1.0, 68), (4, 2.5, 72), (6.5 + t, t, 68)],
        "T": [(0, 1.0, 65), (1, 2 * t, 68), (1 + 2 * t, t, 65), (2, 2.0, 64), (4, 1.5, 72), (6, six, 67),
              (6 + six, six, 68), (6 + 2 * six, 2 * t, 70)],
    }
    for slot, name in enumerate([None, "S1", "S2", "S3", "S4", "H1", "H2", "T"]):
        for x, d, p in phrases[name] if name else []:
            s.add("vocals", 8 * slot + x, d * 0.94, p, 94 if d >= 1 else 80 + (8 if slot >= 5 else 0),
                  jitter=0.008)
    return s


SONGS = {f.__name__[5:]: f for f in [song_pop128, song_shuffle96, song_fast174, song_ballad72, song_funk112,
                                     song_rock140]}
# Songs kept apart from the ones rules are tuned on: measured only with
# --held-out, and reported on their own.
HELD_OUT = {f.__name__[5:]: f for f in [song_waltz104, song_soul84, song_ska168, song_synth118]}
# Songs nobody has looked at while choosing or checking a rule: measured
# only with --fresh, for the figure reported at the end.
FRESH = {f.__name__[5:]: f for f in [song_twostep108, song_gospel70]}

# ---------------------------------------------------------------- sung lines

# Case (d): a sung line on a voice patch with vibrato, every note sung off
# its semitone by 20 to 60 cents (pitch bend, a bend range of two
# semitones). The truth is the nearest semitone: up to 49 cents off that is
# the written note, from 51 cents on its neighbour.
BEND_PER_SEMITONE = 4096
VIBRATO_HZ = 5.5
VIBRATO_CENTS = 25.0  # peak, reached 0.2 s after the vibrato sets in
VIBRATO_DELAY = 0.15


def sung_song(name, bpm, program, seed, bars=32, base=57, vibrato_hz=VIBRATO_HZ, vibrato_cents=VIBRATO_CENTS,
              lengths=(0.5, 1.0, 1.0, 1.5, 2.0, 3.0), steps=(-2, -1, -1, 1, 1, 2), scoop_cents=0.0):
    """A sung line from `base` (plus 0, 2 or 5) over a major scale. With
    scoop_cents, each note is entered from that far below, gliding up to its
    pitch over SCOOP_TIME."""
    s = Song(name, bpm, 0.3, seed)
    s.programs = {"vocals": program}
    s.cents = {"vocals": []}
    s.bends = {"vocals": []}
    drums_backbeat(s, bars, fills=False)
    scale = [0, 2, 4, 5, 7, 9, 11, 12, 14, 16]
    base = base + s.rng.choice([0, 2, 5])
    beat = 0.0
    degree = 4
    while beat < 4 * bars - 2:
        beats = s.rng.choice(lengths)
        degree = max(0, min(len(scale) - 1, degree + s.rng.choice(steps)))
        cents = s.rng.uniform(20.0, 60.0) * s.rng.choice([-1, 1])
        if 49.0 < abs(cents) < 51.0:  # too close to the middle to say
            cents = math.copysign(47.0, cents)
        s.add("vocals", beat, beats * 0.92, base + scale[degree], 92, jitter=0.008)
        s.cents["vocals"].append(cents)
        start, end = s.parts["vocals"][-1][:2]
        t = start
        while t < end:
            depth = 0.0
            if t - start > VIBRATO_DELAY:
                depth = vibrato_cents * min(1.0, (t - start - VIBRATO_DELAY) / 0.2)
            c = cents + depth * math.sin(2 * math.pi * vibrato_hz * (t - start - VIBRATO_DELAY))
            c -= scoop_cents * max(0.0, 1.0 - (t - start) / SCOOP_TIME)
            s.bends["vocals"].append((t, max(-8192, min(8191, int(round(c / 100.0 * BEND_PER_SEMITONE))))))
            t += 0.01
        beat += beats + s.rng.choice([0.0, 0.0, 0.5])
    return s


SCOOP_TIME = 0.08

# Tuning set, and one each for --held-out and --fresh. The tuning lines:
# sung96 (Voice Oohs from A3, the common vibrato); sung132 (Choir Aahs,
# whose samples in this soundfont sound about 20 cents flat from A3 to D4,
# so that a note meant 30 to 49 cents flat there is heard over 50 cents
# flat and its truth is the semitone above what is heard); sung76 (a low
# male line on Voice Oohs from A2, slower and wider vibrato, 4.5 Hz and 40
# cents, long notes); sung120 (a high soprano line on Voice Oohs from D4 to
# E6, fast and narrow vibrato, 6.5 Hz and 12 cents, short and repeated
# notes); sung108 (a clarinet lead from D4, each note scooped into from 90
# cents below over 80 ms, 5 Hz and 30 cents). Voice Oohs and the clarinet
# sound within 3 cents of their keys over these ranges.
SUNG = {"sung96": lambda: sung_song("sung96", 96.0, 53, 11), "sung132": lambda: sung_song("sung132", 132.0, 52, 12),
        "sung76": lambda: sung_song("sung76", 76.0, 53, 21, base=45, vibrato_hz=4.5, vibrato_cents=40.0,
                                    lengths=(1.0, 1.5, 2.0, 3.0, 4.0)),
        "sung120": lambda: sung_song("sung120", 120.0, 53, 22, base=62, vibrato_hz=6.5, vibrato_cents=12.0,
                                     lengths=(0.5, 0.5, 1.0, 1.0, 1.5), steps=(-2, -1, 0, 0, 1, 2)),
        "sung108": lambda: sung_song("sung108", 108.0, 71, 23, base=62, vibrato_hz=5.0, vibrato_cents=30.0,
                                     scoop_cents=90.0)}
SUNG_HELD_OUT = {"sung84": lambda: sung_song("sung84", 84.0, 53, 13)}
SUNG_FRESH = {"sung150": lambda: sung_song("sung150", 150.0, 85, 14)}


# ---------------------------------------------------------------- render


def seconds_to_tick(t, bpm):
    return int(round(t * bpm / 60.0 * TICKS))


def tick_to_seconds(tick, bpm):
    return tick / TICKS * 60.0 / bpm


def part_midi(song, part, path):
    """One part alone as a MIDI file; returns the notes as rendered (times from ticks)."""
    mid = mido.MidiFile(type=1, ticks_per_beat=TICKS)
    tempo_track = mido.MidiTrack()
    tempo_track.append(mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(song.bpm), time=0))
    mid.tracks.append(tempo_track)
    track = mido.MidiTrack()
    channel = 9 if part == "drums" else 0
    events = []
    if part != "drums":
        events.append((0, 0, mido.Message("program_change", channel=channel, program=song.programs[part])))
    for t, value in getattr(song, "bends", {}).get(part, []):
        events.append((seconds_to_tick(t, song.bpm), 0, mido.Message("pitchwheel", channel=channel, pitch=value)))
    cents = getattr(song, "cents", {}).get(part)
    truth = []
    for i, (start, end, pitch, velocity) in enumerate(song.parts[part]):
        on = seconds_to_tick(start, song.bpm)
        off = max(on + 1, seconds_to_tick(end, song.bpm))
        events.append((on, 2, mido.Message("note_on", channel=channel, note=pitch, velocity=velocity)))
        events.append((off, 1, mido.Message("note_off", channel=channel, note=pitch, velocity=0)))
        heard = pitch + (int(math.copysign(math.floor(abs(cents[i]) / 100.0 + 0.5), cents[i])) if cents else 0)
        truth.append((tick_to_seconds(on, song.bpm), tick_to_seconds(off, song.bpm), heard)
                     + ((cents[i],) if cents else ()))
    events.sort(key=lambda e: (e[0], e[1]))
    now = 0
    for tick, _, msg in events:
        track.append(msg.copy(time=tick - now))
        now = tick
    mid.tracks.append(track)
    mid.save(path)
    return truth


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getsampwidth() == 2
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, w.getnchannels())
    return data


def write_wav(path, data):
    with wave.open(path, "wb") as w:
        w.setnchannels(data.shape[1])
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(np.ascontiguousarray(data).astype("<i2").tobytes())


def render_song(song, folder):
    """True stems <song>_<part>.wav of equal length, and the truth of each part."""
    os.makedirs(folder, exist_ok=True)
    truth = {}
    rendered = {}
    for part in ["drums"] + [p for p in PARTS if p in song.programs]:
        mid_path = os.path.join(folder, f"truth_{part}.mid")
        truth[part] = part_midi(song, part, mid_path)
        raw_wav = os.path.join(folder, f"render_{part}.wav")
        subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(RATE), "-F", raw_wav, "-T", "wav",
                        "-O", "s16", SOUNDFONT, mid_path], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        rendered[part] = read_wav(raw_wav)
        os.remove(raw_wav)
    length = max(d.shape[0] for d in rendered.values()) + RATE // 2
    for part, data in rendered.items():
        padded = np.zeros((length, 2), dtype=np.int16)
        padded[:data.shape[0]] = data
        write_wav(os.path.join(folder, f"{song.name}_{part}.wav"), padded)
    with open(os.path.join(folder, "truth.json"), "w") as f:
        json.dump(truth, f)
    return truth


def song_key(song):
    h = hashlib.sha1()
    h.update(repr((song.bpm, song.lead_in, song.programs, sorted(song.parts.items()),
                   sorted(getattr(song, "bends", {}).items()), sorted(getattr(song, "cents", {}).items()))).encode())
    h.update(open(SOUNDFONT, "rb").read(1 << 16))
    return h.hexdigest()[:16]


# ---------------------------------------------------------------- scoring


def max_matching(edges, n_left):
    """Size-maximal one-to-one matching of a bipartite graph (augmenting paths)."""
    match_right = {}

    def augment(u, seen):
        for v in edges[u]:
            if v in seen:
                continue
            seen.add(v)
            if v not in match_right or augment(match_right[v], seen):
                match_right[v] = u
                return True
        return False

    sys.setrecursionlimit(max(10000, 4 * n_left))
    return sum(1 for u in range(n_left) if augment(u, set()))


def match_count(ref, est, offsets):
    """Notes of `est` matched one-to-one to `ref`: same pitch, onsets within
    50 ms, and with `offsets` the offsets within max(50 ms, 20 % of the
    reference duration)."""
    by_pitch = {}
    for j, (s, e, p) in enumerate(est):
        by_pitch.setdefault(p, []).append(j)
    edges = []
    for r in ref:
        rs, re_, rp = r[:3]
        row = []
        for j in by_pitch.get(rp, []):
            es, ee, _ = est[j]
            if abs(es - rs) > ONSET_WINDOW + 1e-9:
                continue
            if offsets and abs(ee - re_) > max(0.05, 0.2 * (re_ - rs)) + 1e-9:
                continue
            row.append(j)
        edges.append(row)
    return max_matching(edges, len(ref))


def f_measure(matched, n_ref, n_est):
    if n_ref == 0 or n_est == 0 or matched == 0:
        return 0.0
    p, r = matched / n_est, matched / n_ref
    return 2 * p * r / (p + r)


def midi_notes(path):
    """Notes of a written file in seconds (through its own tempo map), the
    file's tempo and the ticks of every note-on, counted from the marker of
    the song's first beat when the file has one."""
    mid = mido.MidiFile(path)
    tempo = None  # the last tempo
    first_beat = 0
    for track in mid.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == "set_tempo":
                tempo = mido.tempo2bpm(msg.tempo)
            if msg.type == "marker":
                first_beat = now
    notes, ticks = [], []
    for track in mid.tracks:
        now = 0
        for msg in track:
            now += msg.time
            if msg.type == "note_on" and msg.velocity > 0:
                ticks.append(now - first_beat)
    t = 0.0
    open_notes = {}
    for msg in mid:  # merged, times in seconds
        t += msg.time
        if msg.type == "note_on" and msg.velocity > 0:
            open_notes.setdefault(msg.note, []).append(t)
        elif msg.type in ("note_off", "note_on"):
            starts = open_notes.get(msg.note)
            if starts:
                notes.append((starts.pop(0), t, msg.note))
    return notes, tempo, ticks, mid.ticks_per_beat


def tempo_error(found, truth):
    if not found:
        return None
    return min(abs(found / truth - 1.0), abs(found / (2 * truth) - 1.0), abs(2 * found / truth - 1.0))


# ---------------------------------------------------------------- run


def supports_trace(cli):
    out = subprocess.run([cli, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    return "--trace" in out


def run_cli(cli, args, log):
    with open(log, "a") as err:
        out = subprocess.run([cli] + args, check=True, stdout=subprocess.PIPE, stderr=err)
    return json.loads(out.stdout)


def ensure_rendered(song, work):
    """The song's folder of true stems (rendered when missing or changed) and its truth."""
    folder = os.path.join(work, song.name)
    key = song_key(song)
    stamp = os.path.join(folder, "key")
    if not (os.path.exists(stamp) and open(stamp).read() == key):
        shutil.rmtree(folder, ignore_errors=True)
        render_song(song, folder)
        with open(stamp, "w") as f:
            f.write(key)
    truth = {p: [tuple(n) for n in v] for p, v in json.load(open(os.path.join(folder, "truth.json"))).items()}
    return folder, truth


def measure_song(song, cli, work):
    folder, truth = ensure_rendered(song, work)
    log = os.path.join(folder, "cli.log")
    out_dir = os.path.join(folder, "midi")
    shutil.rmtree(out_dir, ignore_errors=True)
    trace_path = os.path.join(folder, "trace.json")
    if os.path.exists(trace_path):
        os.remove(trace_path)
    args = ["midi", folder, out_dir, "--song", song.name]
    if supports_trace(cli):
        args += ["--trace", trace_path]
    summary = run_cli(cli, args, log)
    if "songs" in summary:  # the batch report: one song here, in its own folder
        summary = summary["songs"][0]
        out_dir = summary.get("output_dir", out_dir)
    trace = json.load(open(trace_path)) if os.path.exists(trace_path) else {}
    rows = {}
    file_tempo = None
    for part in PARTS:
        raw_path = os.path.join(folder, f"raw_{part}.json")
        if not os.path.exists(raw_path):
            raw = run_cli(cli, ["transcribe", os.path.join(folder, f"{song.name}_{part}.wav"), "--stem", part,
                                "--raw"], log)
            with open(raw_path, "w") as f:
                json.dump(raw, f)
        raw = [(n["start"], n["end"], n["pitch"]) for n in json.load(open(raw_path))["notes"]]
        mid_path = os.path.join(out_dir, f"{song.name}_{part}.mid")
        if os.path.exists(mid_path):
            exported, file_tempo, ticks, tpq = midi_notes(mid_path)
            on_grid = sum(1 for t in ticks if t % (tpq // 24) == 0) / max(1, len(ticks))
        else:
            exported, ticks, on_grid = [], [], 0.0
        ref = truth[part]
        rows[part] = {
            "ref": len(ref), "raw": len(raw), "est": len(exported),
            "raw_on": match_count(ref, raw, False), "raw_onoff": match_count(ref, raw, True),
            "exp_on": match_count(ref, exported, False), "exp_onoff": match_count(ref, exported, True),
            "on_grid": on_grid,
            "steps": [],
        }
        # What each step of the pipeline did: notes it removed that matched
        # a true onset, and notes it removed that did not (a step that moves
        # notes can also gain or lose matches).
        steps = trace.get(part, {})
        previous = None
        for step, notes in steps.items():
            est = [(n["start"], n["end"], n["pitch"]) for n in notes]
            tp = match_count(ref, est, False)
            if previous is not None:
                rows[part]["steps"].append([step, previous[0] - tp, (previous[1] - len(est)) - (previous[0] - tp)])
            previous = (tp, len(est))
    return {"bpm": song.bpm, "tempo": summary.get("tempo"), "file_tempo": file_tempo, "parts": rows}


# ---------------------------------------------------------------- cases of separation

# What a separated stem holds that a true stem does not, each exported from
# a folder of stems of its own (the drums always the true ones):
#   a  each part exported under every pitched stem name
#   b  guitar + piano + other summed and exported as "other" (a network of
#      four sources puts all three there; no guitar or piano stem)
#   c  each pitched stem with the other pitched parts leaked in at -12 dB
#   d  sung lines (their own songs): vibrato, notes 20-60 cents off
CASES = "abcd"
LEAK_DB = -12.0
# The pitches each stem's instrument can play (the export's range gate): in
# case (a) a part exported under another stem's name loses what lies outside
# that range by design, so its raw notes are also scored inside the range.
STEM_RANGES = {"bass": (24, 60), "guitar": (40, 88), "piano": (21, 108), "vocals": (36, 84), "other": (21, 108)}


def stems_folder(folder, song_name, stems):
    """Writes <song>_<stem>.wav for each stem (float arrays of one length),
    all scaled by one factor when their sum would clip."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    peak = max(1.0, max(float(np.abs(a).max()) for a in stems.values()) / 32767.0)
    for name, audio in stems.items():
        write_wav(os.path.join(folder, f"{song_name}_{name}.wav"),
                  np.clip(np.round(audio / peak), -32768, 32767).astype(np.int16))


def export_folder(cli, folder, song_name, log):
    """Runs the MIDI export on a folder of stems: each stem's raw notes (from
    the trace) and exported notes (from its file)."""
    out_dir = os.path.join(folder, "midi")
    trace_path = os.path.join(folder, "trace.json")
    summary = run_cli(cli, ["midi", folder, out_dir, "--song", song_name, "--trace", trace_path], log)
    if "songs" in summary:
        summary = summary["songs"][0]
        out_dir = summary.get("output_dir", out_dir)
    trace = json.load(open(trace_path))
    notes = {}
    for stem, steps in trace.items():
        raw = [(n["start"], n["end"], n["pitch"]) for n in steps.get("raw", [])]
        mid_path = os.path.join(out_dir, f"{song_name}_{stem}.mid")
        exported = midi_notes(mid_path)[0] if os.path.exists(mid_path) else []
        notes[stem] = (raw, exported, {step: [(n["start"], n["end"], n["pitch"]) for n in v]
                                       for step, v in steps.items()})
    return notes


def case_row(ref, raw, exported, steps=None):
    """Counts of one stem; with the trace's steps, also the true (onset
    matched) and false notes each step removed, as step:<name>:true/false."""
    row = {"ref": len(ref), "raw": len(raw), "est": len(exported),
           "raw_on": match_count(ref, raw, False), "raw_onoff": match_count(ref, raw, True),
           "exp_on": match_count(ref, exported, False), "exp_onoff": match_count(ref, exported, True)}
    previous = None
    for step, est in (steps or {}).items():
        tp = match_count(ref, est, False)
        if previous is not None:
            row[f"step:{step}:true"] = previous[0] - tp
            row[f"step:{step}:false"] = (previous[1] - len(est)) - (previous[0] - tp)
        previous = (tp, len(est))
    return row


def pitch_named(ref, est, max_cents=49.0):
    """Of the true notes sung at most max_cents off their semitone that have
    a note within the onset window: how many, and how many of them are
    named at the true semitone (one-to-one by onset, any pitch)."""
    heard = [r for r in ref if abs(r[3]) <= max_cents]
    edges = [[j for j, e in enumerate(est) if abs(e[0] - r[0]) <= ONSET_WINDOW + 1e-9] for r in heard]
    found = max_matching(edges, len(heard))
    right = match_count([r[:3] for r in heard], est, False)
    return found, right


def measure_cases(song, cli, work, cases):
    """Rows of each case (a)-(c) for one song: label -> counts."""
    folder, truth = ensure_rendered(song, work)
    stems = {p: read_wav(os.path.join(folder, f"{song.name}_{p}.wav")).astype(np.float64) for p in ["drums"] + PARTS}
    log = os.path.join(folder, "cli.log")
    rows = {}
    if "a" in cases:
        for part in PARTS:
            stems_folder(os.path.join(folder, f"case_a_{part}"), song.name,
                         dict({"drums": stems["drums"]}, **{name: stems[part] for name in PARTS}))
            notes = export_folder(cli, os.path.join(folder, f"case_a_{part}"), song.name, log)
            for name in PARTS:
                row = case_row(truth[part], *notes.get(name, ([], [])))
                lo, hi = STEM_RANGES[name]
                raw = notes.get(name, ([], []))[0]
                row["raw_in_range"] = sum(1 for n in raw if lo <= n[2] <= hi)
                row["raw_in_range_on"] = match_count(truth[part], [n for n in raw if lo <= n[2] <= hi], False)
                rows.setdefault("a", {})[f"{part} as {name}"] = row
    if "b" in cases:
        summed = stems["guitar"] + stems["piano"] + stems["other"]
        stems_folder(os.path.join(folder, "case_b"), song.name,
                     {"drums": stems["drums"], "bass": stems["bass"], "vocals": stems["vocals"], "other": summed})
        notes = export_folder(cli, os.path.join(folder, "case_b"), song.name, log)
        rows["b"] = {"gtr+pno+oth as other": case_row(truth["guitar"] + truth["piano"] + truth["other"],
                                                       *notes.get("other", ([], [])))}
    if "c" in cases:
        gain = 10.0 ** (LEAK_DB / 20.0)
        leaked = {"drums": stems["drums"]}
        for part in PARTS:
            leaked[part] = stems[part] + gain * sum(stems[p] for p in PARTS if p != part)
        stems_folder(os.path.join(folder, "case_c"), song.name, leaked)
        notes = export_folder(cli, os.path.join(folder, "case_c"), song.name, log)
        rows["c"] = {f"{part} + leaks": case_row(truth[part], *notes.get(part, ([], []))) for part in PARTS}
    return rows


def measure_sung(song, cli, work):
    """Case (d) for one sung song: onset counts and the pitch-naming counts."""
    folder, truth = ensure_rendered(song, work)
    log = os.path.join(folder, "cli.log")
    stems = {p: read_wav(os.path.join(folder, f"{song.name}_{p}.wav")).astype(np.float64) for p in ["drums", "vocals"]}
    stems_folder(os.path.join(folder, "case_d"), song.name, stems)
    raw, exported, steps = export_folder(cli, os.path.join(folder, "case_d"), song.name, log).get("vocals",
                                                                                                  ([], [], {}))
    ref = truth["vocals"]
    row = case_row(ref, raw, exported, steps)
    row["raw_found"], row["raw_right"] = pitch_named(ref, raw)
    row["exp_found"], row["exp_right"] = pitch_named(ref, exported)
    return row


def add_counts(total, row):
    for k, v in row.items():
        total[k] = total.get(k, 0) + v


def print_cases(case_results, sung_results):
    """Raw against exported per case, pooled over the songs."""
    pooled = {}
    for rows in case_results.values():
        for case, labels in rows.items():
            for label, row in labels.items():
                add_counts(pooled.setdefault(case, {}).setdefault(label, {}), row)
    bc = {}
    for case in "abc":
        if case not in pooled:
            continue
        print()
        print(f"case ({case}), all songs pooled")
        print(f"{'stem':<22} {'ref':>5} {'raw':>5} {'exp':>5}  {'onF raw':>7} {'onF exp':>7} {'gain':>6}  "
              f"{'on+offF raw':>11} {'on+offF exp':>11}")
        for label, x in pooled[case].items():
            raw_f, exp_f = f_measure(x["raw_on"], x["ref"], x["raw"]), f_measure(x["exp_on"], x["ref"], x["est"])
            flag = "" if exp_f >= raw_f else "  BELOW RAW"
            if flag and "raw_in_range" in x:
                in_range_f = f_measure(x["raw_in_range_on"], x["ref"], x["raw_in_range"])
                flag += f" (raw in the stem's range {in_range_f:.3f}" + (", above it)" if exp_f >= in_range_f else ")")
            print(f"{label:<22} {x['ref']:>5} {x['raw']:>5} {x['est']:>5}  {raw_f:7.3f} {exp_f:7.3f} "
                  f"{exp_f - raw_f:+6.3f}  {f_measure(x['raw_onoff'], x['ref'], x['raw']):11.3f} "
                  f"{f_measure(x['exp_onoff'], x['ref'], x['est']):11.3f}{flag}")
            if case in "bc":
                add_counts(bc, {k: v for k, v in x.items() if not k.startswith("step:")})
            lost = [f"{k.split(':')[1]} {x[k]}/{x[k[:-4] + 'false']}" for k in x
                    if k.startswith("step:") and k.endswith(":true") and (x[k] or x[k[:-4] + "false"])]
            if lost:
                print(f"{'':<22} removed (true/false): " + ", ".join(lost))
        if case == "a":
            means = [sum(f_measure(x[k], x["ref"], x[n]) for x in pooled[case].values()) / len(pooled[case])
                     for k, n in (("raw_on", "raw"), ("exp_on", "est"))]
            print(f"{'mean':<22} {'':>5} {'':>5} {'':>5}  {means[0]:7.3f} {means[1]:7.3f} {means[1] - means[0]:+6.3f}")
    if bc:
        raw_f, exp_f = f_measure(bc["raw_on"], bc["ref"], bc["raw"]), f_measure(bc["exp_on"], bc["ref"], bc["est"])
        print(f"(b)+(c) pooled: onset F raw {raw_f:.3f}, exported {exp_f:.3f}, gain {exp_f - raw_f:+.3f}")
    if sung_results:
        print()
        print("case (d): sung lines; named right = of the notes sung at most 49 cents off and found by onset,")
        print("the share named at the true (nearest) semitone")
        print(f"{'song':<10} {'ref':>4} {'raw':>4} {'exp':>4}  {'onF raw':>7} {'onF exp':>7}  "
              f"{'right raw':>9} {'right exp':>9}")
        total = {}
        for name, x in list(sung_results.items()) + [("all", None)]:
            if x is None:
                x = total
            else:
                add_counts(total, x)
            print(f"{name:<10} {x['ref']:>4} {x['raw']:>4} {x['est']:>4}  "
                  f"{f_measure(x['raw_on'], x['ref'], x['raw']):7.3f} {f_measure(x['exp_on'], x['ref'], x['est']):7.3f}  "
                  f"{x['raw_right'] / max(1, x['raw_found']):9.3f} {x['exp_right'] / max(1, x['exp_found']):9.3f}")


def step_order(results):
    """Every step of any part's pipeline in pipeline order: a step one part
    has alone comes right after the step it follows there."""
    order = []
    for r in results.values():
        for part in PARTS:
            before = None
            for step, _, _ in r["parts"][part]["steps"]:
                if step not in order:
                    order.insert(order.index(before) + 1 if before in order else 0, step)
                before = step
    return order


def print_song_steps(results):
    """What each step removed, song by song."""
    print()
    print("what each step removed, per song: true notes (onset matched) / false notes")
    print(f"{'song':<10} {'step':<9}" + "".join(f" {p:>11}" for p in PARTS))
    for name, r in results.items():
        steps = {}
        for part in PARTS:
            for step, lost_true, lost_false in r["parts"][part]["steps"]:
                steps.setdefault(step, {p: [0, 0] for p in PARTS})[part] = [lost_true, lost_false]
        for step in step_order({name: r}):
            entry = steps[step]
            if any(entry[p] != [0, 0] for p in PARTS):
                print(f"{name:<10} {step:<9}" + "".join(f" {entry[p][0]:>5}/{entry[p][1]:<5}" for p in PARTS))


def print_table(results):
    print(f"{'song':<10} {'part':<7} {'ref':>4} {'raw':>4} {'exp':>4}  {'onF raw':>7} {'onF exp':>7}  "
          f"{'on+offF raw':>11} {'on+offF exp':>11}  {'on-grid':>7}")
    totals = {p: {"ref": 0, "raw": 0, "est": 0, "raw_on": 0, "raw_onoff": 0, "exp_on": 0, "exp_onoff": 0}
              for p in PARTS}
    for name, r in results.items():
        for part in PARTS:
            x = r["parts"][part]
            for k in totals[part]:
                totals[part][k] += x[k]
            print(f"{name:<10} {part:<7} {x['ref']:>4} {x['raw']:>4} {x['est']:>4}  "
                  f"{f_measure(x['raw_on'], x['ref'], x['raw']):7.3f} {f_measure(x['exp_on'], x['ref'], x['est']):7.3f}  "
                  f"{f_measure(x['raw_onoff'], x['ref'], x['raw']):11.3f} "
                  f"{f_measure(x['exp_onoff'], x['ref'], x['est']):11.3f}  {x['on_grid']:7.2f}")
    print()
    print("all songs (notes pooled per part)")
    print(f"{'part':<7} {'onF raw':>7} {'onF exp':>7}  {'on+offF raw':>11} {'on+offF exp':>11}")
    means = [0.0, 0.0, 0.0, 0.0]
    for part in PARTS:
        x = totals[part]
        f = [f_measure(x["raw_on"], x["ref"], x["raw"]), f_measure(x["exp_on"], x["ref"], x["est"]),
             f_measure(x["raw_onoff"], x["ref"], x["raw"]), f_measure(x["exp_onoff"], x["ref"], x["est"])]
        means = [m + v / len(PARTS) for m, v in zip(means, f)]
        print(f"{part:<7} {f[0]:7.3f} {f[1]:7.3f}  {f[2]:11.3f} {f[3]:11.3f}")
    print(f"{'mean':<7} {means[0]:7.3f} {means[1]:7.3f}  {means[2]:11.3f} {means[3]:11.3f}")
    steps = {}
    for r in results.values():
        for part in PARTS:
            for step, lost_true, lost_false in r["parts"][part]["steps"]:
                entry = steps.setdefault(step, {p: [0, 0] for p in PARTS})
                entry[part][0] += lost_true
                entry[part][1] += lost_false
    if steps:
        print()
        print("what each step removed, all songs: true notes (onset matched) / false notes")
        print(f"{'step':<9}" + "".join(f" {p:>11}" for p in PARTS))
        for step in step_order(results):
            entry = steps[step]
            print(f"{step:<9}" + "".join(f" {entry[p][0]:>5}/{entry[p][1]:<5}" for p in PARTS))
    print()
    print(f"{'song':<10} {'true BPM':>8} {'found':>9} {'in file':>9} {'error %':>8}")
    for name, r in results.items():
        err = tempo_error(r["tempo"], r["bpm"])
        found = f"{r['tempo']:.3f}" if r["tempo"] else "none"
        in_file = f"{r['file_tempo']:.3f}" if r["file_tempo"] else "-"
        print(f"{name:<10} {r['bpm']:8.2f} {found:>9} {in_file:>9} "
              f"{(f'{100 * err:.3f}' if err is not None else '-'):>8}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", default=os.path.join(here, "..", "build", "bin", "morvelin-cli"))
    ap.add_argument("--work", default="/tmp/midi_quality")
    which = ap.add_mutually_exclusive_group()
    which.add_argument("--songs",
                       help="songs to measure, comma-separated (default: all but the held-out and fresh ones)")
    which.add_argument("--held-out", action="store_true",
                       help="measure the held-out songs (" + ",".join(HELD_OUT) + ") instead")
    which.add_argument("--fresh", action="store_true",
                       help="measure the fresh songs (" + ",".join(FRESH) + ") instead: looked at by no rule")
    ap.add_argument("--json", help="write the counts as JSON here")
    ap.add_argument("--song-steps", action="store_true", help="also print what each step removed, song by song")
    ap.add_argument("--cases", help="instead of the true stems, measure these cases of separation (letters of "
                    "abcd: a every part under every stem name, b guitar+piano+other as other, c -12 dB leaks, "
                    "d sung lines off the semitone)")
    args = ap.parse_args()
    if not shutil.which("fluidsynth") or not os.path.exists(SOUNDFONT):
        sys.exit("midi_quality: needs fluidsynth and fluid-soundfont-gm "
                 "(apt-get install fluidsynth fluid-soundfont-gm)")
    if not os.access(args.cli, os.X_OK):
        sys.exit(f"midi_quality: no morvelin-cli at {args.cli} (build it, or pass --cli)")
    results = {}
    songs = dict(SONGS, **HELD_OUT, **FRESH)
    if args.songs:
        names = args.songs.split(",")
    else:
        names = list(FRESH if args.fresh else HELD_OUT if args.held_out else SONGS)
    if args.cases is not None:
        if not set(args.cases) <= set(CASES):
            sys.exit(f"midi_quality: cases are letters of {CASES}")
        case_results, sung_results = {}, {}
        if set(args.cases) & set("abc"):
            for name in names:
                if name not in songs:
                    sys.exit(f"midi_quality: no song {name!r} (songs: {', '.join(songs)})")
                print(f"{name}: cases {args.cases}", file=sys.stderr)
                case_results[name] = measure_cases(songs[name](), args.cli, args.work, args.cases)
        if "d" in args.cases:
            for name, make in (SUNG_FRESH if args.fresh else SUNG_HELD_OUT if args.held_out else SUNG).items():
                print(f"{name}: case d", file=sys.stderr)
                sung_results[name] = measure_sung(make(), args.cli, args.work)
        print_cases(case_results, sung_results)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"cases": case_results, "sung": sung_results}, f, indent=1)
        return
    for name in names:
        if name not in songs:
            sys.exit(f"midi_quality: no song {name!r} (songs: {', '.join(songs)})")
        song = songs[name]()
        print(f"{name}: {sum(len(v) for v in song.parts.values())} notes at {song.bpm} BPM", file=sys.stderr)
        results[name] = measure_song(song, args.cli, args.work)
    print_table(results)
    if args.song_steps:
        print_song_steps(results)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
