// An effect page's "render" request: checking it and starting the render of a copy of its effect.
#pragma once

#include "hosting/WclapRender.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace rack::pages
{
/** Fills `request` from a "render" message (the output is `output`): "" when every value lies
    within the render's limits, else "bad request", or "too long" for more frames than one render
    may hold. `liveSampleRate` stands in for a missing "sampleRate". [thread-safe] */
juce::String readRenderRequest (const juce::var& message, double liveSampleRate, const juce::File& output,
                                WclapRender::Request& request);

/** Answers a "render" message of the page of `live` with `render`: checks the path (a ".wav" file
    in the data folder), stops the page's running render (answered "cancelled"), checks the values,
    opens or reuses the render copy, copies the live effect's state into it, applies the requested
    parameter values, prepares it and starts the render. `answer` is called exactly once: at once
    for a refusal, else when the render ends. [main-thread] */
void startRender (WclapRender& render, WclapNode& live, const WclapNode::Folders& folders, const juce::var& message,
                  std::function<void (bool ok, const juce::String& error)> answer);
} // namespace rack::pages
