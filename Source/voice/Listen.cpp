// The listening step of a dictation: source, permission, 16 kHz conversion, end-of-speech
// detection, the stop rules of both modes, then the transcription and its report.
#include "voice/Capture.h"
#include "voice/Listening.h"
#include "voice/Service.h"
#include "voice/Whisper.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>

namespace rack::voice
{
namespace
{
// The audio of one job: the microphone, or a test file played in real time and followed by
// six seconds of faint noise.
struct Source
{
    explicit Source (Mic::DeviceFactory device) : mic (std::make_unique<Mic> (std::move (device))) {}

    std::unique_ptr<Mic> mic;
    bool fromFile = false;
    std::vector<float> samples;
    double rate = 0.0;
    uint64_t fed = 0;
};

// Appends count samples of pseudo-random noise within ±0.0005. The generator is seeded with the
// position in the feed, so the same start index gives the same samples on each run.
void appendNoise (std::vector<float>& out, uint64_t firstIndex, uint64_t count)
{
    uint64_t state = firstIndex;
    for (uint64_t i = 0; i < count; ++i)
    {
        // A linear congruential step that relies on unsigned wrap-around at 64 bits. The next line
        // takes 32 of its middle bits and scales them to 0..1.
        state = state * 25214903917ull + 11ull;
        double u = (double) ((state >> 16) & 0xffffffffull) * (1.0 / 4294967296.0);
        u = std::min (u, 0.9999999);
        out.push_back ((float) ((2.0 * u - 1.0) * 0.0005));
    }
}
} // namespace

// Runs one job from start to finish on the service's thread. Every way out makes one closing
// report (error, cancelled, nothing or words), with listening and writing as steps in between.
// Once the microphone is open, each exit has to close it and clear the listening flag before that
// report.
void Service::listen (const Job& job)
{
    Event event;
    // All reports reuse the one event, so the ms and text filled in after the transcription travel
    // with the closing report.
    auto report = [&] (Event::Kind kind, const juce::String& message = {})
    {
        event.kind = kind;
        event.message = message;
        post (job, event);
    };

    if (const auto reason = unavailableReason(); reason.isNotEmpty())
        return report (Event::Kind::error, reason);
    if (cancelled (job.id))
        return report (Event::Kind::cancelled);

    const auto host = hostName();
    // Lower case for use in the middle of a sentence; host itself starts sentences.
    const auto hostInside = host == "This app" ? juce::String ("this app") : host;
    const auto deniedSentence = host + " isn't allowed to use the microphone. Turn it on in System Settings > Privacy & Security > "
                                       "Microphone, then click the mic again.";

    Source source (job.device ? job.device : Mic::defaultDevice());
    if (job.testFile != juce::File())
    {
        source.fromFile = true;
        if (! readMonoFile (job.testFile, source.samples, source.rate))
            return report (Event::Kind::error, "That test file couldn't be read.");
    }
    else
    {
        const auto permission = Mic::permission();
        if (permission == Mic::Permission::noUsageDescription)
            return report (Event::Kind::error, host + " can't use a microphone, so voice isn't available here. Type instead.");
        if (permission == Mic::Permission::denied)
            return report (Event::Kind::error, deniedSentence);
        if (permission == Mic::Permission::notDetermined)
        {
            bool wasCancelled = false;
            const bool allowed = waitForPermission (*this, [&] { return cancelled (job.id); }, wasCancelled);
            if (wasCancelled)
                return report (Event::Kind::cancelled);
            if (! allowed)
                return report (Event::Kind::error, deniedSentence);
        }
        // A cancel may have arrived since the first check, and it should end the job before the
        // microphone is opened.
        if (cancelled (job.id))
            return report (Event::Kind::cancelled);
        std::string error;
        if (! source.mic->open (error))
            return report (Event::Kind::error, juce::String::fromUTF8 (error.c_str()));
        source.rate = source.mic->getSampleRate();
    }

    // Taken before the model loads, because a test file is played against this clock: if loading
    // takes 1 s, the first pass feeds a whole second of audio at once.
    const double listeningStart = juce::Time::getMillisecondCounterHiRes();
    listening.store (true);
    report (Event::Kind::listening);

    {
        std::string error;
        if (! ensureLoaded (error))
        {
            source.mic->close();
            listening.store (false);
            // A cancel during loading is reported as such, even though loading also failed.
            if (cancelled (job.id))
                return report (Event::Kind::cancelled);
            return report (Event::Kind::error, juce::String::fromUTF8 (error.c_str()));
        }
    }

    Resampler resampler (source.rate);
    std::vector<float> output;
    // 512000 samples are 32 s at 16 kHz, a little over the 30 s limit below, so a usual take grows
    // without reallocating.
    output.reserve (512000);
    // The detection below carries the model's state from block to block, so what the previous job
    // left has to be cleared once here.
    if (engine->detector != nullptr)
        whisper_vad_reset_state (engine->detector);
    // The limits in the loop count from here, so the time spent loading the model doesn't shorten
    // the dictation.
    const double loopStart = juce::Time::getMillisecondCounterHiRes();
    SpeechDetector detector;
    size_t detectorPosition = 0;
    double silentMs = 0.0;
    bool released = false;
    bool heardNothing = false; // a test file ended before the detector decided
    std::vector<float> input;
    const auto fileLength = (uint64_t) source.samples.size();
    // The file plus six seconds of noise: 2 s at 16000 Hz give 32000 + 96000 = 128000 samples.
    const auto feedLength = fileLength + (uint64_t) (source.rate * 6.0);

    // For failures inside the loop, which return directly and so skip the clean-up that follows
    // it.
    auto failAudio = [&] (const juce::String& message)
    {
        source.mic->close();
        listening.store (false);
        level.store (0.0f);
        report (Event::Kind::error, message);
    };

    for (bool first = true;; first = false)
    {
        // Waiting at the top means that each continue below also pauses, instead of spinning. A
        // notify on the thread ends the pause early.
        if (! first)
            wait (20);
        if (cancelled (job.id))
            break;

        // New input
        input.clear();
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (source.fromFile)
        {
            // The target comes from the clock, not from the number of passes, so a late pass
            // catches up: 20 ms at 48000 Hz make 960 samples, 40 ms make 1920.
            const auto target = std::min (feedLength, (uint64_t) ((now - listeningStart) * 0.001 * source.rate));
            if (target > source.fed)
            {
                // A pass may straddle the end of the file: with 47000 of 48000 samples fed and a
                // target of 49000, it takes 1000 from the file and 1000 of noise.
                const auto inFile = source.fed < fileLength ? std::min (target, fileLength) - source.fed : 0;
                input.insert (input.end(), source.samples.begin() + (long) source.fed,
                              source.samples.begin() + (long) (source.fed + inFile));
                appendNoise (input, source.fed + inFile, target - source.fed - inFile);
                source.fed = target;
            }
        }
        else
        {
            input.resize (8192);
            // Cut to what was really delivered; an empty input skips the processing but still
            // reaches the stop rules.
            input.resize ((size_t) source.mic->read (input.data(), 8192));
        }

        if (! input.empty())
        {
            float peak = 0.0f;
            bool allZero = true;
            for (auto s : input)
            {
                peak = std::max (peak, std::abs (s));
                allZero = allZero && s == 0.0f;
            }
            if (source.fromFile)
            {
                level.store (peak);
                silentMs = 0.0;
            }
            else
            {
                level.store (source.mic->getLevel());
                // Only exact zeros count as silence, since a working microphone has some noise.
                // 480 zeros at 48000 Hz add 10 ms, and one non-zero sample starts the count again.
                silentMs = allZero ? silentMs + (double) input.size() / source.rate * 1000.0 : 0.0;
            }
            resampler.push (input.data(), (int) input.size(), output);
            // The detector takes blocks of 512 samples (32 ms at 16 kHz), and the rest waits for
            // the next pass: of 1300 samples, 1024 are used and 276 stay.
            while (output.size() - detectorPosition >= 512)
            {
                if (engine->detector != nullptr
                    && whisper_vad_detect_speech_no_reset (engine->detector, output.data() + detectorPosition, 512))
                {
                    const int n = whisper_vad_n_probs (engine->detector);
                    const float* probs = whisper_vad_probs (engine->detector);
                    for (int i = 0; i < n && probs != nullptr; ++i)
                        detector.feed (probs[i]);
                }
                // Moves on even without a detector or after a failed detection; otherwise this
                // loop would not end.
                detectorPosition += 512;
            }
        }

        // Checked after this pass's input was converted, so the audio just read is still
        // transcribed.
        if (stopRequest.load())
        {
            released = true;
            break;
        }
        const double elapsed = (juce::Time::getMillisecondCounterHiRes() - loopStart) / 1000.0;
        // Whatever the mode, a dictation ends after 30 s, and a test file once all of it (and
        // its noise) has been heard.
        if (elapsed > 30.0)
            break;
        // Read again on each pass, so a change of mode takes effect during the dictation.
        if (handsFree.load())
        {
            if (detector.isFinal())
                break;
            if (source.fromFile)
            {
                if (source.fed >= feedLength)
                {
                    // Still waiting at the end of the noise means that the detector never reached
                    // a decision, which is treated as nothing heard.
                    heardNothing = detector.getState() == SpeechDetector::waiting;
                    break;
                }
                continue;
            }
        }
        else if (source.fromFile)
        {
            if (source.fed < fileLength)
                continue;
            // A 2 s file is left 2.6 s after the loop began, so some noise follows the last word.
            if (elapsed > (double) fileLength / source.rate + 0.6)
                break;
            continue;
        }
        // Only the microphone gets this far: in both modes a test file has left the loop or
        // continued by now.
        if (silentMs > 2500.0)
            return failAudio ("The microphone is sending silence. Check that " + hostInside
                              + " may use it (System Settings > Privacy & Security > Microphone) and that the right input is chosen.");
        // The check on elapsed gives the device two seconds to deliver its first audio.
        if (source.mic->secondsSinceAudio() > 2.0 && elapsed > 2.0)
            return failAudio ("The microphone stopped sending audio.");
    }

    const double leftAt = juce::Time::getMillisecondCounterHiRes();
    source.mic->close();
    listening.store (false);
    level.store (0.0f);

    // The loop also ends on a cancel, without reporting it; that is done here, after the
    // microphone is closed.
    if (cancelled (job.id))
        return report (Event::Kind::cancelled);
    // An explicit stop skips this verdict: the audio is transcribed even if the detector found no
    // speech.
    if ((detector.getState() == SpeechDetector::noSpeech || heardNothing) && ! released)
        return report (Event::Kind::nothing, "Didn't hear anything. Click the mic and talk, or type.");

    report (Event::Kind::writing);
    // A cancel, a newer job or the service's end interrupts the transcription between the model's
    // steps: nothing waits for a whole pass of the model.
    const auto transcript = Whisper::transcribe (*engine, output, job.prompt, [&] { return cancelled (job.id); });
    event.ms = juce::Time::getMillisecondCounterHiRes() - leftAt;
    event.text = juce::String::fromUTF8 (transcript.text.c_str()).trim();
    // Comes before the error check, so an interrupted transcription is reported as cancelled and
    // not as a failure.
    if (cancelled (job.id))
        return report (Event::Kind::cancelled);
    if (! transcript.error.empty())
        return report (Event::Kind::error, juce::String::fromUTF8 (transcript.error.c_str()));
    // Both are needed: text without detected speech counts as nothing, and so does text that was
    // only white space before the trim.
    if (event.text.isNotEmpty() && transcript.speech)
        return report (Event::Kind::words);
    report (Event::Kind::nothing, "Didn't catch any words. Try again a little closer to the mic, or type.");
}
} // namespace rack::voice
