#include "Plugin.h"

#include "GuestCall.h"
#include "GuestEventList.h"
#include "PluginGetExtension.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace wclap_bridge
{
namespace
{
/** The plug-in whose process or params flush (`EventCall`) runs on this thread, innermost: the
    guest's pushes made inside it find their proxy here, without the plug-in index, and a push on
    a thread without one is refused at once. */
template <bool is64>
thread_local Plugin<is64>* processingPlugin = nullptr;

/** Replaces every sample of magnitude 100 or more, infinity and NaN by +0. Sixteen bytes at a time
    (vector compares and a mask, which the compiler does not make of the plain loop at -O2), the
    rest one by one. */
template <class Sample>
void sanitise (Sample* samples, uint32_t count) noexcept
{
    constexpr Sample limit = static_cast<Sample> (Plugin<true>::sampleLimit);
    using Bits = std::conditional_t<sizeof (Sample) == 4, uint32_t, uint64_t>;
    typedef Sample Vector __attribute__ ((vector_size (16)));
    typedef Bits Mask __attribute__ ((vector_size (16)));
    constexpr uint32_t lanes = sizeof (Vector) / sizeof (Sample);
    Vector high, low;
    for (uint32_t j = 0; j < lanes; ++j)
    {
        high[j] = limit;
        low[j] = -limit;
    }
    uint32_t i = 0;
    for (; count - i >= lanes; i += lanes)
    {
        Vector v;
        std::memcpy (&v, samples + i, sizeof (v));
        const Mask keep = (Mask) ((v < high) & (v > low)); // false for NaN
        Mask bits;
        std::memcpy (&bits, &v, sizeof (bits));
        bits &= keep;
        std::memcpy (samples + i, &bits, sizeof (bits));
    }
    for (; i < count; ++i)
        samples[i] = std::fabs (samples[i]) < limit ? samples[i] : Sample (0);
}

/** Native events as the native host receives them, built on the stack. */
union NativeEvent
{
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_note_expression_t noteExpression;
    clap_event_param_value_t paramValue;
    clap_event_param_mod_t paramMod;
    clap_event_param_gesture_t paramGesture;
    clap_event_transport_t transport;
    clap_event_midi_t midi;
    clap_event_midi_sysex_t sysex;
    clap_event_midi2_t midi2;
};

/** Size of a core event whose layout is the same on both sides (and natively); 0 for the others. */
constexpr uint32_t sameLayoutSize (uint16_t type) noexcept
{
    switch (type)
    {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_NOTE_OFF:
        case CLAP_EVENT_NOTE_CHOKE:
        case CLAP_EVENT_NOTE_END: return sizeof (clap_event_note_t);
        case CLAP_EVENT_NOTE_EXPRESSION: return sizeof (clap_event_note_expression_t);
        case CLAP_EVENT_PARAM_GESTURE_BEGIN:
        case CLAP_EVENT_PARAM_GESTURE_END: return sizeof (clap_event_param_gesture_t);
        case CLAP_EVENT_TRANSPORT: return sizeof (clap_event_transport_t);
        case CLAP_EVENT_MIDI: return sizeof (clap_event_midi_t);
        case CLAP_EVENT_MIDI2: return sizeof (clap_event_midi2_t);
        default: return 0;
    }
}

constexpr uint16_t lastCoreEventType = CLAP_EVENT_MIDI2; // 12
} // namespace

template <bool is64>
const std::array<const char*, Plugin<is64>::hostExtensionCount> Plugin<is64>::hostExtensionIds {
    CLAP_EXT_AMBISONIC,       CLAP_EXT_AUDIO_PORTS_CONFIG, CLAP_EXT_AUDIO_PORTS, CLAP_EXT_GUI,
    CLAP_EXT_LATENCY,         CLAP_EXT_LOG,                CLAP_EXT_NOTE_NAME,   CLAP_EXT_NOTE_PORTS,
    CLAP_EXT_PARAMS,          CLAP_EXT_PRESET_LOAD,        CLAP_EXT_REMOTE_CONTROLS, CLAP_EXT_STATE,
    CLAP_EXT_SURROUND,        CLAP_EXT_TAIL,               CLAP_EXT_THREAD_CHECK, CLAP_EXT_THREAD_POOL,
    CLAP_EXT_TIMER_SUPPORT,   CLAP_EXT_TRACK_INFO,         CLAP_EXT_VOICE_INFO,
};

//==================================================================================================
template <bool is64>
Plugin<is64>::Plugin (Module* owner, const clap_host_t* nativeHost, Address guestHostAddress,
                      Address guestPluginAddress, std::unique_ptr<Arena> ownArena,
                      const clap_plugin_descriptor_t* descriptor)
    : module (owner),
      mainInstance (owner->mainInstance.get()),
      guestPlugin (guestPluginAddress),
      guestHost (guestHostAddress),
      arena (std::move (ownArena)),
      ownInstance (owner->group->startInstance()),
      pluginInstance (ownInstance != nullptr ? ownInstance.get() : owner->mainInstance.get()),
      host (nativeHost)
{
    // A new instance of a shared-memory module gets the module's host functions like every other
    // (a failure is latched in the module).
    if (ownInstance != nullptr)
        module->addHostFunctions (*ownInstance);

    clapPlugin.plugin_data = this;
    clapPlugin.init = Helper::template callMethod<&Plugin::pluginInit>;
    clapPlugin.destroy = Helper::template callMethod<&Plugin::pluginDestroy>;
    clapPlugin.activate = Helper::template callMethod<&Plugin::pluginActivate>;
    clapPlugin.deactivate = Helper::template callMethod<&Plugin::pluginDeactivate>;
    clapPlugin.start_processing = Helper::template callMethod<&Plugin::pluginStartProcessing>;
    clapPlugin.stop_processing = Helper::template callMethod<&Plugin::pluginStopProcessing>;
    clapPlugin.reset = Helper::template callMethod<&Plugin::pluginReset>;
    clapPlugin.process = Helper::template callMethod<&Plugin::pluginProcess>;
    clapPlugin.get_extension = Helper::template callMethod<&Plugin::pluginGetExtension>;
    clapPlugin.on_main_thread = Helper::template callMethod<&Plugin::pluginOnMainThread>;

    index = module->plugins.retain (this);
    mainInstance->write (uint64_t (guestHost) + offsetof (typename Layout::wclap_host, host_data), Address (index));

    clapPlugin.desc = descriptor;
    inputEvents.reserve (inputEventsCapacity);
}

template <bool is64>
Plugin<is64>::~Plugin()
{
    if (! destroyed.load())
    {
        std::fprintf (stderr, "WCLAP: plug-in deleted without clap_plugin.destroy()\n");
        std::fflush (stderr);
        std::abort();
    }
    if (arena != nullptr)
        module->arenaPool->returnToPool (arena);
}

//==================================================================================================
template <bool is64>
bool Plugin<is64>::guestFunction (wclap::Instance& instance, size_t offset, Address& function) const
{
    return instance.read (uint64_t (guestPlugin) + offset, function);
}

template <bool is64>
template <class Call>
auto Plugin<is64>::onPluginInstance (Call&& call)
{
    if (ownInstance == nullptr)
        return call (*mainInstance);
    // Lock order: the main instance's call lock, then the own instance's (taken by the call).
    std::lock_guard mainLock (mainInstance->callMutex);
    return call (*ownInstance);
}

#define WCLAP_GUEST_PLUGIN_OFFSET(member) offsetof (GuestPlugin, member)

template <bool is64>
bool Plugin<is64>::pluginInit()
{
    for (size_t i = 0; i < hostExtensionCount; ++i)
        hostExt[i] = host->get_extension (host, hostExtensionIds[i]);

    webviewGui.init (&clapPlugin, host);
    hostWebviewExtension = webviewGui.hostWebviewExtension;
    try
    {
        const std::lock_guard lock (webviewSendMutex); // a guest thread may be sending already
        webviewSendBuffer.reserve (eventCallSendBytes);
    }
    catch (const std::bad_alloc&)
    {
        // Sends from process are then dropped; every other send still grows the buffer.
    }

    Address function = 0;
    if (! guestFunction (*mainInstance, WCLAP_GUEST_PLUGIN_OFFSET (init), function))
        return false;
    return wclap::GuestCall::call<bool> (*mainInstance, function, guestPlugin);
}

template <bool is64>
void Plugin<is64>::pluginDestroy()
{
    Address function = 0;
    if (guestFunction (*mainInstance, WCLAP_GUEST_PLUGIN_OFFSET (destroy), function))
        wclap::GuestCall::call<void> (*mainInstance, function, guestPlugin);

    destroyed.store (true);
    module->plugins.release (index); // deletes this proxy
}

template <bool is64>
bool Plugin<is64>::pluginActivate (double sampleRate, uint32_t minFrames, uint32_t maxFrames)
{
    const bool active = onPluginInstance ([&] (wclap::Instance& instance) {
        Address function = 0;
        if (! guestFunction (instance, WCLAP_GUEST_PLUGIN_OFFSET (activate), function))
            return false;
        return wclap::GuestCall::call<bool> (instance, function, guestPlugin, sampleRate, minFrames, maxFrames);
    });
    if (active)
        reserveForProcessing (maxFrames);
    return active;
}

template <bool is64>
void Plugin<is64>::reserveForProcessing (uint32_t maxFrames)
{
    if (arena == nullptr)
        return;
    // What one block takes at most in the usual case: the samples of every channel, the channel
    // arrays and buffer records, the translated input events, the event lists, transport and process
    // structures. Making room for it once grows the block now, quietly; the use gives the bytes back
    // at its end. A guest that can't spare that much (a huge max_frames) keeps the plug-in as it was:
    // its blocks then grow on demand, and nothing is latched against the module.
    const uint64_t samples = reservedChannels * uint64_t (maxFrames) * sizeof (double);
    const uint64_t structures = reservedChannels * (sizeof (Address) + sizeof (typename Layout::wclap_audio_buffer))
                                + module->inputEventsTemplate.size() + module->outputEventsTemplate.size()
                                + sizeof (clap_event_transport_t) + sizeof (typename Layout::wclap_process) + 1024;
    const uint64_t events = inputEventsCapacity * reservedBytesPerEvent;
    Scoped use (*arena);
    use.makeRoom (samples + structures + events, 16);
}

#define WCLAP_FORWARD_ON_PLUGIN_INSTANCE(member, Result, fallback)                                \
    onPluginInstance ([&] (wclap::Instance& instance) -> Result {                                  \
        Address function = 0;                                                                      \
        if (! guestFunction (instance, WCLAP_GUEST_PLUGIN_OFFSET (member), function))              \
            return fallback;                                                                       \
        return wclap::GuestCall::call<Result> (instance, function, guestPlugin);                   \
    })

template <bool is64>
void Plugin<is64>::pluginDeactivate()
{
    WCLAP_FORWARD_ON_PLUGIN_INSTANCE (deactivate, void, void());
    webviewGui.reportDroppedSends();
}

template <bool is64>
bool Plugin<is64>::pluginStartProcessing()
{
    return WCLAP_FORWARD_ON_PLUGIN_INSTANCE (start_processing, bool, false);
}

template <bool is64>
void Plugin<is64>::pluginStopProcessing()
{
    WCLAP_FORWARD_ON_PLUGIN_INSTANCE (stop_processing, void, void());
}

template <bool is64>
void Plugin<is64>::pluginReset()
{
    WCLAP_FORWARD_ON_PLUGIN_INSTANCE (reset, void, void());
}

template <bool is64>
void Plugin<is64>::pluginOnMainThread()
{
    Address function = 0;
    if (guestFunction (*mainInstance, WCLAP_GUEST_PLUGIN_OFFSET (on_main_thread), function))
        wclap::GuestCall::call<void> (*mainInstance, function, guestPlugin);
}

template <bool is64>
const void* Plugin<is64>::pluginGetExtension (const char* id)
{
    return wclap_bridge::pluginGetExtension (*this, id);
}

//==================================================================================================
template <bool is64>
Plugin<is64>::EventCall::EventCall (Plugin& p, Scoped& use, const clap_input_events_t* in, const clap_output_events_t* out)
    // Lock order: the own arena (held by the caller), the main instance's call lock, the event lock.
    : plugin (p), callLock (*p.mainInstance), outerCall (processingPlugin<is64>), events (p.eventsMutex)
{
    processingPlugin<is64> = &plugin;
    inputList = use.reserve (plugin.module->inputEventsTemplate.size(), sizeof (Address));
    outputList = use.reserve (plugin.module->outputEventsTemplate.size(), sizeof (Address));
    plugin.writeEventLists (inputList, outputList);
    plugin.copyInputEvents (use, in, inputList);
    plugin.currentOutputEvents = out;
}

template <bool is64>
Plugin<is64>::EventCall::~EventCall()
{
    plugin.currentOutputEvents = nullptr;
    processingPlugin<is64> = outerCall;
}

template <bool is64>
bool Plugin<is64>::inEventCallHere() const noexcept
{
    return processingPlugin<is64> == this;
}

template <bool is64>
bool Plugin<is64>::inAnyEventCallHere() noexcept
{
    return processingPlugin<is64> != nullptr;
}

template <bool is64>
void Plugin<is64>::writeEventLists (Address inputList, Address outputList)
{
    auto& instance = *mainInstance;
    instance.writeBytes (inputList, module->inputEventsTemplate.data(), module->inputEventsTemplate.size());
    instance.writeBytes (outputList, module->outputEventsTemplate.data(), module->outputEventsTemplate.size());
    instance.write (outputList + offsetof (typename Layout::wclap_output_events, ctx), Address (index));
}

template <bool is64>
void Plugin<is64>::copyInputEvents (Scoped& use, const clap_input_events_t* in, Address inputList)
{
    inputEvents.clear();
    if (in != nullptr)
    {
        const uint32_t count = in->size (in);
        for (uint32_t i = 0; i < count; ++i)
            if (const clap_event_header_t* event = in->get (in, i))
                tryCopyInputEvent (use, event);
    }
    auto& instance = *use.instance;
    const uint64_t count = inputEvents.size();
    const Address array = use.reserve (wclap_wasmtime::eventListAddressesOffset + count * sizeof (Address), 8);
    if (array != 0)
    {
        instance.write (array, static_cast<uint32_t> (count));
        instance.writeBytes (array + wclap_wasmtime::eventListAddressesOffset, inputEvents.data(), count * sizeof (Address));
    }
    instance.write (inputList + offsetof (typename Layout::wclap_input_events, ctx), array);
}

template <bool is64>
void Plugin<is64>::copyBuffersIn (Scoped& use, const clap_audio_buffer_t* buffers, uint32_t count, uint32_t frames,
                                  Address& guestBuffers)
{
    using GuestBuffer = typename Layout::wclap_audio_buffer;
    guestBuffers = 0;
    if (buffers == nullptr || count == 0)
        return;
    guestBuffers = use.reserve (uint64_t (count) * sizeof (GuestBuffer), alignof (uint64_t));
    if (guestBuffers == 0)
        return;

    auto& instance = *use.instance;
    auto copyChannels = [&] (auto* const* channels, uint32_t channelCount) -> Address {
        using Sample = std::remove_const_t<std::remove_pointer_t<std::remove_const_t<std::remove_pointer_t<decltype (channels)>>>>;
        const Address array = use.reserve (uint64_t (channelCount) * sizeof (Address), sizeof (Address));
        if (array == 0)
            return 0;
        for (uint32_t c = 0; c < channelCount; ++c)
        {
            const Address samples = use.reserve (uint64_t (frames) * sizeof (Sample), sizeof (Sample));
            if (samples != 0 && channels[c] != nullptr)
                instance.writeBytes (samples, channels[c], uint64_t (frames) * sizeof (Sample));
            instance.write (array + uint64_t (c) * sizeof (Address), samples);
        }
        return array;
    };

    for (uint32_t b = 0; b < count; ++b)
    {
        const clap_audio_buffer_t& native = buffers[b];
        GuestBuffer record {};
        if (native.data32 != nullptr)
            record.data32.address = copyChannels (native.data32, native.channel_count);
        if (native.data64 != nullptr)
            record.data64.address = copyChannels (native.data64, native.channel_count);
        record.channel_count = native.channel_count;
        record.latency = native.latency;
        record.constant_mask = native.constant_mask;
        instance.write (guestBuffers + uint64_t (b) * sizeof (GuestBuffer), record);
    }
}

template <bool is64>
void Plugin<is64>::copyOutputsBack (const clap_process_t& process, Address guestBuffers)
{
    using GuestBuffer = typename Layout::wclap_audio_buffer;
    if (process.audio_outputs == nullptr)
        return;
    auto& instance = *pluginInstance;
    const uint32_t frames = process.frames_count;

    auto copyChannels = [&] (auto* const* channels, uint32_t channelCount, Address guestArray) {
        using Sample = std::remove_pointer_t<std::remove_const_t<std::remove_pointer_t<decltype (channels)>>>;
        for (uint32_t c = 0; c < channelCount; ++c)
        {
            Sample* native = channels[c];
            if (native == nullptr)
                continue;
            Address samples = 0;
            if (guestArray != 0 && instance.read (uint64_t (guestArray) + uint64_t (c) * sizeof (Address), samples))
                if (const void* guest = instance.wasmMemory (samples, uint64_t (frames) * sizeof (Sample)))
                    std::memcpy (native, guest, size_t (frames) * sizeof (Sample));
            sanitise (native, frames);
        }
    };

    for (uint32_t b = 0; b < process.audio_outputs_count; ++b)
    {
        const clap_audio_buffer_t& native = process.audio_outputs[b];
        GuestBuffer record {};
        if (guestBuffers != 0)
            instance.read (uint64_t (guestBuffers) + uint64_t (b) * sizeof (GuestBuffer), record);
        if (native.data32 != nullptr && native.channel_count != 0)
            copyChannels (native.data32, native.channel_count, record.data32.address);
        if (native.data64 != nullptr && native.channel_count != 0)
            copyChannels (native.data64, native.channel_count, record.data64.address);
    }
}

template <bool is64>
clap_process_status Plugin<is64>::pluginProcess (const clap_process_t* process)
{
    if (process == nullptr)
        return CLAP_PROCESS_ERROR;

    Scoped use (*arena);
    auto& instance = *use.instance;
    // The call lock is held for the whole call (the guest call takes it anyway): no other thread's
    // call can grow the guest memory meanwhile, so every copy in and out finds its base and size
    // without a lookup.
    const EventCall call (*this, use, process->in_events, process->out_events);

    typename Layout::wclap_process guestProcess {};
    if (process->transport != nullptr)
        guestProcess.transport.address = use.copyBytes (process->transport, sizeof (clap_event_transport_t), 8);

    Address guestInputs = 0, guestOutputs = 0;
    copyBuffersIn (use, process->audio_inputs, process->audio_inputs_count, process->frames_count, guestInputs);
    copyBuffersIn (use, process->audio_outputs, process->audio_outputs_count, process->frames_count, guestOutputs);

    guestProcess.steady_time = process->steady_time;
    guestProcess.frames_count = process->frames_count;
    guestProcess.audio_inputs.address = guestInputs;
    guestProcess.audio_outputs.address = guestOutputs;
    // A buffer array the guest cannot be given (none from the host, or no guest memory) counts 0.
    guestProcess.audio_inputs_count = guestInputs != 0 ? process->audio_inputs_count : 0;
    guestProcess.audio_outputs_count = guestOutputs != 0 ? process->audio_outputs_count : 0;
    guestProcess.in_events.address = call.inputList;
    guestProcess.out_events.address = call.outputList;
    const Address processAddress = use.reserve (sizeof (guestProcess), 8);
    instance.write (processAddress, guestProcess);

    clap_process_status status = CLAP_PROCESS_ERROR;
    Address function = 0;
    if (guestFunction (*mainInstance, WCLAP_GUEST_PLUGIN_OFFSET (process), function))
        status = wclap::GuestCall::call<int32_t> (*mainInstance, function, guestPlugin, processAddress);

    // No push reaches the host's list any more (`outputEventsTryPush` asks for the current list).
    currentOutputEvents = nullptr;
    copyOutputsBack (*process, guestOutputs);
    return status;
}

//==================================================================================================
template <bool is64>
bool Plugin<is64>::tryCopyInputEvent (Scoped& use, const clap_event_header_t* event)
{
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type > lastCoreEventType)
        return false;

    Address guest = 0;
    switch (event->type)
    {
        case CLAP_EVENT_PARAM_VALUE:
        case CLAP_EVENT_PARAM_MOD:
        {
            // Value and mod share one layout (value / amount in the last field).
            const auto& native = *reinterpret_cast<const clap_event_param_value_t*> (event);
            typename Layout::wclap_event_param_value translated {};
            translated.header = { static_cast<uint32_t> (sizeof (translated)), native.header.time, native.header.space_id,
                                  native.header.type, native.header.flags };
            translated.param_id = native.param_id;
            translated.cookie.address = static_cast<Address> (reinterpret_cast<uintptr_t> (native.cookie));
            translated.note_id = native.note_id;
            translated.port_index = native.port_index;
            translated.channel = native.channel;
            translated.key = native.key;
            translated.value = native.value;
            guest = use.reserve (sizeof (translated), 8);
            if (guest != 0)
                use.instance->write (guest, translated);
            break;
        }
        case CLAP_EVENT_MIDI_SYSEX:
        {
            const auto& native = *reinterpret_cast<const clap_event_midi_sysex_t*> (event);
            const uint32_t size = native.buffer != nullptr ? native.size : 0;
            typename Layout::wclap_event_midi_sysex translated {};
            translated.header = { static_cast<uint32_t> (sizeof (translated)), native.header.time, native.header.space_id,
                                  native.header.type, native.header.flags };
            translated.port_index = native.port_index;
            translated.buffer.address = use.copyBytes (native.buffer, size, 1);
            translated.size = size;
            if (size != 0 && translated.buffer.address == 0)
                return false;
            guest = use.copyAcross (translated);
            break;
        }
        default:
            guest = use.copyBytes (event, event->size, 8);
            break;
    }
    if (guest == 0)
        return false;
    inputEvents.push_back (guest);
    return true;
}

template <bool is64>
bool Plugin<is64>::outputEventsTryPush (Address event)
{
    // Only the thread running this plug-in's process or flush may push, into the host's list of
    // that call. Any other thread (a guest thread, another guest call) is refused at once rather
    // than waiting for the event lock, which the running call holds until it ends (and which a
    // thread holding the main instance's call lock must not wait for).
    if (! inEventCallHere())
        return false;
    const clap_output_events_t* out = currentOutputEvents;
    if (out == nullptr)
        return false;

    auto& instance = *pluginInstance;
    clap_event_header_t header;
    if (! instance.read (event, header))
        return false;
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID || header.type > lastCoreEventType)
        return false;

    NativeEvent native;
    uint8_t sysexData[maxOutputSysexSize];

    if (const uint32_t size = sameLayoutSize (header.type); size != 0)
    {
        // Same layout: the guest's bytes are the whole event.
        const void* bytes = instance.wasmMemory (event, size);
        if (bytes == nullptr)
            return false;
        std::memcpy (&native, bytes, size);
        native.header.size = size;
        return out->try_push (out, &native.header);
    }
    std::memset (&native, 0, sizeof (native));
    if (header.type == CLAP_EVENT_PARAM_VALUE || header.type == CLAP_EVENT_PARAM_MOD)
    {
        typename Layout::wclap_event_param_value guest;
        if (! instance.read (event, guest))
            return false;
        auto& value = native.paramValue; // param mod has the same layout, `amount` for `value`
        value.header = header;
        value.header.size = sizeof (clap_event_param_value_t);
        value.param_id = guest.param_id;
        value.cookie = reinterpret_cast<void*> (uintptr_t (guest.cookie.address)); // zero-extended
        value.note_id = guest.note_id;
        value.port_index = guest.port_index;
        value.channel = guest.channel;
        value.key = guest.key;
        value.value = guest.value;
    }
    else // CLAP_EVENT_MIDI_SYSEX
    {
        typename Layout::wclap_event_midi_sysex guest;
        if (! instance.read (event, guest) || guest.size > maxOutputSysexSize)
            return false;
        if (guest.size != 0)
        {
            const void* bytes = instance.wasmMemory (guest.buffer.address, guest.size);
            if (bytes == nullptr)
                return false;
            std::memcpy (sysexData, bytes, guest.size);
        }
        auto& sysex = native.sysex;
        sysex.header = header;
        sysex.header.size = sizeof (clap_event_midi_sysex_t);
        sysex.port_index = guest.port_index;
        sysex.buffer = sysexData;
        sysex.size = guest.size;
    }
    return out->try_push (out, &native.header);
}

//==================================================================================================
template <bool is64>
Plugin<is64>* Plugin<is64>::fromList (Module& module, Address list)
{
    // Only the plug-in whose process or flush runs on this thread takes pushes: no other is looked
    // up (nor the plug-in index's lock taken).
    Plugin* current = processingPlugin<is64>;
    if (current == nullptr || current->module != &module)
        return nullptr;
    uint32_t slot = 0;
    if (! module.mainInstance->read (list, slot)) // ctx: the low 32 bits of the first field
        return nullptr;
    return current->index == slot ? current : nullptr;
}

template <bool is64>
bool Plugin<is64>::outputEventsTemplate_try_push (Module& module, Address list, Address event)
{
    Plugin* plugin = fromList (module, list);
    return plugin != nullptr && plugin->outputEventsTryPush (event);
}

template class Plugin<false>;
template class Plugin<true>;

} // namespace wclap_bridge
