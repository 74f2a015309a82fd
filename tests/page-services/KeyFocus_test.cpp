/*
 * Checks who gets the keyboard, the host or the web view, first by plain calls and then in a real
 * window. Three tests pass hand-built events and values to the naming of combinations, the router
 * and the reading of claims. The last one sets a keeper on a window, types through the X server,
 * and compares what the page posted with what a key listener heard. Focus and keys arrive
 * asynchronously there, so it runs the message loop until the expected state shows.
 */
#include "services/KeyFocus.h"
#include "JuceTestSupport.h"
#include "PageServicesTestSupport.h"

#include <webview_gui/NativeInput.h>

#include <gtest/gtest.h>

using quorvane::test::runMessageLoopUntil;

using rack::keyfocus::KeyEvent;
using Target = rack::keyfocus::Router::Target;

namespace
{
// shiftTab is the symbol X sends for Tab while Shift is held, not Tab's own, and it must still be
// named "tab".
enum : unsigned int
{
    returnKey = 0xff0d, keypadEnter = 0xff8d, shiftTab = 0xfe20, upArrow = 0xff52, pageDown = 0xff56, del = 0xffff,
    shiftL = 0xffe1
};

// Modifiers are letters in one string: S for super (Command), C for Ctrl, A for Alt, s for Shift.
// The search is case-sensitive, so "s" sets shift alone and "sACS" sets all four.
KeyEvent key (KeyEvent::Kind kind, unsigned int keyval, const char* characters, const char* modifiers = "",
              unsigned int code = 0)
{
    KeyEvent e;
    e.kind = kind;
    e.keyval = keyval;
    e.code = code != 0 ? code : keyval;
    e.characters = juce::String::fromUTF8 (characters);
    const juce::String m (modifiers);
    e.super = m.contains ("S");
    e.ctrl = m.contains ("C");
    e.alt = m.contains ("A");
    e.shift = m.contains ("s");
    return e;
}
KeyEvent down (unsigned int keyval, const char* characters, const char* modifiers = "")
{
    return key (KeyEvent::Kind::down, keyval, characters, modifiers);
}
KeyEvent up (unsigned int keyval, const char* characters, const char* modifiers = "")
{
    return key (KeyEvent::Kind::up, keyval, characters, modifiers);
}
} // namespace

// The order of the modifiers in the name is fixed, whatever the order of the letters: "sACS" gives
// cmd+ctrl+alt+shift+z. Letters are named in lower case, with Shift as a prefix, and both Enter
// keys share a name.
TEST (KeyFocus, combinationsNameTheKeyAfterItsModifiersInOrder)
{
    const struct
    {
        KeyEvent event;
        const char* combo;
    } cases[] = {
        { down ('a', "a", "S"), "cmd+a" },
        { down ('a', "A", "s"), "shift+a" },
        { down (upArrow, "", "s"), "shift+up" },
        { down ('z', "z", "sACS"), "cmd+ctrl+alt+shift+z" },
        { down (returnKey, "\r"), "enter" },
        { down (keypadEnter, "\r"), "enter" },
        { down (shiftTab, "", "s"), "shift+tab" },
        { down (' ', " ", "C"), "ctrl+space" },
        { down (pageDown, ""), "pagedown" },
        { down (del, ""), "delete" },
        { down (0x00e9, "\xc3\xa9"), "\xc3\xa9" }, // as UTF-8
        { down (shiftL, "", "s"), "" },            // nothing to name: no combination at all
    };
    for (const auto& c : cases)
        EXPECT_EQ (rack::keyfocus::comboOf (c.event), juce::String::fromUTF8 (c.combo)) << c.combo;
}

// The steps of a case share one router, because a key-up depends on what came before it. A
// key-down sent to the web view is remembered through a lone modifier event, so its key-up goes
// there too; an unclaimed shift+up goes to the host and clears that memory, so the key-up then
// goes to the host.
TEST (KeyFocus, routesClaimedKeysAndTheirKeyUpsToTheWebView)
{
    struct Step
    {
        KeyEvent event;
        Target target;
    };
    const struct
    {
        const char* what;
        bool typing;
        juce::StringArray claimed;
        std::vector<Step> steps;
    } cases[] = {
        { "a claimed shortcut goes to the web view, the bare key to the host", false, { "cmd+a" },
          { { down ('a', "a", "S"), Target::web }, { down ('a', "a"), Target::host } } },
        { "the key-up follows its key-down; the next key goes back to the host", false, { "up" },
          { { down (upArrow, ""), Target::web }, { up (upArrow, ""), Target::web }, { down (' ', " "), Target::host } } },
        { "claims are trimmed and compared in lower case", false, { " CMD+Z " },
          { { down ('z', "z", "S"), Target::web } } },
        { "a modifier alone gives the keyboard to the host", false, { "up" },
          { { down (upArrow, ""), Target::web }, { key (KeyEvent::Kind::modifiers, shiftL, "", "s"), Target::host },
            { up (upArrow, ""), Target::web } } },
        { "while typing nothing moves", true, { "up" },
          { { down ('a', "a"), Target::unchanged }, { down (upArrow, ""), Target::unchanged }, { up (upArrow, ""), Target::unchanged } } },
        { "with Command held the key-up is the host's", false, { "cmd+a" },
          { { down ('a', "a", "S"), Target::web }, { up ('a', "a", "S"), Target::host } } },
        { "a key-up without its key-down in the web view is the host's", false, { "up" },
          { { up (upArrow, ""), Target::host } } },
        { "a key-down that goes to the host forgets its earlier key-down", false, { "up" },
          { { down (upArrow, ""), Target::web }, { down (upArrow, "", "s"), Target::host }, { up (upArrow, ""), Target::host } } },
        { "an empty claim never matches a key without a name", false, { "  " },
          { { key (KeyEvent::Kind::down, 0xfe03, ""), Target::host } } },
    };
    for (const auto& c : cases)
    {
        rack::keyfocus::Router router;
        // Claims go in as the rows write them, so " CMD+Z " has to be normalised to match cmd+z,
        // and blanks must not come to equal the empty name of an unnamed key.
        router.set (c.typing, c.claimed);
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ (router.route (c.steps[i].event), c.steps[i].target) << c.what << ", step " << i;
    }
}

// Of the 70 entries, 1 and 2 are rejected, so later ones land two places earlier: entry 3 at 1,
// and entry 65 at 63, the last place. The limit counts accepted keys, not entries read; otherwise
// the result would hold 62.
TEST (KeyFocus, aKeyboardMessageClaimsAtMost64KeysOfAtMost32Characters)
{
    juce::Array<juce::var> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.add ("cmd+" + juce::String (i));
    seventy.set (1, juce::String::repeatedString ("x", 33));
    seventy.set (2, 5);
    seventy.set (3, juce::String::repeatedString ("y", 32));
    const auto claimed = rack::keyfocus::claimedKeysOf (seventy);
    ASSERT_EQ (claimed.size(), 64);
    EXPECT_EQ (claimed[0], "cmd+0");
    EXPECT_EQ (claimed[1], juce::String::repeatedString ("y", 32)) << "a 33-character key and a number are skipped";
    EXPECT_EQ (claimed[63], "cmd+65") << "what follows the 64th key is left out";

    EXPECT_TRUE (rack::keyfocus::claimedKeysOf ("cmd+a").isEmpty()) << "not an array";
    EXPECT_TRUE (rack::keyfocus::claimedKeysOf ({}).isEmpty());
}

// The keeper in a real window with a real web view; keys typed through the X server (XTest).
namespace
{
using quorvane::test::pressKeys;
// These carry the names of X11's own macros, so X11/keysym.h cannot be included above them.
enum : unsigned long { XK_x = 0x78, XK_a = 0x61, XK_b = 0x62, XK_Control_L = 0xffe3 };

struct RecordingKeys : juce::KeyListener
{
    // Returning true marks the key as handled, so it goes no further.
    bool keyPressed (const juce::KeyPress& key, juce::Component*) override
    {
        presses.add (key.getTextDescription());
        return true;
    }
    juce::StringArray presses;
};
} // namespace

TEST (KeyFocus, theKeeperMovesTheKeyboardBetweenEditorAndWebView)
{
    if (! quorvane::test::prepareDisplay())
        GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    quorvane::test::PageWindow window;
    ASSERT_NE (window.web, nullptr);
    RecordingKeys host;
    window.addKeyListener (&host);
    rack::keyfocus::Keeper keeper (window);
    // The page posts "loaded" after adding its key listeners, so keys typed from here on can be
    // recorded.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.ready(); }, 30000));
    const auto webView = webview_gui::input::findWebView (window.window());
    ASSERT_NE (webView, 0u);
    window.grabKeyboardFocus();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.getPeer()->isFocused(); }));

    // Typing: the web view holds the keyboard, and every key goes there.
    keeper.set (true, {});
    ASSERT_TRUE (runMessageLoopUntil ([&] { return webview_gui::input::hasKeyboard (webView); }));
    pressKeys ({ XK_x });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.messages.contains ("up:x"); }));
    EXPECT_TRUE (host.presses.isEmpty());

    // Not typing: the host gets it back.
    keeper.set (false, { "ctrl+a" });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! webview_gui::input::hasKeyboard (webView); }));

    // A claimed shortcut typed at the host goes to the web view, its key-up too ...
    window.messages.clear();
    // Ctrl goes down first and up last, so the key-up of "a" comes while Ctrl is still held;
    // unlike with Command, that key-up belongs to the web view.
    pressKeys ({ XK_Control_L, XK_a });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return window.messages.contains ("up:a"); })) << window.messages.joinIntoString (" ") << " / " << host.presses.joinIntoString (" ");
    EXPECT_TRUE (window.messages.contains ("down:a"));
    EXPECT_TRUE (webview_gui::input::hasKeyboard (webView));
    EXPECT_TRUE (host.presses.isEmpty()) << host.presses.joinIntoString (" ");

    // ... and the next plain key goes back to the host, which receives it.
    window.messages.clear();
    pressKeys ({ XK_b });
    // KeyPress describes letters in upper case, hence "B" for XK_b.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return host.presses.contains ("B"); })) << host.presses.joinIntoString (" ");
    EXPECT_FALSE (webview_gui::input::hasKeyboard (webView));
    EXPECT_FALSE (window.messages.contains ("down:b"));
    // host is destroyed before window, so it has to leave the listener list first.
    window.removeKeyListener (&host);
}
