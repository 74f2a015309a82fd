// The pure steps of live listening: conversion to 16 kHz and the end-of-speech decision.
#pragma once

#include <cstddef>
#include <vector>

namespace rack::voice
{
/** Converts mono audio of any rate to 16 kHz as it arrives: a 64-tap windowed-sinc (Blackman)
    interpolator over a history that keeps 32 samples before the current position. */
class Resampler
{
public:
    explicit Resampler (double inputRate);

    /** Appends `n` input samples and the output they complete to `out`. */
    void push (const float* input, int n, std::vector<float>& out);

    double getStep() const noexcept { return step; }
    double getCutoff() const noexcept { return cutoff; }
    size_t historySize() const noexcept { return history.size(); }

private:
    std::vector<float> history;
    double position = 32.0;
    double step, cutoff;
};

/** Decides from the detector's speech probabilities, one per 32 ms window, when a dictation's
    speech began and ended. Final states ignore further windows. */
class SpeechDetector
{
public:
    enum State
    {
        waiting = 0,
        speech = 1,
        endedBySilence = 2,
        lengthLimit = 3,
        noSpeech = 4
    };

    void feed (float probability);

    State getState() const noexcept { return state; }
    bool isFinal() const noexcept { return state >= endedBySilence; }
    int getWindows() const noexcept { return windows; }

private:
    State state = waiting;
    int windows = 0, speechRun = 0, silenceRun = 0;
};
} // namespace rack::voice
