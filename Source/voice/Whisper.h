// Speech to text on this computer, with whisper.cpp and its voice-activity detector.
#pragma once

#include "voice/Service.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rack::voice
{
/** The result of one transcription. */
struct Transcript
{
    std::string text;   // the recognised words, trimmed
    bool speech = false; // the detector found speech
    std::string error;  // a sentence for the user, empty on success
    bool stopped = false; // `stop` ended it early: no text, no error
};

class Whisper
{
public:
    /** Transcribes 16 kHz mono `samples`: the detected speech with 0.25 s before and 0.35 s after
        it, one greedy pass sized to it. `stop` is asked between the model's steps (after the
        encoder and after each decoded token); once it answers true the pass ends at the next of
        them. [voice thread] */
    static Transcript transcribe (Service::Engine&, const std::vector<float>& samples, const std::string& prompt,
                                  const std::function<bool()>& stop = {});

    /** How many of the model's steps the transcriptions of this process have taken so far: each
        time a pass asks its `stop` counts one (tests see how far a stopped pass went on). [thread-safe] */
    static uint64_t stepsTaken();

    /** Whether this processor runs the speech library (AVX2, FMA, F16C, BMI2); else a sentence. */
    static bool cpuReady (std::string& error);

    /** The part of `count` samples that is transcribed for speech from `start` to `end` seconds. */
    static std::pair<size_t, size_t> cut (double start, double end, size_t count);
    /** The encoder's context for `samples` samples: 50 frames a second, a multiple of 64, at most 1500. */
    static int audioContext (size_t samples);
};

/** Trims white space (space, tab, line feed, carriage return) from both ends. */
std::string trimmed (const std::string&);
} // namespace rack::voice
