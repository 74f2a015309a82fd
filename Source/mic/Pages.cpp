/*
 * Answers the pages' microphone requests and passes a take's events back to the page that started
 * it. `handle` checks permission and the target file, then gives the recorder a destination and a
 * callback, which turns each event into an object for the page. `ownerPage` and `take` record
 * whose take is current: they are set on start, cleared by that take's final event, and decide
 * whether a stop, a page change or a removal reaches the recorder.
 */
#include "mic/Pages.h"

#include <cmath>

namespace rack::mic
{
namespace
{
const char* kindName (Event::Kind kind)
{
    switch (kind)
    {
        case Event::Kind::recording: return "recording";
        case Event::Kind::level: return "level";
        case Event::Kind::done: return "done";
        case Event::Kind::error: return "error";
        case Event::Kind::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enum; leaving out a default case lets compilers warn
    // when a new kind isn't handled.
    return "error";
}

double thousandths (double v)
{
    // 0.12345 becomes 123.45, rounds to 123 and is sent as 0.123, which keeps the frequent level
    // messages short.
    return (double) std::llround (v * 1000.0) / 1000.0;
}

// Takes play this file in place of the microphone when it is set (tests).
juce::File testFile()
{
    const auto value = juce::SystemStats::getEnvironmentVariable ("QUORVANE_MIC_TEST_WAV", {});
    return value.isEmpty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (value);
}
} // namespace

Pages::Pages (Send s, Resolve r, voice::Mic::DeviceFactory d)
    : send (std::move (s)), resolve (std::move (r)), device (std::move (d)), alive (std::make_shared<std::atomic<bool>> (true))
{
}

Pages::~Pages()
{
    // The token goes false before the discard is requested, so an event that follows finds it
    // false and doesn't touch this object.
    alive->store (false);
    if (auto* t = recorder->find (take))
        t->request (Recorder::Take::discard);
}

double Pages::clampSeconds (double requested)
{
    // Zero, negative and NaN requests all fail the comparison and get 300 seconds. Others are
    // limited: 0.05 becomes 0.1 and 900 becomes 600.
    const double seconds = requested > 0.0 ? requested : 300.0;
    return juce::jlimit (0.1, 600.0, seconds);
}

// Every event has its type, name and take; the rest depends on its kind. A finished take is
// reported under the path the page itself sent, not the resolved file's.
juce::var Pages::eventObject (const Event& e, const juce::String& pagePath)
{
    voice::Fields fields { { "type", "mic" }, { "event", kindName (e.kind) }, { "take", e.take } };
    switch (e.kind)
    {
        case Event::Kind::recording:
            fields.push_back ({ "device", e.device });
            fields.push_back ({ "sampleRate", e.sampleRate });
            break;
        case Event::Kind::level:
        {
            juce::Array<juce::var> peaks;
            for (auto p : e.peaks)
                peaks.add (thousandths (p));
            fields.push_back ({ "level", thousandths (e.level) });
            fields.push_back ({ "peaks", peaks });
            fields.push_back ({ "seconds", e.seconds });
            break;
        }
        case Event::Kind::done:
            fields.push_back ({ "path", pagePath });
            fields.push_back ({ "sampleRate", e.sampleRate });
            fields.push_back ({ "frames", e.frames });
            fields.push_back ({ "seconds", e.seconds });
            fields.push_back ({ "full", e.full });
            break;
        case Event::Kind::error:
        case Event::Kind::cancelled: break;
    }
    if (e.message.isNotEmpty())
        fields.push_back ({ "message", e.message });
    return voice::object (fields);
}

void Pages::reply (int pageId, const juce::var& req, bool ok, const juce::String& error, const voice::Fields& extra)
{
    if (send)
        send (pageId, voice::replyObject (req, ok, error, extra));
}

void Pages::handle (const juce::var& message)
{
    const int id = (int) message.getProperty ("id", 0);
    const auto req = message.getProperty ("req", {});
    const auto op = message.getProperty ("op", {}).toString();

    const auto file = testFile();
    // An empty sentence means recording is possible. With a test file the microphone isn't used,
    // so its permission isn't asked.
    const auto sentence = file != juce::File() ? juce::String() : permissionMessage (voice::Mic::permission());

    if (op == "status")
        return reply (id, req, true, {}, { { "available", sentence.isEmpty() }, { "why", sentence } });

    if (op == "start")
    {
        if (sentence.isNotEmpty())
            return reply (id, req, false, sentence, { { "available", false }, { "why", sentence } });
        const auto pagePath = message.getProperty ("path", {}).toString();
        // Without a resolver the result is left at its default, and a target without a file is
        // refused below.
        const auto target = resolve ? resolve (id, pagePath) : Resolved();
        if (target.file == juce::File() || ! target.file.hasFileExtension ("wav"))
            return reply (id, req, false, "not a WAV file in its data folder");

        // From here the new page owns the recording, and a stop from the page before it no longer
        // has an effect.
        ownerPage = id;
        path = pagePath;
        const auto maxSeconds = clampSeconds ((double) message.getProperty ("maxSeconds", 0.0));

        // The callback holds the token weakly: it does nothing once this object is gone or being
        // destroyed. It has its own copies of the page id and path, so late events still go to the
        // page that started the take, even after another has become the owner.
        std::weak_ptr<std::atomic<bool>> token = alive;
        auto callback = [this, token, id, pagePath] (const Event& e)
        {
            const auto a = token.lock();
            if (a == nullptr || ! a->load())
                return;
            if (send)
                send (id, eventObject (e, pagePath));
            // Only the current take's final event frees the ownership; a late one from an earlier
            // take must not clear the new owner.
            if (Event::isFinal (e.kind) && e.take == take)
            {
                ownerPage = 0;
                take = 0;
            }
        };
        // Forgets the earlier take first, so that its final event, if delivered while `start`
        // runs, doesn't match and clear the owner set above.
        take = 0;
        // The checked folder is held open from here to the take's final rename.
        take = recorder->start (std::make_unique<Destination> (target.folder, target.file), maxSeconds, callback, file, device);
        return reply (id, req, true, {}, { { "take", take } });
    }

    if (op == "stop" || op == "cancel")
    {
        // Stop keeps what was recorded and cancel throws it away. A page that isn't the owner
        // changes nothing but still gets a positive reply. The outcome itself arrives later, as an
        // event.
        if (id == ownerPage)
            requestOwnTake (op == "stop" ? Recorder::Take::keep : Recorder::Take::discard);
        return reply (id, req, true, {});
    }

    reply (id, req, false, "this version of Orlix can't mic " + op);
}

void Pages::requestOwnTake (Recorder::Take::Stop s)
{
    // The take may have ended already; the recorder then finds nothing and the request is dropped.
    if (auto* t = recorder->find (take))
        t->request (s);
}

// Showing another page ends the owner's take but keeps the recording. Showing the owner again
// leaves it running.
void Pages::pageShown (int pageId)
{
    if (ownerPage != 0 && ownerPage != pageId)
        requestOwnTake (Recorder::Take::keep);
}

// Unlike a page change, removal discards the take. Page 0 is excluded because `ownerPage` is 0
// when nobody owns one.
void Pages::effectRemoved (int pageId)
{
    if (pageId != 0 && ownerPage == pageId)
        requestOwnTake (Recorder::Take::discard);
}
} // namespace rack::mic
