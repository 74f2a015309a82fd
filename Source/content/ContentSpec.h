// The downloadable content of one catalog effect.
#pragma once

#include <juce_core/juce_core.h>

namespace rack
{
/** What the catalog says about an effect's content: the content store installs it into the
    effect's data folder. A recorded spec always has a version and a manifest URL. Plain value;
    copied freely between threads. */
struct ContentSpec
{
    juce::String version;  // version of the content
    juce::String manifest; // absolute URL of the content's manifest
    juce::int64 bytes = 0; // total size the catalog announces, 0 or more
};
} // namespace rack
