#!/usr/bin/env python3
"""Writes the demo song, a standard MIDI file (format 0, one channel) for the demo synthesizer:
eight bars at 120 beats a minute of A minor, F, C and G, twice over, as held chords, a bass on
the beat and an arpeggio above, ending on a held A minor chord. Usage: make_song.py OUT.mid"""
import struct
import sys

TICKS = 480  # a quarter note
TEMPO = 500_000  # microseconds a quarter note: 120 beats a minute
BAR = 4 * TICKS

# (bass, chord) for each bar; notes as MIDI keys
PROGRESSION = [
    (45, (57, 60, 64)),  # A minor
    (41, (53, 57, 60)),  # F
    (48, (55, 60, 64)),  # C
    (43, (55, 59, 62)),  # G
]
ARPEGGIOS = [(0, 1, 2, 3, 2, 1, 2, 1), (3, 2, 1, 2, 0, 1, 2, 3)]


def song():
    """The notes as (start tick, length in ticks, key, velocity)."""
    notes = []
    for bar in range(8):
        bass, chord = PROGRESSION[bar % 4]
        start = bar * BAR
        for key in chord:
            notes.append((start, BAR - 30, key, 64))
        for beat in range(4):
            notes.append((start + beat * TICKS, TICKS - 60, bass, 90 if beat == 0 else 72))
        tones = [k + 12 for k in chord] + [chord[0] + 24]
        for step, index in enumerate(ARPEGGIOS[bar // 4]):
            notes.append((start + step * TICKS // 2, TICKS // 2 - 20, tones[index], 84 if step % 2 == 0 else 68))
    end = 8 * BAR
    for key in (45, 57, 60, 64, 69):
        notes.append((end, 2 * BAR, key, 76))
    return notes


def variable_length(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(notes):
    events = []  # (tick, order, bytes): note offs before note ons at the same tick
    for start, length, key, velocity in notes:
        events.append((start, 1, bytes((0x90, key, velocity))))
        events.append((start + length, 0, bytes((0x80, key, 0))))
    events.sort(key=lambda e: (e[0], e[1]))
    data = bytearray()
    data += variable_length(0) + b"\xff\x03" + variable_length(9) + b"Demo song"
    data += variable_length(0) + b"\xff\x51\x03" + TEMPO.to_bytes(3, "big")
    data += variable_length(0) + b"\xff\x58\x04" + bytes((4, 2, 24, 8))
    now = 0
    for tick, _, message in events:
        data += variable_length(tick - now) + message
        now = tick
    data += variable_length(0) + b"\xff\x2f\x00"
    return bytes(data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    body = track(song())
    with open(sys.argv[1], "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS))
        f.write(b"MTrk" + struct.pack(">I", len(body)) + body)


if __name__ == "__main__":
    main()
