// Prints the real-time factor of transcription (seconds of audio per second of compute), how long a
// stopped transcription may go on (its longest step), and how long after the end of speech the
// detector decides that it ended, in audio and in compute time.
#include "voice/Capture.h"
#include "voice/Listening.h"
#include "voice/Whisper.h"

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace rack::voice;

namespace
{
// Seconds on the steady clock. The zero point is arbitrary, so only the difference between two
// calls means anything.
double now()
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Has espeak-ng write the words to a WAV file, reads that back as mono, adds silence at both ends
// and resamples the whole. The result is empty if the program can't be started or its file can't
// be read, and `main` ends with 1 on that.
std::vector<float> speech16k (const juce::File& folder, const juce::String& words, double pauseBefore, double silenceAfter)
{
    const auto wav = folder.getChildFile ("bench.wav");
    juce::ChildProcess espeak;
    if (! espeak.start (juce::StringArray { "espeak-ng", "-v", "en-us", "-s", "130", "-w", wav.getFullPathName(), words }))
        return {};
    espeak.waitForProcessToFinish (30000);
    std::vector<float> samples, out;
    double rate = 0.0;
    if (! readMonoFile (wav, samples, rate))
        return {};
    // The silence is added before resampling, so its length is counted at the file's own rate: at
    // 22050 Hz a pause of 0.5 s is 11025 zeros.
    samples.insert (samples.begin(), (size_t) (rate * pauseBefore), 0.0f);
    samples.resize (samples.size() + (size_t) (rate * silenceAfter), 0.0f);
    Resampler r (rate);
    r.push (samples.data(), (int) samples.size(), out);
    return out;
}
} // namespace

int main (int argc, char** argv)
{
    juce::File folder;
    if (auto dir = juce::SystemStats::getEnvironmentVariable ("QUORVANE_VOICE_DIR", {}); dir.isNotEmpty())
        folder = juce::File (dir);
    else
    {
        folder = juce::File (VOICE_TEST_MODELS);
        const auto model = folder.getChildFile ("ggml-tiny.en.bin"), detector = folder.getChildFile ("ggml-silero-v6.3.bin");
        // Names and sizes come from the files found in the folder. They are set before the engine
        // is loaded, and `Files::expected` is asked for the names to print further down.
        Files::expectForTests ({ model.getFileName(), detector.getFileName(), model.getSize(), detector.getSize() });
    }
    std::string error;
    auto engine = Service::Engine::load (folder, error);
    if (engine == nullptr)
    {
        std::fprintf (stderr, "no models in %s: %s\n", folder.getFullPathName().toRawUTF8(), error.c_str());
        return 1;
    }
    if (argc > 1)
        engine->threads = std::atoi (argv[1]); // try another thread count
    const auto models = Files::expected();
    std::printf ("models: %s, %s; %d inference threads\n", models.model.toRawUTF8(), models.detector.toRawUTF8(), engine->threads);

    // `createTempFile` only picks an unused name, so the folder has to be made before espeak-ng
    // can write into it.
    const auto temp = juce::File::createTempFile ("voicebench");
    temp.createDirectory();
    // The two seconds of silence at the end give the detector audio in which to decide that speech
    // has ended.
    const auto speech = speech16k (temp, "good morning, hello world, this is a test of dictation on this computer", 0.5, 2.0);
    if (speech.empty())
    {
        std::fprintf (stderr, "espeak-ng made no speech\n");
        return 1;
    }

    // Transcription
    const int rounds = 5;
    Transcript t;
    double spent = 0.0;
    for (int i = 0; i < rounds; ++i)
    {
        const double start = now();
        t = Whisper::transcribe (*engine, speech, {});
        spent += now() - start;
    }
    // The samples are at 16 kHz, so 96000 of them are 6 s; at a mean of 0.5 s per round the factor
    // would be 12.
    const double seconds = (double) speech.size() / 16000.0;
    std::printf ("transcription: %.2f s of audio in %.3f s: real-time factor %.1f (\"%s\")\n", seconds, spent / rounds,
                 seconds / (spent / rounds), t.text.c_str());

    // A stop: the pass asks at every step of the model, so a cancel waits at most for the longest step
    {
        std::vector<double> asked;
        const double start = now();
        // Answering false lets the pass run to its end, while each question leaves its time in
        // `asked`.
        Whisper::transcribe (*engine, speech, {}, [&] { asked.push_back (now()); return false; });
        // The first gap is counted from the start of the call, so work done before the first
        // question is part of the longest step.
        double longest = 0.0, previous = start;
        for (auto at : asked)
        {
            longest = std::max (longest, at - previous);
            previous = at;
        }
        std::printf ("stopping: %zu steps in %.3f s; the longest step (the most a cancel waits) %.1f ms\n", asked.size(),
                     now() - start, longest * 1000.0);
    }

    // End-of-speech detection, fed in 20 ms passes as the listening loop does
    whisper_vad_reset_state (engine->detector);
    SpeechDetector detector;
    int lastSpeechWindow = -1;
    double detectSpent = 0.0, worstPass = 0.0;
    size_t position = 0;
    // `fed` is how much audio has arrived, 320 samples (20 ms) more per pass, and `position` is
    // how much the model has seen. A window needs 512 samples: at 320 none is ready, at 640 one
    // is, at 960 only 448 are left over, at 1280 the next is ready. Less than one window is ever
    // left over, so a pass runs the model at most once.
    for (size_t fed = 320; fed <= speech.size() && ! detector.isFinal(); fed += 320)
    {
        const double start = now();
        while (fed - position >= 512 && ! detector.isFinal())
        {
            // The variant without a reset keeps the model's memory from window to window, which is
            // why the state is cleared once before the loop.
            if (whisper_vad_detect_speech_no_reset (engine->detector, speech.data() + position, 512))
                for (int i = 0; i < whisper_vad_n_probs (engine->detector); ++i)
                {
                    const float p = whisper_vad_probs (engine->detector)[i];
                    detector.feed (p);
                    // Overwritten by each later window that reaches 0.35, so the last such window
                    // remains. The count is read after `feed`.
                    if (p >= 0.35f)
                        lastSpeechWindow = detector.getWindows();
                }
            position += 512;
        }
        const double pass = now() - start;
        detectSpent += pass;
        worstPass = std::max (worstPass, pass);
    }
    // One window is 512 / 16000 = 0.032 s. A last speech window of 100 and a decision at 125 give
    // 3.2 s and 4.0 s, so 0.8 s later.
    const double speechEnd = lastSpeechWindow * 0.032, decided = detector.getWindows() * 0.032;
    std::printf ("end of speech: heard at %.2f s, decided at %.2f s of audio (%.2f s later; state %d); "
                 "detection costs %.2f ms per second of audio, worst 20 ms pass %.2f ms\n",
                 speechEnd, decided, decided - speechEnd, (int) detector.getState(), detectSpent * 1000.0 / decided, worstPass * 1000.0);
    temp.deleteRecursively();
    return 0;
}
