// Message objects for effect pages, with their fields in a fixed order.
#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

namespace rack::voice
{
using Fields = std::vector<std::pair<juce::Identifier, juce::var>>;

/** A `juce::DynamicObject` holding `fields` in their order. */
juce::var object (const Fields& fields);

/** {"type": "reply", "req", "ok", "error"} followed by `extra`. */
juce::var replyObject (const juce::var& req, bool ok, const juce::String& error, const Fields& extra = {});
} // namespace rack::voice
