// The "mic" requests of effect pages: recording takes into the effect's data folder.
#pragma once

#include "mic/Recorder.h"
#include "voice/PageObject.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace rack::mic
{
/** Answers effect pages' "mic" requests ("status", "start", "stop", "cancel") by starting,
    stopping and cancelling takes of the shared `Recorder`, and forwards each take's events to the
    page that started it. Owned by the editor, which hands it every "mic" page message and gives it
    a function that sends a message object to a page (wrapped in the editor's "host" envelope) and
    one that resolves a page's "data/..." path to a file in that effect's data folder. Message
    thread only: a take's file work all happens on the take's own thread. */
class Pages
{
public:
    using Send = voice::PageSend;
    /** A page's path as the editor's path rules resolve it: the file (empty when refused) and
        the data folder of the page's effect, which must hold it. */
    struct Resolved
    {
        juce::File file, folder;
    };
    using Resolve = std::function<Resolved (int pageId, const juce::String& path)>;

    /** `device`: where takes capture from (the system's default input unless a test gives one). */
    Pages (Send send, Resolve resolve, voice::Mic::DeviceFactory device = voice::Mic::defaultDevice());
    /** Cancels this editor's take without waiting for it; no event reaches a page afterwards. */
    ~Pages();

    Pages (const Pages&) = delete;
    Pages& operator= (const Pages&) = delete;

    /** One "mic" request; always answers with exactly one reply. */
    void handle (const juce::var& message);

    /** The shown effect page changed (0: none): a take of another page stops and keeps its file. */
    void pageShown (int pageId);
    /** The effect of `pageId` leaves the rack: its take is cancelled (an earlier stop stays). */
    void effectRemoved (int pageId);

    int getOwnerPage() const noexcept { return ownerPage; }
    int getTake() const noexcept { return take; }

    /** "maxSeconds" as a take's limit: 300 when not above 0, then within 0.1 ... 600. */
    static double clampSeconds (double requested);
    /** The page's form of a take event: {"type": "mic", "event", "take", ...}. */
    static juce::var eventObject (const Event&, const juce::String& path);

private:
    void reply (int pageId, const juce::var& req, bool ok, const juce::String& error, const voice::Fields& extra = {});
    void requestOwnTake (Recorder::Take::Stop);

    Send send;
    Resolve resolve;
    voice::Mic::DeviceFactory device;
    juce::SharedResourcePointer<Recorder> recorder;
    int ownerPage = 0;
    int take = 0;
    juce::String path;
    std::shared_ptr<std::atomic<bool>> alive;
};
} // namespace rack::mic
