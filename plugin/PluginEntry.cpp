// The plug-in wrappers' entry point: the rack processor in the role this plug-in was built for.
#include "rack/PluginProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The component type an Audio Unit host would have opened: a music device for the
    // instrument build, an effect otherwise.
    return createRackProcessor (JucePlugin_IsSynth ? "aumu" : "aufx").release();
}
