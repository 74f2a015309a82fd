// Game controllers and the list of MIDI keyboards for effect pages.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace rack::gamepads
{
/** One pad as a page sees it: 18 button values in the standard gamepad order (0 A, 1 B, 2 X, 3 Y,
    4/5 shoulders, 6/7 triggers, 8 options, 9 menu, 10/11 stick buttons, 12-15 pad up, down, left,
    right, 16 home, 17 touchpad), the pressed buttons as a mask (bit i for button i), and the axes
    left x, left y, right x, right y in -1..1 with y negative when a stick is pushed up. */
struct Pad
{
    juce::String id;
    std::array<float, 18> buttons {};
    std::uint32_t pressed = 0;
    std::array<float, 4> axes {};
};

/** The pads of one tick, as pairs of slot index and pad, in ascending order of index. */
using Pads = std::vector<std::pair<int, Pad>>;

/** Hears the gamepad state; implemented by the editor. [main-thread] */
class Listener
{
public:
    virtual ~Listener() = default;
    virtual void gamepadsChanged (const juce::var& event) = 0;
};

/** Adds `listener` (whose window is that of `component`) as the front subscriber, or, when it
    listens already, makes its next event go out even when unchanged. The first subscriber starts
    the process-wide reader, which polls every 8 ms. [main-thread] */
void subscribe (Listener& listener, juce::Component& component);

/** Removes `listener`; the reader stops when nobody is left. Safe for a listener that never
    subscribed, and from inside `gamepadsChanged`. [main-thread] */
void unsubscribe (Listener& listener);

/** The "gamepad" event: {"type", "active", "pads", "keys"}; an inactive event carries each pad with
    zero values, mask and axes. Values are rounded to the nearest 0.001. */
juce::var eventOf (bool active, const Pads& pads, const juce::StringArray& keys);

/** What the test file named by $ORLIX_GAMEPAD_TEST says. */
struct TestFile
{
    bool real = true;    // read real controllers
    bool noKeys = false; // leave the MIDI keyboards out
    std::vector<std::optional<Pad>> pads; // an empty entry is a skipped slot
    juce::StringArray keys;
};

/** Reads a test file's text. Text that is not a JSON object reads as the empty object, and
    `error` then says why (it stays empty for good text). */
TestFile parseTestFile (const juce::String& text, juce::String& error);

/** The MIDI keyboards among the system's MIDI inputs: every name but the system's "Midi Through"
    ports, an empty name given as "MIDI keyboard". */
juce::StringArray keyboardsOf (const juce::StringArray& inputNames);

/** The editor's side of the "gamepad" request and events, over its set of subscribed page ids.
    `hasEffect` says whether a page id still has an effect in the chain. [main-thread] */
struct PageFunctions
{
    std::function<bool (int pageId)> hasEffect;
    /** Sends `message` to the page in a host envelope. */
    std::function<void (int pageId, const juce::var& message)> sendToPage;
    std::function<void (int pageId, const juce::var& req, bool ok, const juce::String& error)> replyToPage;
};

/** The "gamepad" request {"id", "req", "on"}: subscribes or unsubscribes the page and replies with
    success; a page without an effect gets no reply. */
void handleRequest (const juce::var& request, std::set<int>& pages, Listener& listener,
                    juce::Component& component, const PageFunctions& functions);

/** Hands an event to every subscribed page that still has its effect (dropping the others) and
    unsubscribes `listener` once no page is left. */
void deliver (const juce::var& event, std::set<int>& pages, Listener& listener, const PageFunctions& functions);

namespace platform
{
/** A connected controller with a gamepad mapping, read now. */
struct Controller
{
    std::intptr_t handle; // stays the same while the controller stays connected
    Pad pad;
};

/** Reads the connected controllers (starting the controller library when it is not started). */
std::vector<Controller> readControllers();

/** Closes the controllers and gives the controller library back to the process as it was found
    (its settings and its event switches). The next read starts it again. */
void release();

/** The names of the system's MIDI inputs. */
juce::StringArray midiInputNames();
} // namespace platform
} // namespace rack::gamepads
