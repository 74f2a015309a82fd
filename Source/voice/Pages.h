// The "voice" requests of effect pages: dictation with its progress and input level.
#pragma once

#include "voice/PageObject.h"
#include "voice/Service.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace rack::voice
{
/** Answers effect pages' "voice" requests ("status", "warm", "start", "hold", "stop", "cancel")
    through the shared `Service`, and streams the job's events and its input level (every 33 ms
    while listening) to the page that asked. Owned by the editor, which hands it every "voice"
    page message, tells it which effect page is shown, and gives it a function that sends a
    message object to a page (wrapped in the editor's "host" envelope). Message thread only. */
class Pages : private juce::Timer
{
public:
    using Send = PageSend;

    explicit Pages (Send send);
    /** Cancels this editor's job; no event reaches a page afterwards. */
    ~Pages() override;

    Pages (const Pages&) = delete;
    Pages& operator= (const Pages&) = delete;

    /** One "voice" request; always answers with exactly one reply. */
    void handle (const juce::var& message);

    /** The shown effect page changed (0: none): a job of another page is cancelled. */
    void pageShown (int pageId);
    /** The effect of `pageId` leaves the rack: its job is cancelled. */
    void effectRemoved (int pageId);

    int getOwnerPage() const noexcept { return ownerPage; }
    int getJob() const noexcept { return job; }
    Service& getService() { return *service; }

    /** The page's form of a job event: {"type": "voice", "event", "recording", ...}. */
    static juce::var eventObject (const Event&);

private:
    void timerCallback() override;
    void reply (int pageId, const juce::var& req, bool ok, const juce::String& error, const Fields& extra = {});

    Send send;
    juce::SharedResourcePointer<Service> service;
    int ownerPage = 0;
    int job = 0;
    float lastLevel = -1.0f;
    std::shared_ptr<std::atomic<bool>> alive;
};
} // namespace rack::voice
