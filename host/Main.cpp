// quorvane-host: the headless host program (see HeadlessHost.h).
#include "HeadlessHost.h"

int main (int argc, char** argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const juce::ScopedJuceInitialiser_GUI juce; // this thread becomes the message thread
    return rack::host::main (arguments);
}
