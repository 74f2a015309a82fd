// Message objects for effect pages, with their fields in a fixed order, and how one is sent to a page.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>
#include <vector>

namespace rack::voice
{
using Fields = std::vector<std::pair<juce::Identifier, juce::var>>;

/** Sends a message object to the effect page `pageId` (the editor wraps it in its "host" envelope). */
using PageSend = std::function<void (int pageId, const juce::var& message)>;

/** A `juce::DynamicObject` holding `fields` in their order. */
juce::var object (const Fields& fields);

/** {"type": "reply", "req", "ok", "error"} followed by `extra`. */
juce::var replyObject (const juce::var& req, bool ok, const juce::String& error, const Fields& extra = {});
} // namespace rack::voice
