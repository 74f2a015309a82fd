// A hosted effect's activation and its audio, MIDI and transport processing.
#include "hosting/WclapNode.h"

#include "hosting/WclapNodeThread.h"
#include "hosting/WclapParameter.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr double fixedPointFactor = 2147483648.0; // CLAP_BEATTIME_FACTOR and CLAP_SECTIME_FACTOR

// Rounds to the nearest step of CLAP's fixed-point time: 1.5 beats become 3221225472.
int64_t fixedPoint (double v) noexcept { return std::llround (v * fixedPointFactor); }

/** Saves and sets the calling thread's audio-thread mark for one block. */
struct AudioThreadScope
{
    // The earlier mark is restored rather than cleared, so a scope inside another one leaves the
    // outer mark standing.
    AudioThreadScope() noexcept : previous (rack::onAudioThread) { rack::onAudioThread = true; }
    ~AudioThreadScope() { rack::onAudioThread = previous; }
    const bool previous;
};

void clearUnlessClear (juce::AudioBuffer<float>& buffer) noexcept
{
    if (! buffer.hasBeenCleared())
        buffer.clear();
}

// An unchanged size keeps both memory and contents. After a change the contents are not to be
// relied on, so users that need silence must clear the buffer.
void resize (juce::AudioBuffer<float>& buffer, int frames)
{
    if (buffer.getNumChannels() != 2 || buffer.getNumSamples() != frames)
        buffer.setSize (2, frames);
}
} // namespace

// An active plug-in is kept when the rate is the same and the block is no larger: after 512 frames
// a call with 256 changes nothing, while 1024 deactivates and activates it again.
void WclapNode::prepareToPlay (double rate, int block)
{
    const int frames = std::max (block, 32);
    setRateAndBufferSizeDetails (rate, block);
    bool keep = false;
    if (activated)
    {
        keep = rate == sampleRate && frames <= maxFrames;
        if (! keep)
            releaseResources();
    }
    if (! keep)
    {
        // Without a plug-in or an activate function this is false, and processBlock gives silence.
        // The frame limit passed here is the one processBlock cuts its chunks to.
        activated = plugin != nullptr && plugin->activate != nullptr && plugin->activate (plugin, rate, 1, (uint32_t) frames);
        sampleRate = rate;
        maxFrames = frames;
        // A new activation starts counting from zero and drops MIDI held back from before it.
        steadyTime = 0;
        heldEvents = 0;
        latencyChanged();
        tailSeconds.store (readTail());
    }
    // Sized to the activation's limit, not the host's block, since a chunk may be that long.
    resize (output, maxFrames);
    if (hasSidechain)
    {
        resize (sidechainSilence, maxFrames);
        // Cleared once here; processBlock only reads it, so it stays silent.
        clearUnlessClear (sidechainSilence);
    }
}

// CLAP wants processing stopped before deactivation. Stopping is skipped when no block ever
// started it, and a second call finds the node inactive and does nothing.
void WclapNode::releaseResources()
{
    if (! activated)
        return;
    if (processing.exchange (false) && plugin->stop_processing != nullptr)
        plugin->stop_processing (plugin);
    if (plugin->deactivate != nullptr)
        plugin->deactivate (plugin);
    activated = false;
}

double WclapNode::getTailLengthSeconds() const { return tailSeconds.load(); }

// A negative port means that the plug-in takes no notes. processBlock then leaves the MIDI out by
// the same test.
bool WclapNode::acceptsMidi() const { return notePort >= 0; }

bool WclapNode::producesMidi() const { return false; }

//==================================================================================================
bool WclapNode::appendParamEvent (std::vector<AnyEvent>& into, uint32_t id, void* cookie, double value) noexcept
{
    // The list never grows past this limit. False tells the caller that the value was not taken
    // and has to be sent later.
    if (into.size() >= maxEvents)
        return false;
    AnyEvent e;
    e.param = {};
    e.param.header = { sizeof (clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0 };
    e.param.param_id = id;
    e.param.cookie = cookie;
    // In CLAP -1 is a wildcard, so the value applies to the whole parameter and not to a single
    // note, port, channel or key.
    e.param.note_id = -1;
    e.param.port_index = -1;
    e.param.channel = -1;
    e.param.key = -1;
    e.param.value = value;
    into.push_back (e);
    return true;
}

// Call this only while holding busy, as the queue allows one reader. Queued values come first,
// then the current values of parameters marked for resending.
void WclapNode::drainParamsToPlugin (std::vector<AnyEvent>& into) noexcept
{
    const auto scope = paramsToPlugin.fifo.read (paramsToPlugin.fifo.getNumReady());
    scope.forEach ([this, &into] (int index) {
        const auto& entry = paramsToPlugin.entries[(size_t) index];
        // An entry is off the queue once read: one that finds no room comes back as its
        // parameter's current value in a later drain.
        if (! appendParamEvent (into, entry.id, entry.cookie, entry.value))
            if (auto found = paramById.find (entry.id); found != paramById.end())
                resendLatest (*found->second);
    });
    // Values that found the queue full go after it, as the newest of their parameters.
    if (! resendToPlugin.exchange (false))
        return;
    for (auto* parameter : parameters)
    {
        if (! parameter->resendToPlugin.load())
            continue;
        // Tested before the parameter's flag is cleared: this one and those after it keep their
        // flags, and the node's flag is raised again for the next drain.
        if (into.size() >= maxEvents)
        {
            resendToPlugin.store (true);
            return;
        }
        // Cleared before the value is read. A change in between marks the parameter again, so it
        // may be sent twice but is not lost.
        parameter->resendToPlugin.store (false);
        appendParamEvent (into, parameter->id, parameter->cookie, parameter->value.load());
    }
}

void WclapNode::addMidi (const juce::MidiBuffer& midi, int numSamples, size_t limit) noexcept
{
    // The last valid frame. In a block of 64 an event at 70 moves to 63, and in a block without
    // frames each event gets time 0.
    const int last = std::max (numSamples, 1) - 1;
    for (const auto metadata : midi)
    {
        if (events.size() >= limit)
            break;
        const int size = metadata.numBytes;
        const juce::uint8* data = metadata.data;
        // CLAP's MIDI event holds three bytes, so longer messages and system exclusive ones are
        // left out.
        if (size > 3 || size < 1 || data[0] == 0xf0)
            continue;
        const auto time = (uint32_t) std::clamp (metadata.samplePosition, 0, last);
        const juce::uint8 status = data[0];
        AnyEvent e;
        if (! midiDialect && status >= 0x80 && status <= 0x9f && size == 3)
        {
            // By MIDI convention a note-on with velocity 0 is a note-off: 0x93 60 0 ends key 60 on
            // channel 3, counted from 0.
            const bool on = status >= 0x90 && data[2] != 0;
            e.note = {};
            e.note.header = { sizeof (clap_event_note_t), time, CLAP_CORE_EVENT_SPACE_ID,
                              (uint16_t) (on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF), 0 };
            e.note.note_id = -1;
            e.note.port_index = (int16_t) notePort;
            e.note.channel = (int16_t) (status & 0x0f);
            e.note.key = (int16_t) data[1];
            // Scales 0 to 127 to about 0 to 1, so velocity 64 becomes roughly 0.504.
            e.note.velocity = (double) ((float) data[2] * 0.007874016f);
        }
        else
        {
            // Zeroed first, so the unused bytes of a one- or two-byte message are 0.
            e.midi = {};
            e.midi.header = { sizeof (clap_event_midi_t), time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0 };
            e.midi.port_index = (uint16_t) notePort;
            for (int i = 0; i < size; ++i)
                e.midi.data[i] = data[i];
        }
        // MidiBuffer runs in time order and clamping keeps it, so the list stays sorted as long as
        // what is already in it has time 0.
        events.push_back (e);
    }
}

// Fills the transport from the host's position, flagging just the parts that the host reports. On
// false the structure is untouched and must not be read.
bool WclapNode::makeTransport (clap_event_transport_t& t, double& beatsPerSample) noexcept
{
    auto* playHead = getPlayHead();
    if (playHead == nullptr)
        return false;
    const auto position = playHead->getPosition();
    if (! position.hasValue())
        return false;

    t = {};
    t.header = { sizeof (clap_event_transport_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0 };
    beatsPerSample = 0.0;
    const double rate = getSampleRate();
    if (const auto bpm = position->getBpm())
    {
        t.flags |= CLAP_TRANSPORT_HAS_TEMPO;
        t.tempo = *bpm;
        // Beats in one frame, used to move the position between chunks: at 120 bpm and 48000 Hz,
        // 480 frames make 0.02 beats. Without a tempo or a rate it stays 0.
        beatsPerSample = rate > 0.0 ? *bpm / 60.0 / rate : 0.0;
    }
    if (const auto ppq = position->getPpqPosition())
    {
        t.flags |= CLAP_TRANSPORT_HAS_BEATS_TIMELINE;
        t.song_pos_beats = fixedPoint (*ppq);
        t.bar_start = fixedPoint (position->getPpqPositionOfLastBarStart().orFallback (0.0));
        t.bar_number = (int32_t) position->getBarCount().orFallback (0);
    }
    if (const auto seconds = position->getTimeInSeconds())
    {
        t.flags |= CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
        t.song_pos_seconds = fixedPoint (*seconds);
    }
    if (const auto signature = position->getTimeSignature())
    {
        t.flags |= CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
        t.tsig_num = (uint16_t) signature->numerator;
        t.tsig_denom = (uint16_t) signature->denominator;
    }
    // Both are needed: loop points alone don't mean that the host is looping.
    if (const auto loop = position->getLoopPoints(); position->getIsLooping() && loop.hasValue())
    {
        t.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
        t.loop_start_beats = fixedPoint (loop->ppqStart);
        t.loop_end_beats = fixedPoint (loop->ppqEnd);
    }
    if (position->getIsPlaying())
        t.flags |= CLAP_TRANSPORT_IS_PLAYING;
    if (position->getIsRecording())
        t.flags |= CLAP_TRANSPORT_IS_RECORDING;
    return true;
}

void WclapNode::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const juce::ScopedNoDenormals noDenormals;
    const AudioThreadScope audioThread;

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    // A node that can't process gives silence, not its input.
    if (! activated || numChannels == 0 || plugin == nullptr || plugin->process == nullptr)
    {
        clearUnlessClear (buffer);
        return;
    }
    if (! processing.load())
    {
        // CLAP has start_processing called on the audio thread, so it waits for the first block.
        // If the plug-in refuses, this block is silent and the next one tries again.
        if (plugin->start_processing == nullptr || ! plugin->start_processing (plugin))
        {
            clearUnlessClear (buffer);
            return;
        }
        processing.store (true);
    }

    // MIDI of blocks without frames was kept for this one, at its first frame.
    events.resize (heldEvents);
    heldEvents = 0;

    if (numSamples == 0)
    {
        // No process call can carry events: the MIDI waits here for the next block with frames
        // (a note-off must not be lost), and the values stay queued; such blocks don't count as
        // blocks that run, so a host sending only them gets the values by flush. What is held
        // leaves that block room for every value the queue can hold.
        if (notePort >= 0)
            addMidi (midi, numSamples, maxHeldEvents);
        // Counts what was held before as well, so several blocks without frames in a row keep
        // adding to it.
        heldEvents = events.size();
        return;
    }
    lastBlockMs.store (juce::Time::getMillisecondCounter());

    // When a flush is using the queue, the values wait for a later block; the audio thread doesn't
    // wait for the flush.
    if (! busy.exchange (true))
    {
        drainParamsToPlugin (events);
        busy.store (false);
    }
    // Goes after the held MIDI and the values, all of which have time 0, so the list stays in time
    // order.
    if (notePort >= 0)
        addMidi (midi, numSamples, maxEvents);

    clap_event_transport_t transport;
    double beatsPerSample = 0.0;
    const bool hasTransport = makeTransport (transport, beatsPerSample);
    // The transport is uninitialised when makeTransport fails, so its flags may be read only after
    // hasTransport.
    const bool playing = hasTransport && (transport.flags & CLAP_TRANSPORT_IS_PLAYING) != 0;

    // The sidechain: the buffer's channels after the main input's, or silence.
    int sideFirst = -1, sideSecond = -1;
    if (hasSidechain && getBusCount (true) >= 2)
    {
        const int mainChannels = getChannelCountOfBus (true, 0);
        const int sideChannels = getChannelCountOfBus (true, 1);
        // The side channels must really be in the buffer. With a stereo main input and a mono
        // sidechain, 2 + 1 fit into 3 channels and channel 2 feeds both sides.
        if (sideChannels >= 1 && mainChannels + sideChannels <= numChannels)
        {
            sideFirst = mainChannels;
            sideSecond = sideChannels == 1 ? sideFirst : sideFirst + 1;
        }
    }

    const double rate = getSampleRate();
    size_t nextEvent = 0;
    for (int start = 0; start < numSamples;)
    {
        // The plug-in never gets more frames than it was activated for: 1100 frames with a limit
        // of 512 run as 512, 512 and 76.
        const int length = std::min (numSamples - start, (int) maxFrames);

        // A mono buffer feeds its one channel to both inputs.
        float* mainData[2] = { buffer.getWritePointer (0, start), buffer.getWritePointer (numChannels > 1 ? 1 : 0, start) };
        float* sideData[2] = { nullptr, nullptr };
        if (sideFirst >= 0)
        {
            sideData[0] = buffer.getWritePointer (sideFirst, start);
            sideData[1] = buffer.getWritePointer (sideSecond, start);
        }
        else if (hasSidechain)
        {
            sideData[0] = const_cast<float*> (sidechainSilence.getReadPointer (0));
            sideData[1] = const_cast<float*> (sidechainSilence.getReadPointer (1));
        }
        // Fetched anew for each chunk, because this drops the buffer's cleared mark. With a mark
        // left by a failed chunk, the copying below would take new sound for silence.
        float* outData[2] = { output.getWritePointer (0), output.getWritePointer (1) };

        clap_audio_buffer_t inputs[2] {};
        inputs[0].data32 = mainData;
        inputs[0].channel_count = 2;
        inputs[1].data32 = sideData;
        inputs[1].channel_count = 2;
        // One bit per channel: 3 tells the plug-in that both channels of the silence are constant.
        inputs[1].constant_mask = sideFirst >= 0 ? 0 : 3;
        clap_audio_buffer_t outputs[1] {};
        outputs[0].data32 = outData;
        outputs[0].channel_count = 2;

        // This chunk's events, with times relative to its start.
        chunkInput.first = nextEvent;
        // Relies on the time order, as it stops at the first event beyond the chunk. In a chunk
        // from 512 to 1023 an event at 600 gets time 88.
        while (nextEvent < events.size() && events[nextEvent].header.time < (uint32_t) (start + length))
        {
            auto& header = events[nextEvent].header;
            header.time = header.time > (uint32_t) start ? header.time - (uint32_t) start : 0;
            ++nextEvent;
        }
        // The input list is a window onto events, so that vector must not change while the plug-in
        // runs.
        chunkInput.count = nextEvent - chunkInput.first;

        clap_process_t process {};
        process.steady_time = steadyTime;
        process.frames_count = (uint32_t) length;
        process.transport = hasTransport ? &transport : nullptr;
        process.audio_inputs = noAudioInput ? nullptr : inputs;
        process.audio_inputs_count = noAudioInput ? 0 : 1 + (hasSidechain ? 1 : 0);
        process.audio_outputs = outputs;
        process.audio_outputs_count = 1;
        process.in_events = &chunkInput.list;
        process.out_events = &outputEvents;

        inProcess.store (true);
        const clap_process_status status = plugin->process (plugin, &process);
        inProcess.store (false);

        if (status == CLAP_PROCESS_ERROR)
        {
            // The failed chunk becomes silence instead of whatever the plug-in left in the output,
            // and the remaining chunks are still tried.
            processFailed.store (true);
            if (! output.hasBeenCleared())
                output.clear (0, length);
        }

        if (playing)
        {
            // The host's position belongs to the block's first frame, so later chunks need it
            // moved on. A stopped transport keeps its position.
            transport.song_pos_beats += fixedPoint (beatsPerSample * length);
            transport.song_pos_seconds += rate > 0.0 ? fixedPoint (length / rate) : 0;
        }

        // At most two channels are written: a mono buffer takes the first output channel, and
        // channels after the second stay as they came.
        for (int c = 0; c < std::min (numChannels, 2); ++c)
        {
            if (output.hasBeenCleared())
            {
                if (! buffer.hasBeenCleared())
                    buffer.clear (c, start, length);
            }
            else
            {
                buffer.copyFrom (c, start, output, c, 0, length);
            }
        }

        // Counts processed frames whether or not the transport runs, and goes on across blocks
        // until the next activation.
        steadyTime += length;
        start += length;
    }
    // Leaves the input list empty between blocks, so it no longer refers to events that the next
    // block replaces.
    chunkInput.first = chunkInput.count = 0;
}
