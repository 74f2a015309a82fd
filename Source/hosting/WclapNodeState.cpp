// A hosted effect's state, description, bus layouts and program stubs.
#include "hosting/WclapNode.h"

#include "hosting/CallTimer.h"

#include <clap/ext/state.h>

#include <climits>

namespace
{
/** A `clap_ostream` appending to a memory stream. */
struct OutputStream
{
    // The callback is a plain C function pointer and gets back to this object through `ctx`, so
    // the object has to stay at the same address while the plug-in uses the stream.
    explicit OutputStream (juce::MemoryOutputStream& s) : target (s)
    {
        stream.ctx = this;
        stream.write = [] (const clap_ostream_t* os, const void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<OutputStream*> (os->ctx);
            // The size is checked before the casts because the count goes back as a signed number,
            // where -1 means failure. A null buffer passes only with size 0.
            if (size > (uint64_t) INT64_MAX || (size != 0 && buffer == nullptr) || ! self.target.write (buffer, (size_t) size))
                return -1;
            return (int64_t) size;
        };
    }
    juce::MemoryOutputStream& target;
    clap_ostream_t stream {};
};

/** A `clap_istream` over bytes read in place; a read never passes their end. */
struct InputStream
{
    // The false keeps the source from copying: `data` has to outlive this object.
    InputStream (const void* data, size_t size) : source (data, size, false)
    {
        stream.ctx = this;
        stream.read = [] (const clap_istream_t* is, void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<InputStream*> (is->ctx);
            if (size == 0)
                return 0;
            if (buffer == nullptr)
                return -1;
            // The source takes an int, so a larger request is cut: asked for 3 GiB, it gives at
            // most 2147483647 bytes. CLAP allows such short reads, and the plug-in asks again for
            // the rest.
            return self.source.read (buffer, (int) std::min<uint64_t> (size, INT_MAX));
        };
    }
    juce::MemoryInputStream source;
    clap_istream_t stream {};
};
} // namespace

// Saves the plug-in's state, or gives a copy of the last good one if the save fails. A plug-in
// without a save function leaves `destData` untouched.
void WclapNode::getStateInformation (juce::MemoryBlock& destData)
{
    if (state == nullptr || state->save == nullptr)
        return;
    // Values set by the host may still wait in the node's queue; flushing them first lets the
    // saved state include them.
    flushIfIdle();
    bool saved = false;
    {
        // The false makes the stream overwrite `destData` from its start instead of appending to
        // what the caller left there.
        juce::MemoryOutputStream memory (destData, false);
        OutputStream out (memory);
        CallTimer timer ("state.save");
        saved = state->save (plugin, &out.stream);
    } // the stream trims destData to what was written

    {
        const std::lock_guard<std::mutex> hold (goodState.lock);
        if (saved)
        {
            goodState.bytes.replaceAll (destData.getData(), destData.getSize());
            goodState.known = true;
            return;
        }
        // A save that failed is no state: never hand on a part of one, but the last good one.
        if (! goodState.known)
        {
            // Here `destData` may hold the start of the failed save, so it is emptied. The `known`
            // flag tells this case from a good state that is zero bytes long.
            destData.reset();
            return;
        }
        destData.replaceAll (goodState.bytes.getData(), goodState.bytes.getSize());
    }
    CallTimer::note ("state.save", "failed, gave the last good state of " + juce::String ((juce::int64) destData.getSize()) + " bytes");
}

// Loads a state and, once the plug-in has accepted it, remembers its bytes as the last good one
// for `getStateInformation`.
void WclapNode::setStateInformation (const void* data, int sizeInBytes)
{
    // A negative size would turn into a huge one in the cast to `size_t`. Null data with size 0 is
    // let through and reads as an empty stream.
    if (state == nullptr || state->load == nullptr || sizeInBytes < 0 || (data == nullptr && sizeInBytes > 0))
        return;
    InputStream in (data, (size_t) sizeInBytes);
    bool loaded = false;
    {
        CallTimer timer ("state.load");
        loaded = state->load (plugin, &in.stream);
    }
    // A refused state leaves the last good one and the parameters as they were.
    if (! loaded)
        return;
    {
        const std::lock_guard<std::mutex> hold (goodState.lock);
        goodState.bytes.replaceAll (data, (size_t) sizeInBytes);
        goodState.known = true;
    }
    // The load goes around `WclapParameter::setValue`, so the parameters have to catch up with the
    // plug-in. This runs after the lock is released.
    refreshValues();
}

void WclapNode::fillInPluginDescription (juce::PluginDescription& d) const
{
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = "WCLAP";
    d.category = noAudioInput ? "Instrument" : "Effect";
    d.manufacturerName = vendor;
    d.version = version;
    d.fileOrIdentifier = moduleUrl;
    // The hash has only 32 bits, so two ids can share one; it isn't proof of identity by itself.
    d.uniqueId = pluginId.hashCode();
    d.isInstrument = noAudioInput;
    d.numInputChannels = noAudioInput ? 0 : 2;
    d.numOutputChannels = 2;
}

const juce::String WclapNode::getName() const { return name; }

// Accepts stereo in and stereo out, with an optional mono or stereo second input. Stereo with a
// mono sidechain passes; a mono main bus doesn't.
bool WclapNode::isBusesLayoutSupported (const BusesLayout& layout) const
{
    const auto mono = juce::AudioChannelSet::mono(), stereo = juce::AudioChannelSet::stereo();
    // A disabled sidechain has no channels and skips this check.
    if (layout.inputBuses.size() >= 2 && layout.inputBuses[1].size() >= 1)
        if (layout.inputBuses[1] != mono && layout.inputBuses[1] != stereo)
            return false;
    const auto mainOutput = layout.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.outputBuses[0];
    if (mainOutput != stereo)
        return false;
    const auto mainInput = layout.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.inputBuses[0];
    return mainInput == stereo;
}

// Only one input bus can be added: once the count goes from 1 to 2, this is false.
bool WclapNode::canAddBus (bool isInput) const { return isInput && hasSidechain && getBusCount (true) == 1; }

bool WclapNode::canApplyBusCountChange (bool isInput, bool isAdding, BusProperties& outProperties)
{
    if (! isAdding || ! canAddBus (isInput))
        return false;
    outProperties.busName = "Sidechain";
    outProperties.defaultLayout = juce::AudioChannelSet::stereo();
    outProperties.isActivatedByDefault = false;
    return true;
}

// JUCE expects at least one program, so a single unnamed one is reported, and selecting or
// renaming it does nothing.
int WclapNode::getNumPrograms() { return 1; }
int WclapNode::getCurrentProgram() { return 0; }
void WclapNode::setCurrentProgram (int) {}
const juce::String WclapNode::getProgramName (int) { return {}; }
void WclapNode::changeProgramName (int, const juce::String&) {}
