/*
 * Checks how controller and keyboard state reaches listeners and pages, using a JSON file in the
 * temporary folder in place of hardware. A test writes the file, subscribes a listener together
 * with a component, and runs the message loop until an event arrives, since events come from the
 * loop and not from the subscribe call. The file's path, the padding counter and the reader are
 * shared by the whole process, so each test that listens writes its own content first and
 * unsubscribes at its end. The last test reads the real controllers instead, to check what is left
 * of SDL's global state.
 */
#include "services/Gamepads.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"

#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <unistd.h>

using quorvane::test::runMessageLoopFor;
using quorvane::test::runMessageLoopUntil;

namespace
{
// The reader reads $ORLIX_GAMEPAD_TEST once, when it is first used.
const juce::File testFile = []
{
    // The process id keeps test processes that run at the same time from writing each other's
    // file.
    auto file = juce::File::getSpecialLocation (juce::File::tempDirectory)
                    .getChildFile ("gamepad-test-" + juce::String ((int) getpid()) + ".json");
    // This runs while the program's statics are initialised, so the variable is set before a test
    // body first uses the reader. The last argument replaces a value inherited from the
    // environment.
    setenv ("ORLIX_GAMEPAD_TEST", file.getFullPathName().toRawUTF8(), 1);
    return file;
}();

void writeTestFile (const juce::String& text)
{
    // A new stamp each time, also within one clock tick: the size is part of it.
    static int padding = 0;
    // Trailing spaces mean nothing in JSON, so only the size changes. The counter is never reset:
    // the first write adds one space, the second two, and writing the same text twice still gives
    // two different sizes.
    ASSERT_TRUE (testFile.replaceWithText (text + juce::String::repeatedString (" ", ++padding)));
}

// Keeps each event as one line of JSON, so that tests can compare whole events or search them for
// a piece of text.
struct RecordingListener : rack::gamepads::Listener
{
    void gamepadsChanged (const juce::var& event) override { events.add (juce::JSON::toString (event, true)); }
    juce::StringArray events;
};

// A real desktop window, 200 pixels wide; the tests place them 300 apart so that they don't
// overlap. It has to be on the desktop, visible and willing to take the focus before
// grabKeyboardFocus can work on it.
struct Window : juce::Component
{
    explicit Window (int x)
    {
        setBounds (x, 0, 200, 100);
        addToDesktop (juce::ComponentPeer::windowIsTemporary);
        setVisible (true);
        setWantsKeyboardFocus (true);
    }
};

bool displayAvailable() { return quorvane::test::prepareDisplay(); }

// Unsubscribes in its destructor, so a listener on the test's stack is also removed when a failed
// ASSERT leaves the test early. A listener may have been unsubscribed already by then, as in the
// SDL test.
struct Unsubscribed
{
    ~Unsubscribed()
    {
        for (auto* l : listeners)
            rack::gamepads::unsubscribe (*l);
    }
    std::vector<rack::gamepads::Listener*> listeners;
};
} // namespace

TEST (Gamepads, testFilePadsFillTheirSlotsAndKeysFollowTheKeyboards)
{
    writeTestFile (R"({"real": false, "nokeys": true, "keys": ["K1"],
                       "pads": [{"skip": true}, {"id": "T", "b": [1], "a": [0.5]},
                                {"id": "U", "b": [0.25, 0.5, 0.5004, 0.75], "a": [-1, 0.12345, 2, -0.0004]}]})");
    juce::Component editor;
    RecordingListener listener;
    // Declared after the listener, so it is destroyed first and unsubscribes an object that still
    // exists.
    Unsubscribed guard { { &listener } };
    // The editor is on no desktop and has no focus, yet its event says active: subscribing is
    // enough to be in front. This test therefore needs no display.
    rack::gamepads::subscribe (listener, editor);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.events.size() > 0; }));
    EXPECT_EQ (listener.events[0],
               R"({"type": "gamepad", "active": true, "pads": [)"
               R"({"index": 1, "id": "T", "b": [1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "p": 1, "a": [0.5, 0.0, 0.0, 0.0]}, )"
               R"({"index": 2, "id": "U", "b": [0.25, 0.5, 0.5, 0.75, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "p": 12, "a": [-1.0, 0.123, 2.0, 0.0]}], )"
               R"("keys": ["K1"]})");

    // Unchanged state sends nothing more; a new subscribe of the same listener sends it again.
    runMessageLoopFor (100);
    EXPECT_EQ (listener.events.size(), 1);
    rack::gamepads::subscribe (listener, editor);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.events.size() == 2; }));
    EXPECT_EQ (listener.events[1], listener.events[0]);
}

TEST (Gamepads, aBadTestFileIsIgnoredWithOneLine)
{
    writeTestFile (R"({"real": false, "nokeys": true, "keys": ["K1"]})");
    juce::Component editor;
    RecordingListener listener;
    Unsubscribed guard { { &listener } };
    rack::gamepads::subscribe (listener, editor);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.events.size() == 1; }));

    // Capturing starts before the write, so that the line about the bad file can't be missed.
    testing::internal::CaptureStderr();
    writeTestFile ("{\"real\": fal");
    // The bad file reads as the empty object: no test keys any more.
    const bool changed = runMessageLoopUntil ([&] { return listener.events.size() == 2; });
    // Gives the reader time to look at the same bad file again; a complaint at each look would
    // make more than one line.
    runMessageLoopFor (50);
    // Ends the capture before the first assertion that could leave the test, so a failure doesn't
    // leave stderr redirected.
    const auto errors = juce::String (testing::internal::GetCapturedStderr());
    ASSERT_TRUE (changed);
    // The rest of the event isn't compared: the empty object turns real controllers and keyboards
    // back on, so what it holds depends on the machine.
    EXPECT_FALSE (listener.events[1].contains ("K1"));
    EXPECT_EQ (juce::StringArray::fromLines (errors.trim()).size(), 1) << errors;
    EXPECT_TRUE (errors.contains ("ignored")) << errors;
}

TEST (Gamepads, parsesTestFilesAndReadsBadOnesAsEmpty)
{
    struct Case
    {
        const char* text;
        bool real, noKeys, bad;
        size_t pads;
    };
    // A skipped pad and an empty one both count, hence 2 pads. "{}" is a good file that leaves the
    // defaults, real on and noKeys off. "[1, 2]" is valid JSON but no object, so it is as bad as
    // text that doesn't parse and also gives the defaults.
    const Case cases[] = {
        { "{}", true, false, false, 0 },
        { R"({"real": false, "nokeys": true, "pads": [{"skip": true}, {}]})", false, true, false, 2 },
        { "[1, 2]", true, false, true, 0 },
        { "not json", true, false, true, 0 },
        { "", true, false, true, 0 },
    };
    for (const auto& c : cases)
    {
        juce::String error;
        const auto file = rack::gamepads::parseTestFile (c.text, error);
        EXPECT_EQ (file.real, c.real) << c.text;
        EXPECT_EQ (file.noKeys, c.noKeys) << c.text;
        EXPECT_EQ (error.isNotEmpty(), c.bad) << c.text;
        EXPECT_EQ (file.pads.size(), c.pads) << c.text;
    }
}

TEST (Gamepads, keyboardsLeaveOutTheSystemsMidiThroughPort)
{
    const juce::StringArray names { "Midi Through Port-0", "Keystation 49", "", "Launchkey Mini MIDI 1" };
    // The order of the remaining names is kept, and the port left out leaves no gap.
    EXPECT_EQ (rack::gamepads::keyboardsOf (names), (juce::StringArray { "Keystation 49", "MIDI keyboard", "Launchkey Mini MIDI 1" }));
}

TEST (Gamepads, onlyTheFrontWindowGetsLiveValues)
{
    if (! displayAvailable())
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    writeTestFile (R"({"real": false, "nokeys": true, "pads": [{"id": "T", "b": [1]}]})");
    Window first (0), second (300);
    RecordingListener a, b;
    Unsubscribed guard { { &a, &b } };
    rack::gamepads::subscribe (a, first);
    rack::gamepads::subscribe (b, second); // the latest to subscribe is in front
    const auto isActive = [] (const juce::String& text) { return text.contains (R"("active": true)"); };
    ASSERT_TRUE (runMessageLoopUntil ([&] { return a.events.size() > 0 && b.events.size() > 0; }));
    // Only the newest event of each listener counts, because earlier ones may have been sent
    // before the front window was settled.
    EXPECT_TRUE (isActive (b.events.getReference (b.events.size() - 1)));
    EXPECT_FALSE (isActive (a.events.getReference (a.events.size() - 1)));
    // A listener that isn't in front still hears of the pad, but with its buttons at rest: the
    // held button gives "p" 1 in front and 0 behind.
    EXPECT_TRUE (a.events[a.events.size() - 1].contains (R"("p": 0)"));

    first.grabKeyboardFocus();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return isActive (a.events[a.events.size() - 1]); }));
    EXPECT_TRUE (a.events[a.events.size() - 1].contains (R"("p": 1)"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! isActive (b.events[b.events.size() - 1]); }));
    EXPECT_TRUE (b.events[b.events.size() - 1].contains (R"("b": [0.0,)"));

    // B subscribing again does not bring it forward; the focus leaving for another window and
    // coming back to A's keeps A in front.
    Window other (600);
    // No listener belongs to the other window yet, so its taking the focus puts nobody else in
    // front.
    rack::gamepads::subscribe (b, second);
    other.grabKeyboardFocus();
    runMessageLoopFor (100);
    first.grabKeyboardFocus();
    runMessageLoopFor (100);
    EXPECT_TRUE (isActive (a.events[a.events.size() - 1]));
    EXPECT_FALSE (isActive (b.events[b.events.size() - 1]));

    // A listener that subscribes is in front until a window of another one gets the focus.
    RecordingListener c;
    guard.listeners.push_back (&c);
    rack::gamepads::subscribe (c, other);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return c.events.size() > 0 && ! isActive (a.events[a.events.size() - 1]); }));
    EXPECT_TRUE (isActive (c.events[c.events.size() - 1]));
    // A's window took the focus last, so grabbing it again at once might change nothing. A window
    // without a listener takes it away first, which makes the next grab a real change of focus.
    Window plain (900);
    plain.grabKeyboardFocus();
    runMessageLoopFor (50);
    first.grabKeyboardFocus(); // A's window becomes key again
    ASSERT_TRUE (runMessageLoopUntil ([&] { return isActive (a.events[a.events.size() - 1]); }));
    EXPECT_FALSE (isActive (c.events[c.events.size() - 1]));
}

TEST (Gamepads, pageRequestsSubscribeUnsubscribeAndReply)
{
    writeTestFile (R"({"real": false, "nokeys": true, "keys": ["A"]})");
    juce::Component editor;
    // The set of subscribed pages belongs to the caller: handleRequest adds and removes ids, and
    // deliver removes those whose effect is gone.
    std::set<int> pages;
    std::set<int> withEffect { 3, 4 };
    juce::StringArray replies;
    std::vector<std::pair<int, juce::String>> sent;
    rack::gamepads::PageFunctions functions;
    functions.hasEffect = [&] (int id) { return withEffect.count (id) > 0; };
    functions.sendToPage = [&] (int id, const juce::var& m) { sent.emplace_back (id, juce::JSON::toString (m, true)); };
    functions.replyToPage = [&] (int id, const juce::var& req, bool ok, const juce::String& error)
    { replies.add (juce::String (id) + " " + juce::JSON::toString (req, true) + " " + (ok ? "ok" : "failed") + error); };

    // Stands for an editor: one listener serves all its pages, and deliver passes each event on to
    // them. The pointers must be set before the first request, which may subscribe it.
    struct EditorListener : rack::gamepads::Listener
    {
        void gamepadsChanged (const juce::var& event) override { deliver (event, *pages, *this, *functions); }
        std::set<int>* pages;
        rack::gamepads::PageFunctions* functions;
    } listener;
    listener.pages = &pages;
    listener.functions = &functions;
    Unsubscribed guard { { &listener } };

    const auto request = [&] (const char* json)
    { rack::gamepads::handleRequest (juce::JSON::parse (json), pages, listener, editor, functions); };

    request (R"({"type": "gamepad", "id": 9, "req": "x"})"); // no effect: no reply, no subscription
    // "req" comes back in the reply as it was sent, be it an object or a number. A request without
    // "on" subscribes, just like "on": true.
    request (R"({"type": "gamepad", "id": 3, "req": {"n": 1}})");
    request (R"({"type": "gamepad", "id": 4, "req": 7, "on": true})");
    EXPECT_EQ (replies, (juce::StringArray { R"(3 {"n": 1} ok)", "4 7 ok" }));
    // Both requests were made before the loop ran, so each page gets the state once, page 3 first.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sent.size() == 2; }));
    EXPECT_EQ (sent[0].first, 3);
    EXPECT_EQ (sent[1].first, 4);

    // A page whose effect went is dropped at the next event.
    withEffect.erase (3);
    // Unchanged state sends no event, so the key has to change for the lost effect to be noticed.
    // Page 4 alone gets the third message.
    writeTestFile (R"({"real": false, "nokeys": true, "keys": ["B"]})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sent.size() == 3; }));
    EXPECT_EQ (sent[2].first, 4);
    EXPECT_EQ (pages, (std::set<int> { 4 }));

    // "on" false for the only page unsubscribes: nothing more arrives.
    request (R"({"type": "gamepad", "id": 4, "req": 8, "on": false})");
    EXPECT_TRUE (pages.empty());
    // A change that a running reader would report, so the silence that follows shows that the
    // listener is gone.
    writeTestFile (R"({"real": false, "nokeys": true, "keys": ["C"]})");
    runMessageLoopFor (200);
    EXPECT_EQ (sent.size(), 3u);

    // Subscribing again starts the reader again.
    request (R"({"type": "gamepad", "id": 4, "req": 9})");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sent.size() == 4; }));
    // The file changed while nobody listened; the new subscription starts from its present content
    // and not from the last state sent.
    EXPECT_TRUE (sent[3].second.contains (R"("keys": ["C"])"));
}

TEST (Gamepads, theControllerLibraryIsGivenBackAsItWasFound)
{
    // SDL's settings belong to the whole process, and a host may read its own controllers through it.
    writeTestFile ("{}"); // the real controllers are read
    juce::Component editor;
    RecordingListener listener;
    Unsubscribed guard { { &listener } };
    // Answers whether an event came, so that the test can assert on it outside the lambda, and
    // unsubscribes in either case. No message loop runs after that, so SDL must be given back by
    // the time unsubscribe returns.
    const auto listenOnce = [&]
    {
        listener.events.clear();
        rack::gamepads::subscribe (listener, editor);
        const bool heard = runMessageLoopUntil ([&] { return listener.events.size() > 0; });
        rack::gamepads::unsubscribe (listener);
        return heard;
    };

    // Nobody else uses SDL: it runs while the page listens, and ends with it as it was.
    ASSERT_EQ (SDL_WasInit (SDL_INIT_JOYSTICK), 0u);
    ASSERT_TRUE (listenOnce());
    EXPECT_EQ (SDL_WasInit (SDL_INIT_JOYSTICK), 0u);
    // A null hint means that nothing is set, which is different from a hint set back to some
    // default text. SDL_GetHint also looks at the environment, so neither variable may be set
    // there.
    EXPECT_EQ (SDL_GetHint (SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), nullptr);
    EXPECT_EQ (SDL_GetHint (SDL_HINT_NO_SIGNAL_HANDLERS), nullptr);

    // A host that reads its controllers through SDL keeps its events, also while the page
    // listens, and gets its own settings back.
    SDL_SetHint (SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "0");
    ASSERT_EQ (SDL_InitSubSystem (SDL_INIT_GAMECONTROLLER), 0);
    SDL_GameControllerEventState (SDL_ENABLE);
    listener.events.clear();
    rack::gamepads::subscribe (listener, editor);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return listener.events.size() > 0; }));
    // SDL_QUERY reads the state without changing it. The state is one for the whole process, so a
    // reader that turned events off for itself would silence the host too.
    EXPECT_EQ (SDL_JoystickEventState (SDL_QUERY), SDL_ENABLE);
    EXPECT_EQ (SDL_GameControllerEventState (SDL_QUERY), SDL_ENABLE);
    rack::gamepads::unsubscribe (listener);
    EXPECT_EQ (SDL_JoystickEventState (SDL_QUERY), SDL_ENABLE);
    EXPECT_EQ (SDL_GameControllerEventState (SDL_QUERY), SDL_ENABLE);
    EXPECT_STREQ (SDL_GetHint (SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS), "0");
    // SDL counts the users of a subsystem, so the reader may give back only its own use.
    EXPECT_NE (SDL_WasInit (SDL_INIT_GAMECONTROLLER), 0u) << "still the host's";

    // Gives back the test's own use and hint. The count then has to reach zero, which it wouldn't
    // if the reader had kept a use of its own.
    SDL_QuitSubSystem (SDL_INIT_GAMECONTROLLER);
    SDL_ResetHint (SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS);
    EXPECT_EQ (SDL_WasInit (SDL_INIT_JOYSTICK), 0u);
}
