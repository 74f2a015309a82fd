/*
 * Turns page requests into calls on the shared service and sends its events back to the page that
 * asked. A start records the owning page and the job, and begins a timer that polls the input
 * level; later requests act only if they come from that page. The job's final event, arriving
 * through the callback given to the service, clears the owner and ends the polling. Cancelling
 * elsewhere only asks the service and leaves that clearing to the callback.
 */
#include "voice/Pages.h"

namespace rack::voice
{
namespace
{
const char* kindName (Event::Kind kind)
{
    switch (kind)
    {
        case Event::Kind::listening: return "listening";
        case Event::Kind::writing: return "writing";
        case Event::Kind::words: return "words";
        case Event::Kind::nothing: return "nothing";
        case Event::Kind::error: return "error";
        case Event::Kind::cancelled: return "cancelled";
    }
    return "error";
}
} // namespace

Pages::Pages (Send s) : send (std::move (s)), alive (std::make_shared<std::atomic<bool>> (true)) {}

Pages::~Pages()
{
    // Cleared before the cancel, so an event the cancel causes stops at the callback's first test
    // and isn't sent.
    alive->store (false);
    stopTimer();
    if (job != 0)
        service->cancel (job);
}

juce::var Pages::eventObject (const Event& e)
{
    Fields fields { { "type", "voice" }, { "event", kindName (e.kind) }, { "recording", e.job } };
    if (e.kind == Event::Kind::words)
    {
        fields.push_back ({ "text", e.text });
        fields.push_back ({ "ms", e.ms });
    }
    if (e.message.isNotEmpty())
        fields.push_back ({ "message", e.message });
    return object (fields);
}

void Pages::reply (int pageId, const juce::var& req, bool ok, const juce::String& error, const Fields& extra)
{
    if (send)
        send (pageId, replyObject (req, ok, error, extra));
}

void Pages::handle (const juce::var& message)
{
    const int id = (int) message.getProperty ("id", 0);
    const auto req = message.getProperty ("req", {});
    const auto op = message.getProperty ("op", {}).toString();

    const auto reason = service->unavailableReason();
    // Status succeeds even when voice is unavailable, as the reason is its answer; other requests
    // are refused below with the same reason.
    if (op == "status")
        return reply (id, req, true, {}, { { "available", reason.isEmpty() }, { "why", reason } });
    if (reason.isNotEmpty())
        return reply (id, req, false, reason, { { "available", false }, { "why", reason } });

    if (op == "warm")
    {
        service->warm();
        return reply (id, req, true, {});
    }
    if (op == "start")
    {
        const bool handsFree = message.getProperty ("handsFree", true);
        ownerPage = id;
        // The service may hold the callback longer than this object lives. The weak token is
        // tested before any member is touched through `this`.
        std::weak_ptr<std::atomic<bool>> token = alive;
        auto callback = [this, token, id] (const Event& e)
        {
            const auto a = token.lock();
            if (a == nullptr || ! a->load())
                return;
            // Uses the id of the page that started this job, since ownerPage may name another page
            // by now.
            if (send)
                send (id, eventObject (e));
            // A late final event of job 4 must not clear the state of job 5.
            if (Event::isFinal (e.kind) && e.job == job)
            {
                ownerPage = 0;
                job = 0;
                stopTimer();
            }
        };
        job = service->start (handsFree, message.getProperty ("prompt", {}).toString(), callback);
        // A negative value means nothing was sent yet, so the first level goes out even if it is
        // 0.
        lastLevel = -1.0f;
        startTimer (33);
        return reply (id, req, true, {}, { { "recording", job } });
    }
    if (op == "hold" || op == "stop" || op == "cancel")
    {
        // A request from another page, or after the job ended, changes nothing but is still
        // answered with ok.
        if (id == ownerPage && job != 0)
        {
            if (op == "hold")
            {
                // The flag belongs to the shared service, so it is changed only while this job is
                // the active one.
                if (service->activeJob.load() == job)
                    service->handsFree.store (false);
            }
            else if (op == "stop")
                service->release (job);
            else
                service->cancel (job);
        }
        return reply (id, req, true, {});
    }
    reply (id, req, false, "this version of Orlix can't voice " + op);
}

void Pages::pageShown (int pageId)
{
    // Page 0 differs from every owner, so showing no page cancels as well.
    if (ownerPage != 0 && ownerPage != pageId && job != 0)
        service->cancel (job);
}

void Pages::effectRemoved (int pageId)
{
    // Id 0 means no page and would otherwise match an empty ownerPage.
    if (pageId != 0 && ownerPage == pageId && job != 0)
        service->cancel (job);
}

void Pages::timerCallback()
{
    if (job == 0 || service->activeJob.load() != job)
        return stopTimer();
    // The job is still active but not listening, so the timer keeps running and sends nothing.
    if (! service->listening.load())
        return;
    const float level = service->level.load();
    // Silence is sent once, not 30 times a second: levels 0, 0, 0.2, 0, 0 send 0, 0.2 and 0, so
    // the page's meter still returns to zero.
    if (level > 0.0f || lastLevel > 0.0f || lastLevel < -0.5f)
    {
        lastLevel = level;
        if (send)
            send (ownerPage, object ({ { "type", "voice" }, { "event", "level" }, { "recording", job }, { "level", level } }));
    }
}
} // namespace rack::voice
