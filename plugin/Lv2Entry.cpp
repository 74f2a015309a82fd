// The LV2 entry point: the framework's plug-in descriptor, with each instance made and freed while
// the plug-in's message thread is held off. Hosts make and free instances on their own threads,
// and the framework's wrapper builds and takes down its listeners on the processor there, while
// the message thread runs the rack's timers, updates and download callbacks on that processor.
// The framework's own entry point is compiled under another name for this (see CMakeLists.txt).
#undef lv2_descriptor

// The framework's own plug-in message thread (a shared object of its LV2 wrapper) is declared with
// the X11 window system, which the framework's headers show when asked.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include <lv2/core/lv2.h>

extern "C" const LV2_Descriptor* juce_lv2_descriptor (uint32_t index);

namespace
{
const LV2_Descriptor& framework()
{
    static const LV2_Descriptor* const descriptor = juce_lv2_descriptor (0);
    return *descriptor;
}

/** For one call of the host: the framework and its plug-in message thread, kept alive (the first
    call makes them, the last one's end stops them, as the framework's instances do), and that
    thread held off. The message thread grants the lock between two of its messages; on the message
    thread itself there is nothing to hold off. Lock order: the message-manager lock first, then
    what the processor takes inside (its chain lock, then the bridge's locks). */
struct MessageThreadHeld
{
    MessageThreadHeld()
    {
        if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
            lock.tryEnter(); // false only when the loop takes no more messages: nothing runs there
    }

    const juce::ScopedJuceInitialiser_GUI initialiser;
    const juce::SharedResourcePointer<juce::MessageThread> messageThread;
    const juce::MessageManager::Lock lock;
};

LV2_Handle instantiate (const LV2_Descriptor* descriptor, double rate, const char* bundle, const LV2_Feature* const* features)
{
    const MessageThreadHeld held;
    return framework().instantiate (descriptor, rate, bundle, features);
}

void cleanup (LV2_Handle instance)
{
    const MessageThreadHeld held;
    framework().cleanup (instance);
}
} // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    if (index != 0)
        return nullptr;
    static const LV2_Descriptor descriptor = [] {
        auto d = framework();
        d.instantiate = instantiate;
        d.cleanup = cleanup;
        return d;
    }();
    return &descriptor;
}
