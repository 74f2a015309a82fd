/*
 * Turns arriving audio into 16 kHz samples, and a series of speech probabilities into a start and
 * an end of speech. The two classes share no state, but both carry theirs from call to call:
 * Resampler keeps the input its filter still needs, and SpeechDetector counts windows, so each
 * must be fed in the order of the audio.
 */
#include "voice/Listening.h"

#include <algorithm>
#include <cmath>

namespace rack::voice
{
// The 32 zeros let the filter look back from the very first sample. At 48000 Hz the step is 3 and
// the cutoff 0.3; at 8000 Hz they are 0.5 and 0.9.
Resampler::Resampler (double inputRate)
    : history (32, 0.0f), step (inputRate / 16000.0), cutoff (0.9 * std::min (1.0, 16000.0 / inputRate))
{
}

void Resampler::push (const float* input, int n, std::vector<float>& out)
{
    history.insert (history.end(), input, input + std::max (n, 0));
    const double pi = 3.14159265358979323846;
    // The filter reads as far as index i + 32, so an output waits for the input after it: the
    // first needs 34 samples (32 + 34 > 65).
    while ((double) history.size() > position + 33.0)
    {
        const auto i = (long) std::floor (position);
        const double d = (double) i - position;
        double sum = 0.0, weight = 0.0;
        for (int k = -31; k <= 32; ++k)
        {
            const double x = k + d;
            const double u = (x + 32.0) / 64.0;
            const double w = (u > 0.0 && u < 1.0) ? 0.42 - 0.5 * std::cos (2.0 * pi * u) + 0.08 * std::cos (4.0 * pi * u) : 0.0;
            const double t = x * cutoff;
            const double s = std::abs (t) < 1e-9 ? 1.0 : std::sin (pi * t) / (pi * t);
            sum += (double) history[(size_t) (i + k)] * w * s;
            weight += w * s;
        }
        // Dividing by the summed weights keeps a constant input at its own level, whatever the
        // fraction of the position.
        out.push_back (weight != 0.0 ? (float) (sum / weight) : 0.0f);
        position += step;
    }
    const auto whole = (long) std::floor (position);
    if (whole > 4128)
    {
        // Old input goes in blocks of over 4000 samples, not at each push; position moves back
        // equally and keeps its fraction.
        const auto drop = whole - 32;
        history.erase (history.begin(), history.begin() + drop);
        position -= (double) drop;
    }
}

void SpeechDetector::feed (float p)
{
    if (isFinal())
        return;
    ++windows;
    const double t = windows * 0.032;
    if (state == waiting)
    {
        if (p > 0.5f)
        {
            // Speech begins at the third window in a row above 0.5; one at or below it restarts
            // the count.
            if (speechRun >= 2)
            {
                silenceRun = 0;
                state = t >= 20.0 ? lengthLimit : speech;
            }
            ++speechRun;
        }
        else
            speechRun = 0;
        if (state == waiting && t >= 8.0)
            state = noSpeech;
        return;
    }
    // speech
    if (p < 0.35f)
    {
        // The 29th quiet window in a row ends the speech (29 * 0.032 = 0.928). Between 0.35 and
        // 0.5 speech can't begin, yet it still counts as going on and clears the run.
        if (++silenceRun * 0.032 >= 0.9)
        {
            state = endedBySilence;
            return;
        }
    }
    else
        silenceRun = 0;
    if (t >= 20.0)
        state = lengthLimit;
}
} // namespace rack::voice
