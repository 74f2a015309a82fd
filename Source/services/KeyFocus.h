// Who gets the keyboard in the plug-in's window: the host, or the web view.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <set>

namespace rack::keyfocus
{
/** One key event of the plug-in's window. `keyval` is the platform's key value (X11 key symbol),
    `code` the hardware key code, `characters` what the key types without modifiers. */
struct KeyEvent
{
    enum class Kind
    {
        down,
        up,
        modifiers // a modifier key alone went down or up
    };
    Kind kind = Kind::down;
    unsigned int keyval = 0;
    unsigned int code = 0;
    juce::String characters;
    bool super = false, ctrl = false, alt = false, shift = false;
};

/** A key's name: "enter", "tab", "space", "backspace", "escape", "home", "pageup", "delete", "end",
    "pagedown", "left", "right", "down", "up" for those keys, else its characters in lower case. */
juce::String nameOf (const KeyEvent& event);

/** The event's combination: "cmd+" (the Super key), "ctrl+", "alt+", "shift+" in that order, then
    the name; empty when the name is. */
juce::String comboOf (const KeyEvent& event);

/** The shortcuts a "keyboard" message claims from its "keys": its strings of at most 32 characters
    in order, at most 64 of them; anything that is not a string, and everything when "keys" is not
    an array, is left out. Pure. */
juce::StringArray claimedKeysOf (const juce::var& keys);

/** The rules that choose who receives each key event, and what they remember between events.
    [main-thread] */
class Router
{
public:
    enum class Target
    {
        unchanged, // whoever has the keyboard keeps it (while typing)
        web,
        host
    };

    /** While `typing` every key stays with the web view; otherwise only the claimed combinations
        (trimmed, in lower case) go there. */
    void set (bool typing, const juce::StringArray& claimedCombos);

    /** Who receives `event`: the web view for a claimed key-down and for the key-up of a key-down
        that went there (unless Command was held), the host for everything else. */
    Target route (const KeyEvent& event);

    bool isTyping() const noexcept { return typing; }

    /** The key codes whose key-down went to the web view and whose key-up has not come yet. */
    const std::set<unsigned int>& routedKeyCodes() const noexcept { return routedKeys; }

private:
    bool typing = false;
    std::set<juce::String> claimed;
    std::set<unsigned int> routedKeys;
};

/** Moves the keyboard between the editor (through which the host gets its keys) and the web view
    inside it: the web view holds it while the page types into a field and for the single key
    events of the shortcuts the shown effect page claimed. It watches every key event of the
    window itself. Owner: the editor, which builds it on itself (and which it makes want the
    keyboard focus, so that the focus can come back to it). [main-thread] */
class Keeper
{
public:
    explicit Keeper (juce::Component& editor);
    ~Keeper();

    /** What the page reported in "keyboard": typing into a field, and the claimed shortcuts. */
    void set (bool typing, const juce::StringArray& keys);

    struct Impl;

private:
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (Keeper)
};
} // namespace rack::keyfocus
