/*
 * Turns a page's render message into a running render of a copy of the live effect. startRender
 * checks the output path, stops the current render, has readRenderRequest check the numbers, then
 * brings the copy to the live effect's state and starts it. Refusals go straight to the caller's
 * callback; only a render that prepared successfully takes that callback over.
 */
#include "editor/RenderRequests.h"

#include "editor/EffectPages.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace rack::pages
{
juce::String readRenderRequest (const juce::var& message, double liveSampleRate, const juce::File& output,
                                WclapRender::Request& request)
{
    // An absent value gives the fallback; a value that is present is converted to double, whatever
    // its type.
    auto number = [&] (const char* key, double fallback) {
        const auto& value = message.getProperty (key, juce::var());
        return value.isVoid() ? fallback : (double) value;
    };
    const double sampleRate = number ("sampleRate", liveSampleRate);
    const double bpm = number ("bpm", 120.0);
    // Truncating before the checks means a "frames" of 0.9 becomes 0 and is refused, while 4.7
    // beats count as 4.
    const double numerator = std::trunc (number ("numerator", 4.0));
    const double denominator = std::trunc (number ("denominator", 4.0));
    const double skip = std::trunc (number ("skip", 0.0));
    const double frames = std::trunc (number ("frames", 0.0));

    // Every comparison fails for NaN, so a NaN anywhere is refused. Values are checked as doubles
    // before they become integers.
    const bool valid = sampleRate >= 8000.0 && sampleRate <= 768000.0 && bpm >= 1.0 && bpm <= 1000.0 && frames >= 1.0
                       && skip >= 0.0 && frames <= 180.0 * sampleRate && skip <= 180.0 * sampleRate && numerator >= 1.0
                       && numerator <= (double) INT_MAX && denominator >= 1.0 && denominator <= (double) INT_MAX
                       && output.hasFileExtension ("wav");
    if (! valid)
        return "bad request";

    // Reached only with valid values, so "bad request" leaves the caller's request untouched,
    // while "too long" below returns with it already filled.
    request = {};
    request.sampleRate = sampleRate;
    request.bpm = bpm;
    request.numerator = (int) numerator;
    request.denominator = (int) denominator;
    request.skip = (int64_t) skip;
    request.frames = (int64_t) frames;
    request.loop = (bool) message.getProperty ("loop", false);
    request.output = output;
    // Property names are parameter ids in decimal text: "7": 0.5 becomes the pair (7, 0.5).
    if (auto* params = message.getProperty ("params", juce::var()).getDynamicObject())
        for (const auto& property : params->getProperties())
            request.params.emplace_back ((uint32_t) std::atoi (property.name.toString().toRawUTF8()), (double) property.value);

    // A loop's crossfade counts towards the limit too, so the sum is tested, not the requested
    // frames alone.
    if (request.frames + WclapRender::crossfadeFrames (sampleRate, request.frames, request.loop) > WclapRender::maxFrames)
        return "too long";
    return {};
}

void startRender (WclapRender& render, WclapNode& live, const WclapNode::Folders& folders, const juce::var& message,
                  std::function<void (bool, const juce::String&)> answer)
{
    const auto output = fileInFolders (folders, message.getProperty ("path", juce::var()).toString(), true);
    if (output == juce::File() || ! output.hasFileExtension ("wav"))
        return answer (false, "not a WAV file in its data folder");

    // From here on a refusal still ends the page's running render first.
    render.stop();
    ++render.generation;

    WclapRender::Request request;
    if (const auto refused = readRenderRequest (message, live.getSampleRate(), output, request); refused.isNotEmpty())
        return answer (false, refused);
    request.folder = folders.data;

    // The copy is kept between renders and reopened only when the live effect's module has
    // changed.
    if (render.node == nullptr || render.moduleUrl != live.moduleUrl)
    {
        render.node.reset();
        juce::String error;
        render.node = WclapNode::open (live.bundle, live.moduleUrl, error, folders);
        if (render.node == nullptr)
        {
            render.moduleUrl = {};
            return answer (false, error);
        }
        render.moduleUrl = live.moduleUrl;
    }

    // Copied for every render, since a reused copy still holds the state of its last one.
    juce::MemoryBlock state;
    live.getStateInformation (state);
    render.node->releaseResources();
    render.node->setStateInformation (state.getData(), (int) state.getSize());

    render.request = std::move (request);
    if (! render.prepare())
        return answer (false, "the plug-in wouldn't start");
    // Handed over only after the last refusal, because the early returns above still need to call
    // it themselves.
    render.done = std::move (answer);
    render.start();
}
} // namespace rack::pages
