/*
 * Turns recorded samples into text in two stages: the voice detector finds where speech begins and
 * ends, then a single greedy whisper.cpp pass reads that stretch. transcribe() drives both, using
 * cut() to choose the samples, audioContext() to size the encoder's work and trimmed() to tidy the
 * text. Its result tells apart no speech, a stop, an error and text, and the stop is checked
 * before the error. A pass works in the engine's own detector and state, so one engine serves one
 * transcription at a time.
 */
#include "voice/Whisper.h"

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace rack::voice
{
namespace
{
// Raised only by passes that were given a `stop`; atomic because it may be read from another
// thread meanwhile.
std::atomic<uint64_t> steps { 0 };
} // namespace

uint64_t Whisper::stepsTaken()
{
    return steps.load();
}

std::string trimmed (const std::string& s)
{
    const char* space = " \t\n\r";
    const auto first = s.find_first_not_of (space);
    // Nothing but white space: substr() would throw for this position.
    if (first == std::string::npos)
        return {};
    return s.substr (first, s.find_last_not_of (space) - first + 1);
}

// Speech from 1.0 to 2.0 s in 48000 samples gives 12000 to 37600. A start of 0.1 s is held at 0
// before the cast, since a negative number can't become a size_t.
std::pair<size_t, size_t> Whisper::cut (double start, double end, size_t count)
{
    const auto first = (size_t) std::max (0.0, (start - 0.25) * 16000.0);
    const auto last = (size_t) std::min ((end + 0.35) * 16000.0, (double) count);
    return { first, std::max (first, last) };
}

int Whisper::audioContext (size_t samples)
{
    // A frame is 320 samples, rounded up. The next line leaves 64 to 127 spare frames below the
    // cap: 16000 samples are 50 frames and give 128, 80000 are 250 and give 320.
    const auto frames = (int) ((samples + 319) / 320);
    return std::min ((frames + 127) / 64 * 64, 1500);
}

bool Whisper::cpuReady (std::string& error)
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (! (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") && __builtin_cpu_supports ("f16c")
           && __builtin_cpu_supports ("bmi2")))
    {
        error = "Voice needs an Intel Mac from 2013 or newer (this processor has no AVX2). Type instead.";
        return false;
    }
#endif
    error.clear();
    return true;
}

Transcript Whisper::transcribe (Service::Engine& engine, const std::vector<float>& samples, const std::string& prompt,
                               const std::function<bool()>& stop)
{
    Transcript result;
    if (! engine.complete())
    {
        result.error = "The voice model isn't loaded.";
        return result;
    }
    // Under 32 ms of sound is reported as no speech, not as an error.
    if (samples.size() < 512)
        return result;

    // Find the speech.
    auto vad = whisper_vad_default_params();
    vad.threshold = 0.5f;
    vad.min_speech_duration_ms = 120;
    vad.min_silence_duration_ms = 400;
    vad.speech_pad_ms = 120;
    // Keeps the detector's memory of the previous recording out of this one.
    whisper_vad_reset_state (engine.detector);
    double start = 0.0, end = 0.0;
    bool found = false;
    if (auto* segments = whisper_vad_segments_from_samples (engine.detector, vad, samples.data(), (int) samples.size()))
    {
        const int n = whisper_vad_segments_n_segments (segments);
        if (n > 0)
        {
            // Segment times are in hundredths of a second, so 120 becomes 1.2 s. Taking the first
            // start and the last end keeps the pauses between segments.
            start = whisper_vad_segments_get_segment_t0 (segments, 0) / 100.0;
            end = whisper_vad_segments_get_segment_t1 (segments, n - 1) / 100.0;
            found = true;
        }
        whisper_vad_free_segments (segments);
    }
    if (! found || start >= end)
        return result;
    result.speech = true;

    const auto [first, last] = cut (start, end, samples.size());
    std::vector<float> audio (samples.begin() + (long) first, samples.begin() + (long) last);
    // Pads with silence to one second: 0.2 s of speech with both margins is 12800 samples and
    // grows to 16000.
    if (audio.size() < 16000)
        audio.resize (16000, 0.0f);

    auto params = whisper_full_default_params (WHISPER_SAMPLING_GREEDY);
    params.n_threads = engine.threads;
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.max_tokens = 96;
    params.audio_ctx = audioContext (audio.size());
    params.initial_prompt = prompt.empty() ? nullptr : prompt.c_str();
    params.language = "en";
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.temperature = 0.0f;
    // With no increase there are no retries at higher temperatures, which keeps this to one pass.
    params.temperature_inc = 0.0f;
    params.greedy.best_of = 1;
    // Asked between the model's steps; once it says stop, the pass ends at the next one.
    struct Asking
    {
        const std::function<bool()>& stop;
        bool said = false;
    } asking { stop };
    // `asking` is handed over by address and lives on this stack frame, which outlasts the pass.
    if (stop)
    {
        params.abort_callback = [] (void* a)
        {
            auto& asked = *static_cast<Asking*> (a);
            steps.fetch_add (1);
            return asked.said = asked.said || asked.stop();
        };
        params.abort_callback_user_data = &asking;
    }

    const bool failed = whisper_full_with_state (engine.context, engine.state, params, audio.data(), (int) audio.size()) != 0;
    // An aborted pass also returns non-zero, so this must come before the failure test or a stop
    // would be shown as an error.
    if (asking.said)
    {
        result.stopped = true;
        return result;
    }
    if (failed)
    {
        result.error = "The voice model couldn't read that.";
        return result;
    }
    std::string text;
    const int n = whisper_full_n_segments_from_state (engine.state);
    for (int i = 0; i < n; ++i)
        if (const char* segment = whisper_full_get_segment_text_from_state (engine.state, i))
            text += segment;
    result.text = trimmed (text);
    return result;
}
} // namespace rack::voice
