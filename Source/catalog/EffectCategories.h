// The seven categories of the browser's category filter, and which of them an effect belongs to.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace rack::categories
{
/** One category: its id and the label the page shows; both are static texts. */
struct Category
{
    const char* id;
    const char* label;
};

/** The seven categories in the order of the filter and of every `forEffect` result: vocals,
    distortion, drums, dynamics, space, FX, utility. Built once. [thread-safe] */
const std::vector<Category>& all();

/** The category ids of an effect, never empty, each once, in the order of `all()`. They come from
    the first source that names any: the effect's info file ("categories"), the built-in table of
    the maker's effects, the words of the description's category text; else "FX". Reads the info
    file on every call. [main-thread] */
juce::StringArray forEffect (const juce::PluginDescription& description);

/** The parsed info file of an effect ("<key>.json" in the effect info folder), when it exists and
    holds a JSON object or array; else a void value. [main-thread] */
juce::var readInfo (const juce::PluginDescription& description);
} // namespace rack::categories
