/*
 * Polls controllers and MIDI input names on a timer while at least one listener is subscribed,
 * builds an event for each listener and hands it over only when its text differs from the last
 * one. Subscribers form an ordered list whose front entry gets live values, the others zeros;
 * keyboard focus moving into a subscriber's window brings that entry to the front. Page requests
 * come in through `handleRequest`, which fills a set of page ids and subscribes the listener;
 * `deliver` passes an event on to those pages and drops the ones whose effect is gone. The
 * reader's state has no lock, so everything here belongs on the message thread.
 */
#include "services/Gamepads.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>

namespace rack::gamepads
{
namespace
{
double rounded (float value)
{
    // 0.12345 becomes 123.45, then 123, then 0.123. Jitter below this step mostly leaves the event
    // text unchanged, so it causes no new event.
    const auto r = std::round ((double) value * 1000.0) / 1000.0;
    return r == 0.0 ? 0.0 : r; // never "-0.0"
}

// An inactive list keeps its full length with zeros, so a page finds the same indices either way.
juce::var numbers (const float* values, size_t count, bool active)
{
    juce::Array<juce::var> list;
    for (size_t i = 0; i < count; ++i)
        list.add (active ? rounded (values[i]) : 0.0);
    return list;
}

/** The one process-wide reader: polls while anyone listens and hands each subscriber its event.
    Created on first use, never destroyed (a timer of the message thread). */
class Reader final : private juce::Timer
{
public:
    static Reader& get()
    {
        static auto* reader = new Reader();
        return *reader;
    }

    void subscribe (Listener& listener, juce::Component& component)
    {
        for (auto& s : subscribers)
            if (s.listener == &listener)
            {
                // Clearing the last text makes the next tick send the full state again. The entry
                // keeps its place and its component.
                s.last = {};
                return;
            }
        // A newcomer goes in front and so is active at once; it stays there until focus moves into
        // another subscriber's window.
        subscribers.insert (subscribers.begin(), Subscriber { &listener, &component, {} });
        if (subscribers.size() == 1)
            start();
    }

    void unsubscribe (Listener& listener)
    {
        subscribers.erase (std::remove_if (subscribers.begin(), subscribers.end(),
                                           [&] (const Subscriber& s) { return s.listener == &listener; }),
                           subscribers.end());
        if (subscribers.empty())
        {
            stopTimer();
            // This can run in the middle of a tick, from a listener's callback; by then the tick
            // holds its own copies of the pads.
            platform::release();
        }
    }

private:
    struct Subscriber
    {
        Listener* listener;
        // Turns null when the component is deleted. The entry then matches no window but stays in
        // the list until `unsubscribe`.
        juce::Component::SafePointer<juce::Component> component;
        juce::String last;
    };

    Reader()
    {
        const auto named = juce::SystemStats::getEnvironmentVariable ("ORLIX_GAMEPAD_TEST", {});
        // Without the variable `testFile` stays the empty file, which is what turns test mode off
        // in each tick.
        if (named.isNotEmpty())
            testFile = juce::File::getCurrentWorkingDirectory().getChildFile (named);
    }

    void start()
    {
        focused = focusedWindow();
        windowBecameKey (focused);
        // Makes the first tick list the MIDI inputs instead of waiting a full countdown.
        relistCountdown = 0;
        startTimer (8);
    }

    static void* windowOf (juce::Component* component)
    {
        if (component == nullptr)
            return nullptr;
        auto* peer = component->getTopLevelComponent()->getPeer();
        return peer != nullptr ? peer->getNativeHandle() : nullptr;
    }

    /** The window of a subscriber that holds the keyboard focus now, if any. */
    void* focusedWindow() const
    {
        for (const auto& s : subscribers)
            if (s.component != nullptr)
                if (auto* peer = s.component->getTopLevelComponent()->getPeer(); peer != nullptr && peer->isFocused())
                    return peer->getNativeHandle();
        return nullptr;
    }

    /** The subscriber whose window this is moves to the front, the others keeping their order. */
    void windowBecameKey (void* window)
    {
        // Focus has left all subscribers' windows: the order stays, so the front subscriber keeps
        // receiving live values.
        if (window == nullptr)
            return;
        for (size_t i = 0; i < subscribers.size(); ++i)
            if (windowOf (subscribers[i].component.getComponent()) == window)
            {
                // With [A, B, C] and i = 2 the rotation gives [C, A, B].
                if (i > 0)
                    std::rotate (subscribers.begin(), subscribers.begin() + (std::ptrdiff_t) i,
                                 subscribers.begin() + (std::ptrdiff_t) i + 1);
                return;
            }
    }

    // A value that changes when the file is written or resized, so that it is parsed only then; 0
    // when it is missing or unreadable.
    juce::int64 stampOf (const juce::File& file) const
    {
        std::error_code error;
        const std::filesystem::path path (file.getFullPathName().toStdString());
        const auto time = std::filesystem::last_write_time (path, error);
        if (error)
            return 0;
        const auto size = std::filesystem::file_size (path, error);
        if (error)
            return 0;
        return (juce::int64) std::chrono::duration_cast<std::chrono::nanoseconds> (time.time_since_epoch()).count()
               + (juce::int64) size;
    }

    void readTestFile()
    {
        const auto stamp = stampOf (testFile);
        if (stamp == testStamp)
            return;
        // Stored before parsing, so a bad file is reported once per change and not on every tick.
        // `testStamp` starts at -1, which differs from the 0 of a missing file, so that case is
        // parsed once too and gives the defaults: real controllers are read.
        testStamp = stamp;
        juce::String error;
        test = parseTestFile (testFile.existsAsFile() ? testFile.loadFileAsString() : juce::String(), error);
        if (error.isNotEmpty() && testFile.existsAsFile())
            std::cerr << "gamepad test file " << testFile.getFullPathName() << " ignored: " << error << std::endl;
    }

    void timerCallback() override
    {
        // A window becomes key when the keyboard focus moves into it.
        if (auto* now = focusedWindow(); now != focused)
        {
            focused = now;
            windowBecameKey (now);
        }

        const bool testing = testFile != juce::File();
        if (testing)
            readTestFile();
        const bool readReal = ! testing || test.real;

        Pads pads;
        if (readReal)
        {
            const auto controllers = platform::readControllers();
            // A slot is zeroed, not erased, because erasing it would shift the index of each later
            // controller under the pages.
            for (auto& slot : slots) // forget the controllers that went away; their slots stay
                if (std::none_of (controllers.begin(), controllers.end(),
                                  [&] (const platform::Controller& c) { return c.handle == slot; }))
                    slot = 0;
            for (const auto& c : controllers)
            {
                auto found = std::find (slots.begin(), slots.end(), c.handle);
                // A known controller keeps its index, a new one takes the lowest free slot, and
                // the list grows only when none is free. With slots {5, 0, 7}, handle 9 gets index
                // 1. Handles must therefore never be 0.
                if (found == slots.end())
                    found = std::find (slots.begin(), slots.end(), std::intptr_t (0));
                if (found == slots.end())
                    found = slots.insert (slots.end(), c.handle);
                *found = c.handle;
                pads.emplace_back ((int) (found - slots.begin()), c.pad);
            }
        }
        if (testing)
        {
            // Test pads are numbered after all real slots, the vacated ones included: with two
            // slots, the test pad at position 1 gets index 3.
            const int first = readReal ? (int) slots.size() : 0;
            for (size_t i = 0; i < test.pads.size(); ++i)
                if (test.pads[i])
                    pads.emplace_back (first + (int) i, *test.pads[i]);
        }
        // Controllers arrive in the platform's order, which can differ from slot order once a slot
        // has been reused.
        std::stable_sort (pads.begin(), pads.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

        if (relistCountdown-- <= 0)
        {
            // The check passes again after 125 skipped ticks, about once a second, as listing the
            // inputs on each tick isn't needed.
            relistCountdown = 125;
            midiKeys = keyboardsOf (platform::midiInputNames());
        }
        juce::StringArray keys;
        if (! testing || ! test.noKeys)
            keys.addArray (midiKeys);
        if (testing)
            keys.addArray (test.keys);

        for (size_t k = 0; k < subscribers.size(); ++k)
        {
            const auto event = eventOf (k == 0, pads, keys);
            const auto text = juce::JSON::toString (event, true);
            // The text includes "active", so when the front changes, both the old and the new
            // front subscriber get an event even if no pad moved.
            if (text == subscribers[k].last)
                continue;
            // Must come before the call: the listener may subscribe again inside it, which clears
            // `last`, or remove its own entry.
            subscribers[k].last = text;
            auto* listener = subscribers[k].listener;
            listener->gamepadsChanged (event);
            // The callback changed the list at or before this position, so `k` no longer points
            // where it did. Subscribers not reached still hold their old text and get their event
            // on the next tick.
            if (subscribers.size() < k + 1 || subscribers[k].listener != listener)
                break;
        }
    }

    std::vector<Subscriber> subscribers;
    std::vector<std::intptr_t> slots; // the controller of each pad index, 0 once it went away
    juce::StringArray midiKeys;
    int relistCountdown = 0;
    juce::File testFile;
    juce::int64 testStamp = -1;
    TestFile test;
    void* focused = nullptr; // the subscriber's window that held the keyboard focus at the last tick
};

// Missing arrays leave zeros and surplus entries are ignored. The mask needs more than 0.5: "b" of
// [1, 0.5, 0.6] sets bits 0 and 2, giving 5.
Pad padOf (const juce::var& entry)
{
    Pad pad;
    pad.id = entry["id"].toString();
    if (const auto* b = entry["b"].getArray())
        for (int i = 0; i < juce::jmin (18, b->size()); ++i)
        {
            pad.buttons[(size_t) i] = (float) (double) (*b)[i];
            if ((double) (*b)[i] > 0.5)
                pad.pressed |= 1u << i;
        }
    if (const auto* a = entry["a"].getArray())
        for (int i = 0; i < juce::jmin (4, a->size()); ++i)
            pad.axes[(size_t) i] = (float) (double) (*a)[i];
    return pad;
}
} // namespace

void subscribe (Listener& listener, juce::Component& component) { Reader::get().subscribe (listener, component); }

void unsubscribe (Listener& listener) { Reader::get().unsubscribe (listener); }

juce::var eventOf (bool active, const Pads& pads, const juce::StringArray& keys)
{
    juce::Array<juce::var> padList;
    for (const auto& [index, pad] : pads)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty ("index", index);
        p->setProperty ("id", pad.id);
        p->setProperty ("b", numbers (pad.buttons.data(), pad.buttons.size(), active));
        // The mask is unsigned 32-bit; the 64-bit type holds all its values without a sign change.
        p->setProperty ("p", active ? (juce::int64) pad.pressed : (juce::int64) 0);
        p->setProperty ("a", numbers (pad.axes.data(), pad.axes.size(), active));
        padList.add (juce::var (p));
    }
    juce::Array<juce::var> keyList;
    for (const auto& k : keys)
        keyList.add (k);
    auto* event = new juce::DynamicObject();
    event->setProperty ("type", "gamepad");
    event->setProperty ("active", active);
    event->setProperty ("pads", padList);
    event->setProperty ("keys", keyList);
    return juce::var (event);
}

// `error` is written only on failure, so the caller has to pass it in empty.
TestFile parseTestFile (const juce::String& text, juce::String& error)
{
    TestFile file;
    juce::var json;
    if (const auto result = juce::JSON::parse (text, json); result.failed())
    {
        error = result.getErrorMessage();
        return file;
    }
    if (json.getDynamicObject() == nullptr)
    {
        error = "not a JSON object";
        return file;
    }
    file.real = json.getProperty ("real", true);
    file.noKeys = json.getProperty ("nokeys", false);
    if (const auto* pads = json["pads"].getArray())
        for (const auto& entry : *pads)
        {
            // A skipped entry still takes a position, so the pads after it keep their higher
            // indices.
            if ((bool) entry.getProperty ("skip", false))
                file.pads.emplace_back();
            else
                file.pads.emplace_back (padOf (entry));
        }
    if (const auto* keys = json["keys"].getArray())
        for (const auto& k : *keys)
            file.keys.add (k.toString());
    return file;
}

juce::StringArray keyboardsOf (const juce::StringArray& inputNames)
{
    juce::StringArray keys;
    // The trimmed text only decides whether a name is blank; other names keep their spaces, and
    // duplicates stay.
    for (const auto& name : inputNames)
        if (! name.startsWithIgnoreCase ("Midi Through"))
            keys.add (name.trim().isEmpty() ? juce::String ("MIDI keyboard") : name);
    return keys;
}

void handleRequest (const juce::var& request, std::set<int>& pages, Listener& listener, juce::Component& component,
                    const PageFunctions& functions)
{
    const int pageId = request["id"];
    if (! functions.hasEffect (pageId))
        return;
    const bool on = request.getProperty ("on", true);
    if (on)
    {
        pages.insert (pageId);
        // Called even when other pages are already subscribed, because this makes the current
        // state go out again and the new page needn't wait for a change.
        subscribe (listener, component);
    }
    else if (pages.erase (pageId) > 0 && pages.empty())
    {
        unsubscribe (listener);
    }
    functions.replyToPage (pageId, request["req"], true, {});
}

void deliver (const juce::var& event, std::set<int>& pages, Listener& listener, const PageFunctions& functions)
{
    for (auto it = pages.begin(); it != pages.end();)
    {
        if (functions.hasEffect (*it))
        {
            functions.sendToPage (*it, event);
            ++it;
        }
        else
        {
            // Erasing invalidates the iterator, so the loop goes on from the one returned.
            it = pages.erase (it);
        }
    }
    if (pages.empty())
        unsubscribe (listener);
}
} // namespace rack::gamepads
