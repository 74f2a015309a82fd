/*
 * Renders audio through a rack without a window and reports on it as text. parseArguments turns
 * the command line into Options, and run reads and checks the input files, opens the rack,
 * restores or extends its chain, plays the sound and saves the results. Playback happens on an
 * AudioThread, which moves the Transport before each block, while the calling thread keeps
 * dispatching messages and watches two atomics for progress and the end. The rack, buffers, MIDI
 * sequence and transport are locals of run that the thread merely refers to, so the thread has to
 * end before they are released.
 */
#include "HeadlessHost.h"

#include "rack/PluginProcessor.h"
#include "rack/RackDocument.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <unistd.h>

namespace rack::host
{
namespace
{
// Bounds --block and is also held back from the longest accepted input file, so that a block's
// start plus one more block still fits an int in the audio loop.
constexpr int maxBlockSize = 65536;

juce::String describeFile (const juce::File& f) { return "\"" + f.getFullPathName() + "\""; }

/** A number option's value, or an error sentence. */
bool readNumber (const juce::String& text, double low, double high, double& value)
{
    // The character filter keeps out words such as "nan" and "inf" and units such as "48k", which
    // getDoubleValue would not report as errors.
    const auto t = text.trim();
    if (t.isEmpty() || ! t.containsOnly ("0123456789.-+eE"))
        return false;
    // Written before the range check, so a refused number stays in value; parseArguments gives up
    // at that point.
    value = t.getDoubleValue();
    return std::isfinite (value) && value >= low && value <= high;
}

bool readWhole (const juce::String& text, int low, int high, int& value)
{
    // Digits alone are allowed, so a sign, a decimal point or a second slash from --time-sig is
    // refused here.
    const auto t = text.trim();
    if (t.isEmpty() || ! t.containsOnly ("0123456789"))
        return false;
    // Nine digits reach at most 999999999, which fits an int, so getIntValue cannot overflow
    // before the range check.
    if (t.length() > 9)
        return false;
    value = t.getIntValue();
    return value >= low && value <= high;
}

/** The transport the rack sees: tempo, time signature and play state from the options, the
    position from the block being played. Read and written on the audio thread only. */
class Transport : public juce::AudioPlayHead
{
public:
    // Keeps a reference, so the options must outlive the transport.
    explicit Transport (const Options& o) : options (o) {}

    // AudioThread::run calls this before each block with the block's first sample; getPosition
    // derives the other times from it.
    void moveTo (juce::int64 sample, double rate) noexcept
    {
        position = sample;
        sampleRate = rate;
    }

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        // Positions are counted in quarter notes whatever the time signature. At 2 s, 120 BPM and
        // 6/8, ppq is 4 and a bar lasts 6 * 4 / 8 = 3 quarters, so the last bar began at 3 and the
        // bar count is 1.
        const double seconds = (double) position / sampleRate;
        const double ppq = seconds * options.tempo / 60.0;
        const double quartersPerBar = options.timeSigNumerator * 4.0 / options.timeSigDenominator;
        info.setTimeInSamples (position);
        info.setTimeInSeconds (seconds);
        info.setBpm (options.tempo);
        info.setTimeSignature (TimeSignature { options.timeSigNumerator, options.timeSigDenominator });
        info.setPpqPosition (ppq);
        info.setPpqPositionOfLastBarStart (std::floor (ppq / quartersPerBar) * quartersPerBar);
        info.setBarCount ((juce::int64) std::floor (ppq / quartersPerBar));
        // With --stopped the flag alone changes: the position still advances from block to block.
        info.setIsPlaying (options.playing);
        info.setIsRecording (false);
        info.setIsLooping (false);
        return info;
    }

private:
    const Options& options;
    juce::int64 position = 0;
    // A nonzero start value keeps getPosition from dividing by zero if the rack asks before the
    // first moveTo.
    double sampleRate = 48000.0;
};

/** Plays the whole input through the rack, block by block, on a thread of its own. */
class AudioThread : public juce::Thread
{
public:
    // Apart from the two numbers, the arguments are kept as references; the caller keeps them
    // alive and leaves output alone until the thread has ended.
    AudioThread (juce::AudioProcessor& p, const juce::AudioBuffer<float>& in, juce::AudioBuffer<float>& out,
                 const juce::MidiMessageSequence& m, Transport& t, int block, double rate)
        : Thread ("Quorvane host audio"), processor (p), input (in), output (out), midi (m), transport (t),
          blockSize (block), sampleRate (rate)
    {
    }

    void run() override
    {
        // processBlock works in place, so one buffer must be wide enough for both the inputs and
        // the outputs; two is the least because output is stereo.
        const int channels = juce::jmax (2, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        juce::AudioBuffer<float> buffer (channels, blockSize);
        juce::MidiBuffer events;
        events.ensureSize (4096);
        const int total = output.getNumSamples();
        int nextEvent = 0;
        // Taken after the buffers are allocated, so the measured time covers the block loop alone.
        const auto began = juce::Time::getMillisecondCounterHiRes();

        // A request to stop is noticed between blocks, never inside one.
        for (int start = 0; start < total && ! threadShouldExit(); start += blockSize)
        {
            // The last block may be shorter: 1000 frames in blocks of 512 play as 512 and 488.
            const int n = juce::jmin (blockSize, total - start);
            // The final true avoids reallocation, so shrinking for a short last block reuses the
            // memory already there.
            buffer.setSize (channels, n, false, false, true);
            buffer.clear();
            // A mono input feeds both channels, because the source index stops at the last one it
            // has. Channels past the second, such as a sidechain's, stay silent from the clear
            // above.
            for (int c = 0; c < juce::jmin (2, processor.getTotalNumInputChannels()); ++c)
                buffer.copyFrom (c, 0, input, juce::jmin (c, input.getNumChannels() - 1), start, n);

            events.clear();
            // The block's end is exclusive: an event exactly on it belongs to the next block.
            const double end = (double) (start + n) / sampleRate;
            for (; nextEvent < midi.getNumEvents(); ++nextEvent)
            {
                // nextEvent carries over between blocks, which relies on the sequence being sorted
                // by time. At 48000 Hz with blocks of 512, an event at 0.02 s is sample 960, so it
                // falls in the second block at offset 448.
                const auto& message = midi.getEventPointer (nextEvent)->message;
                if (message.getTimeStamp() >= end)
                    break;
                // Meta events such as track names and tempo changes are file data, not messages
                // for a plug-in; the tempo map was already used when ticks became seconds.
                if (message.isMetaEvent())
                    continue;
                // Rounding of seconds to samples can land just outside the block, so the offset is
                // held within 0 to n - 1.
                const int at = juce::jlimit (0, n - 1, (int) std::floor (message.getTimeStamp() * sampleRate) - start);
                events.addEvent (message, at);
            }

            // Must come before processBlock, which may ask the play head for the position of this
            // block.
            transport.moveTo (start, sampleRate);
            {
                // Held for one block at a time, so code on another thread that takes the callback
                // lock gets its turn between blocks and never during one.
                const juce::ScopedLock hold (processor.getCallbackLock());
                processor.processBlock (buffer, events);
            }
            for (int c = 0; c < output.getNumChannels(); ++c)
                output.copyFrom (c, start, buffer, juce::jmin (c, buffer.getNumChannels() - 1), 0, n);
            ++blocks;
        }
        // Stored before finished is set; that atomic store is what makes the plain double visible
        // to the thread that sees finished as true.
        elapsedMs = juce::Time::getMillisecondCounterHiRes() - began;
        finished = true;
    }

    // Read by the message thread during playback to draw the progress bar, and afterwards for the
    // report.
    std::atomic<int> blocks { 0 };
    std::atomic<bool> finished { false };
    double elapsedMs = 0.0; // from the first block to the last; read once `finished` is set

private:
    juce::AudioProcessor& processor;
    const juce::AudioBuffer<float>& input;
    juce::AudioBuffer<float>& output;
    const juce::MidiMessageSequence& midi;
    Transport& transport;
    const int blockSize;
    const double sampleRate;
};

juce::String decibels (float peak)
{
    // Zero has no finite decibel value, so silence is answered separately.
    if (peak <= 0.0f)
        return "-inf dBFS";
    // The floor of -1000 replaces JUCE's default of -100, so very faint peaks still show their own
    // value. A peak of 0.5 reads "-6.0 dBFS".
    return juce::String (juce::Decibels::gainToDecibels (peak, -1000.0f), 1) + " dBFS";
}

// For a mono buffer the same channel is reported as left and right.
juce::String peaks (const juce::AudioBuffer<float>& b)
{
    if (b.getNumSamples() == 0)
        return "none";
    return decibels (b.getMagnitude (0, 0, b.getNumSamples())) + " left, "
           + decibels (b.getMagnitude (juce::jmin (1, b.getNumChannels() - 1), 0, b.getNumSamples())) + " right";
}

void drawProgress (int done, int total)
{
    constexpr int width = 40;
    // The product is taken in 64 bits because a long render with tiny blocks could overflow an
    // int. With 47 of 94 blocks done, 20 of the 40 places are filled and the text says 50%.
    const int filled = total > 0 ? (int) ((juce::int64) done * width / total) : width;
    std::fprintf (stderr, "\r[%s%s] %3d%%", juce::String::repeatedString ("#", filled).toRawUTF8(),
                  juce::String::repeatedString (".", width - filled).toRawUTF8(), total > 0 ? (int) ((juce::int64) done * 100 / total) : 100);
    std::fflush (stderr);
}

Outcome fail (int status, const juce::String& error) { return { status, error }; }

/** "in Input (stereo), Sidechain (stereo, off); out Output (stereo)" */
juce::String describeBuses (const juce::AudioProcessor& processor)
{
    juce::String text;
    for (const bool isInput : { true, false })
    {
        juce::StringArray buses;
        for (int i = 0; i < processor.getBusCount (isInput); ++i)
        {
            const auto* bus = processor.getBus (isInput, i);
            // A disabled bus has an empty current layout, so its default layout is shown with the
            // word "off".
            const auto layout = bus->isEnabled() ? bus->getCurrentLayout() : bus->getDefaultLayout();
            buses.add (bus->getName() + " (" + layout.getDescription().toLowerCase() + (bus->isEnabled() ? ")" : ", off)"));
        }
        text << (isInput ? "in " : "; out ") << (buses.isEmpty() ? juce::String ("none") : buses.joinIntoString (", "));
    }
    return text;
}
} // namespace

juce::String usage()
{
    return "Usage: quorvane-host [options]\n"
           "  --type TYPE        component type: aufx (effect, the default) or aumu (instrument)\n"
           "  --in FILE          audio to process (WAV, AIFF, FLAC or Ogg); without it: silence\n"
           "  --out FILE         where the processed audio goes (32-bit float WAV)\n"
           "  --midi FILE        a standard MIDI file played to the rack\n"
           "  --seconds S        length to render without --in (default: the MIDI file's, else 5)\n"
           "  --tempo BPM        transport tempo (default 120)\n"
           "  --time-sig N/D     transport time signature (default 4/4)\n"
           "  --stopped          the transport is not playing\n"
           "  --block N          block size in samples (default 512)\n"
           "  --rate HZ          sample rate without --in (default 48000)\n"
           "  --state-in FILE    restore this state chunk before playing\n"
           "  --chain-in FILE    load this chain file before playing\n"
           "  --state-out FILE   save the state chunk after playing\n"
           "  --add ID           add the catalog's effect ID (after a restore), waiting for its module\n"
           "                     and content; may be given more than once\n"
           "  --no-progress      no progress bar\n"
           "  --help             this text\n";
}

// Returns an empty string on success, otherwise a sentence for the user. Options are filled in as
// they are read, so after an error some are already changed. A repeated option replaces its
// earlier value, except --add, which collects them in order.
juce::String parseArguments (const juce::StringArray& arguments, Options& options)
{
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto flag = arguments[i];
        // Moves i past the value, so whatever follows is taken as it stands: in "--in --out" the
        // second word becomes a file name.
        const auto needsValue = [&] (juce::String& value) -> bool {
            if (i + 1 >= arguments.size())
                return false;
            value = arguments[++i];
            return true;
        };
        juce::String value;

        if (flag == "--stopped")
            options.playing = false;
        else if (flag == "--no-progress")
            options.progress = false;
        else if (flag == "--type" || flag == "--in" || flag == "--out" || flag == "--midi" || flag == "--seconds"
                 || flag == "--tempo" || flag == "--time-sig" || flag == "--block" || flag == "--rate"
                 || flag == "--state-in" || flag == "--chain-in" || flag == "--state-out" || flag == "--add")
        {
            if (! needsValue (value))
                return "The option " + flag + " needs a value.";
            // Resolves a relative path against the working directory; an absolute path is used as
            // given.
            const auto file = [&] { return juce::File::getCurrentWorkingDirectory().getChildFile (value); };

            if (flag == "--type")
            {
                // Any four letters, digits or spaces pass; the choice of role is left to
                // createRackProcessor.
                if (value.length() != 4 || ! value.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "))
                    return "The component type \"" + value + "\" is not four letters or digits (aufx or aumu).";
                options.type = value;
            }
            else if (flag == "--in")
                options.input = file();
            else if (flag == "--out")
                options.output = file();
            else if (flag == "--midi")
                options.midi = file();
            else if (flag == "--state-in")
                options.stateIn = file();
            else if (flag == "--chain-in")
                options.chainIn = file();
            else if (flag == "--state-out")
                options.stateOut = file();
            else if (flag == "--add")
                options.add.add (value);
            else if (flag == "--seconds")
            {
                // Zero is a valid length; run takes a negative number to mean that no length was
                // given.
                if (! readNumber (value, 0.0, 24.0 * 3600.0, options.seconds))
                    return "--seconds takes a length in seconds from 0 to 86400, not \"" + value + "\".";
            }
            else if (flag == "--tempo")
            {
                if (! readNumber (value, 1.0, 999.0, options.tempo))
                    return "--tempo takes beats per minute from 1 to 999, not \"" + value + "\".";
            }
            else if (flag == "--time-sig")
            {
                // "6/8" splits into 6 and 8. The denominator must also be a power of two, so 4/3
                // is refused.
                const auto n = value.upToFirstOccurrenceOf ("/", false, false);
                const auto d = value.fromFirstOccurrenceOf ("/", false, false);
                if (! value.contains ("/") || ! readWhole (n, 1, 64, options.timeSigNumerator)
                    || ! readWhole (d, 1, 64, options.timeSigDenominator) || ! juce::isPowerOfTwo (options.timeSigDenominator))
                    return "--time-sig takes a time signature such as 4/4 or 6/8, not \"" + value + "\".";
            }
            else if (flag == "--block")
            {
                if (! readWhole (value, 1, maxBlockSize, options.blockSize))
                    return "--block takes a whole number of samples from 1 to 65536, not \"" + value + "\".";
            }
            else if (flag == "--rate")
            {
                if (! readNumber (value, 8000.0, 768000.0, options.sampleRate))
                    return "--rate takes a sample rate from 8000 to 768000 Hz, not \"" + value + "\".";
            }
        }
        else
            return "Unknown option \"" + flag + "\" (see --help).";
    }

    // A default File stands for an option that was not given.
    if (options.stateIn != juce::File() && options.chainIn != juce::File())
        return "Give either --state-in or --chain-in, not both.";
    // Only files to be read are checked; the output files may well not exist yet.
    for (const auto* f : { &options.input, &options.midi, &options.stateIn, &options.chainIn })
        if (*f != juce::File() && ! f->existsAsFile())
            return "The file " + describeFile (*f) + " does not exist.";
    return {};
}

// Call this on the message thread, since it runs the dispatch loop itself. Status 2 means an input
// could not be used, and 1 that something failed once the rack was open.
Outcome run (const Options& options, std::ostream& out)
{
    // Input audio.
    juce::AudioBuffer<float> input;
    double rate = options.sampleRate > 0.0 ? options.sampleRate : 48000.0;
    if (options.input != juce::File())
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (options.input));
        if (reader == nullptr || reader->numChannels == 0)
            return fail (2, "The file " + describeFile (options.input) + " is not audio this host can read.");
        // AudioBuffer counts samples in an int, and the audio loop needs room for one block beyond
        // the end.
        if (reader->lengthInSamples > (juce::int64) std::numeric_limits<int>::max() - maxBlockSize)
            return fail (2, "The file " + describeFile (options.input) + " is too long.");
        // An explicit --rate is accepted with an input file if it equals the file's own rate.
        if (options.sampleRate > 0.0 && options.sampleRate != reader->sampleRate)
            return fail (2, "--rate " + juce::String (options.sampleRate) + " differs from the input's rate of "
                                + juce::String (reader->sampleRate) + " Hz (this host does not resample).");
        rate = reader->sampleRate;
        // At most two channels are kept; further ones in the file are dropped.
        input.setSize ((int) juce::jmin (2u, reader->numChannels), (int) reader->lengthInSamples);
        reader->read (&input, 0, input.getNumSamples(), 0, true, input.getNumChannels() > 1);
    }

    // MIDI.
    juce::MidiMessageSequence midi;
    if (options.midi != juce::File())
    {
        juce::FileInputStream stream (options.midi);
        juce::MidiFile file;
        if (! stream.openedOk() || ! file.readFrom (stream))
            return fail (2, "The file " + describeFile (options.midi) + " is not a standard MIDI file.");
        // Done while the tracks are still in the file, since the conversion needs its tempo events
        // and time format. AudioThread compares in seconds.
        file.convertTimestampTicksToSeconds();
        for (int t = 0; t < file.getNumTracks(); ++t)
            midi.addSequence (*file.getTrack (t), 0.0);
        // AudioThread::run stops at the first event past its block, so one out of order would hold
        // back those after it.
        midi.sort();
        midi.updateMatchedPairs();
    }

    // A state chunk or chain file is checked before the rack opens, so that a bad one changes
    // nothing and says so.
    juce::MemoryBlock chunk;
    std::unique_ptr<juce::XmlElement> chain;
    if (options.stateIn != juce::File())
    {
        if (! options.stateIn.loadFileAsData (chunk))
            return fail (2, "The state chunk " + describeFile (options.stateIn) + " cannot be read.");
        juce::String error;
        // The parsed result is dropped: this is a check, and the raw bytes go to
        // setStateInformation later.
        if (rack::document::readChunk (chunk.getData(), chunk.getSize(), error) == nullptr)
            return fail (2, "The state chunk " + describeFile (options.stateIn) + " is not a rack state (" + error + ").");
    }
    if (options.chainIn != juce::File())
    {
        juce::String error;
        // Unlike the state chunk, the parsed tree is kept and handed to applyState below.
        chain = rack::document::readText (options.chainIn.loadFileAsString(), error);
        if (chain == nullptr)
            return fail (2, "The chain file " + describeFile (options.chainIn) + " is not a rack chain (" + error + ").");
    }

    double seconds = options.seconds;
    // The extra second lets the last notes fade: a MIDI file ending at 7.5 s renders 8.5 s, or
    // 408000 frames at 48000 Hz.
    if (seconds < 0.0)
        seconds = options.input != juce::File() ? (double) input.getNumSamples() / rate
                  : midi.getNumEvents() > 0  ? midi.getEndTime() + 1.0
                                              : 5.0;
    // An input's length is taken straight from its frame count, because going through seconds and
    // ceil could add a frame by rounding.
    const int total = options.input != juce::File() && options.seconds < 0.0 ? input.getNumSamples()
                                                                              : (int) std::ceil (seconds * rate);
    // Pads a short input with silence, so effect tails can ring on when --seconds exceeds the
    // file. Without a file the buffer has no channels yet; it gets one silent channel, which the
    // audio thread needs to copy from.
    if (input.getNumSamples() < total)
    {
        const int had = input.getNumSamples();
        input.setSize (juce::jmax (1, input.getNumChannels()), total, true, true, false);
        input.clear (had, total - had);
    }

    // Starts after the input files are read, so the total reported at the end leaves out their
    // loading.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto rack = createRackProcessor (options.type);
    const bool instrument = rack->role == RackProcessor::Role::instrument;
    const bool takesAudio = rack->getTotalNumInputChannels() > 0; // the instrument has no audio input
    out << rack->getName() << " (" << (instrument ? "instrument" : "effect") << " role, type \"" << options.type
        << "\"), " << rate << " Hz, blocks of " << options.blockSize << "\n";

    out << "buses: " << describeBuses (*rack) << "; " << rack->getParameters().size() << " host parameters\n";

    if (chunk.getSize() > 0)
    {
        rack->setStateInformation (chunk.getData(), (int) chunk.getSize());
        out << "state restored from " << options.stateIn.getFullPathName() << "\n";
    }
    if (chain != nullptr)
    {
        rack->applyState (*chain, RackProcessor::Origin::user);
        out << "chain loaded from " << options.chainIn.getFullPathName() << "\n";
    }

    if (! options.add.isEmpty())
    {
        // Effects come from the catalog: wait for its refresh, then add each one as the page
        // would, letting the message loop run while its module and content arrive.
        const auto loopUntil = [] (const std::function<bool()>& done, double seconds) {
            const auto end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
            while (! done() && juce::Time::getMillisecondCounterHiRes() < end)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
            // Asks once more, so a condition met just as the time ran out still counts as success.
            return done();
        };
        // The result is ignored: if the refresh takes over a minute, the lookup below works with
        // the entries there are.
        loopUntil ([&] { return ! rack->catalog->fetching; }, 60.0);
        for (const auto& id : options.add)
        {
            // The ID from the command line is compared with descriptiveName, exactly and with
            // regard to case.
            const auto* entry = std::find_if (rack->catalog->entries.begin(), rack->catalog->entries.end(),
                                              [&] (const juce::PluginDescription& d) { return d.descriptiveName == id; });
            if (entry == rack->catalog->entries.end())
                return fail (1, "The catalog has no effect \"" + id + "\".");
            // An empty adding list says that the wait is over, not that it succeeded; the callback
            // setting this flag tells the two apart.
            bool added = false;
            rack->addWhenReady (*entry, -1, [&added] { added = true; });
            if (! loopUntil ([&] { return rack->adding.isEmpty(); }, 600.0))
                return fail (1, "Adding " + PluginCatalog::getDisplayName (*entry) + " took longer than 10 minutes.");
            if (! added)
                return fail (1, "Couldn't add " + PluginCatalog::getDisplayName (*entry) + ": " + rack->lastError);
        }
    }

    out << "effects in chain: " << rack->effects.size() << "\n";
    for (size_t i = 0; i < rack->effects.size(); ++i)
    {
        const auto& effect = *rack->effects[i];
        out << "  " << (i + 1) << ". " << PluginCatalog::getDisplayName (effect.description);
        // An effect without an instance still holds its place in the chain and is counted above.
        if (effect.instance == nullptr)
            out << " (not opened: kept as saved)";
        if (effect.bypassed.load())
            out << " (bypassed)";
        out << "\n";
    }

    Transport transport (options);
    rack->setPlayHead (&transport);
    // The rate and block size are set on the processor first, because prepareToPlay does not
    // record them itself and code inside it may ask for them.
    rack->setRateAndBufferSizeDetails (rate, options.blockSize);
    rack->prepareToPlay (rate, options.blockSize);

    juce::AudioBuffer<float> output (2, total);
    // A new AudioBuffer has undefined contents; clearing it makes frames that are not played
    // silent.
    output.clear();
    AudioThread audio (*rack, input, output, midi, transport, options.blockSize, rate);
    // Rounds up to count a short last block: 1000 frames in blocks of 512 make 2.
    const int blocksToPlay = (total + options.blockSize - 1) / options.blockSize;
    // The bar redraws itself with carriage returns, so it is left out when stderr goes to a file
    // or pipe.
    const bool showProgress = options.progress && isatty (STDERR_FILENO) && blocksToPlay > 1;
    audio.startThread (juce::Thread::Priority::highest);
    while (! audio.finished.load())
    {
        // Dispatching here lets work that is posted to the message thread run during playback; the
        // end is noticed within about 20 ms.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        if (showProgress)
            drawProgress (audio.blocks.load(), blocksToPlay);
    }
    // finished is set inside run, shortly before the thread really ends; waiting here comes before
    // the rack is released.
    audio.stopThread (10000);
    const auto playMs = audio.elapsedMs;
    if (showProgress)
        std::fprintf (stderr, "\n");

    rack->releaseResources();
    // The transport is a local, so the rack must not keep a pointer to it.
    rack->setPlayHead (nullptr);

    // Taken after playback, so changes made while playing are included, and before the rack is
    // destroyed; the file is written further down.
    juce::MemoryBlock saved;
    if (options.stateOut != juce::File())
        rack->getStateInformation (saved);
    // Closing the rack here counts towards the total time; the rest of the report needs just the
    // buffers and values already copied out.
    rack.reset();

    out << "blocks processed: " << audio.blocks.load() << " (" << total << " frames, "
        << juce::String ((double) total / rate, 2) << " s of audio)\n";
    if (takesAudio)
        out << "peak in:  " << peaks (input) << "\n";
    out << "peak out: " << peaks (output) << "\n";
    const double audioSeconds = (double) total / rate;
    out << "time taken: " << juce::String (playMs, 1) << " ms processing";
    // Guards the division when nothing was played. Ten seconds of audio processed in 250 ms reads
    // "40.0x real time".
    if (playMs > 0.0)
        out << " (" << juce::String (audioSeconds * 1000.0 / playMs, 1) << "x real time)";
    out << ", " << juce::String ((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, 3) << " s in all\n";

    if (options.stateOut != juce::File())
    {
        if (! options.stateOut.getParentDirectory().createDirectory() || ! options.stateOut.replaceWithData (saved.getData(), saved.getSize()))
            return fail (1, "The state chunk could not be written to " + describeFile (options.stateOut) + ".");
        out << "state saved: " << options.stateOut.getFullPathName() << " (" << saved.getSize() << " bytes)\n";
    }

    if (options.output != juce::File())
    {
        const auto target = options.output;
        target.getParentDirectory().createDirectory();
        // Written beside the target and then moved over it, so a failed write leaves an earlier
        // output file as it was.
        const auto temporary = target.getSiblingFile (target.getFileName() + ".part");
        // FileOutputStream appends to an existing file, so a leftover one has to go first.
        temporary.deleteFile();
        bool written = false;
        {
            // The inner scope destroys the writer, which completes the WAV header and closes the
            // file before the move.
            auto stream = std::make_unique<juce::FileOutputStream> (temporary);
            if (stream->openedOk())
            {
                juce::WavAudioFormat wav;
                std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
                if (writer != nullptr)
                {
                    // createWriterFor takes ownership only when it succeeds; without this release
                    // the stream would be deleted twice, and releasing it earlier would leak it on
                    // failure.
                    stream.release(); // the writer owns it now
                    written = writer->writeFromAudioSampleBuffer (output, 0, output.getNumSamples());
                }
            }
        }
        if (! written || ! temporary.moveFileTo (target))
        {
            temporary.deleteFile();
            // A state chunk saved above stays on disk even when this fails.
            return fail (1, "The output could not be written to " + describeFile (target) + ".");
        }
        out << "output: " << target.getFullPathName() << "\n";
    }
    out.flush();
    return {};
}

int main (const juce::StringArray& arguments)
{
    // Looked for before parsing, so it works among invalid options too; parseArguments itself does
    // not know it.
    if (arguments.contains ("--help"))
    {
        std::cout << usage();
        return 0;
    }
    Options options;
    if (const auto error = parseArguments (arguments, options); error.isNotEmpty())
    {
        std::cerr << "quorvane-host: " << error << "\n";
        return 2;
    }
    // The report goes to stdout while errors and the progress bar use stderr, so the report can be
    // redirected by itself.
    const auto outcome = run (options, std::cout);
    if (outcome.status != 0)
        std::cerr << "quorvane-host: " << outcome.error << "\n";
    return outcome.status;
}
} // namespace rack::host
