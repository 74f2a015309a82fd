/*
 * Spells a key event as text such as "ctrl+k" and picks its receiver by looking that text up among
 * the claimed ones. A claimed key-down leaves its hardware code in the router, and the key-up is
 * then routed by that code alone. The router therefore has to see the events in the order they
 * happen, with the claims set beforehand.
 */
#include "services/KeyFocus.h"

namespace rack::keyfocus
{
juce::String nameOf (const KeyEvent& event)
{
    // X11 key symbols of the keys known by name.
    static constexpr struct
    {
        unsigned int keyval;
        const char* name;
    } named[] = {
        { 0xff0d, "enter" },     { 0xff8d, "enter" }, // Return, KP_Enter
        { 0xff09, "tab" },       { 0xfe20, "tab" },   // Tab, ISO_Left_Tab (Shift+Tab)
        { 0x0020, "space" },     { 0xff80, "space" }, // space, KP_Space
        { 0xff08, "backspace" }, { 0xff1b, "escape" },  { 0xff50, "home" },  { 0xff95, "home" },
        { 0xff55, "pageup" },    { 0xff9a, "pageup" },  { 0xffff, "delete" }, { 0xff9f, "delete" },
        { 0xff57, "end" },       { 0xff9c, "end" },     { 0xff56, "pagedown" }, { 0xff9b, "pagedown" },
        { 0xff51, "left" },      { 0xff96, "left" },    { 0xff53, "right" }, { 0xff98, "right" },
        { 0xff54, "down" },      { 0xff99, "down" },    { 0xff52, "up" },    { 0xff97, "up" },
    };
    for (const auto& n : named)
        if (n.keyval == event.keyval)
            return n.name;
    // A key outside the table that types nothing gets an empty name, so comboOf returns an empty
    // combination and route can't match it to a claim.
    return event.characters.toLowerCase();
}

juce::String comboOf (const KeyEvent& event)
{
    const auto name = nameOf (event);
    if (name.isEmpty())
        return {};
    juce::String combo;
    if (event.super)
        combo << "cmd+";
    if (event.ctrl)
        combo << "ctrl+";
    if (event.alt)
        combo << "alt+";
    if (event.shift)
        combo << "shift+";
    return combo + name;
}

juce::StringArray claimedKeysOf (const juce::var& keys)
{
    constexpr int maxKeys = 64, maxLength = 32;
    juce::StringArray claimed;
    if (const auto* list = keys.getArray())
        for (const auto& key : *list)
        {
            if (claimed.size() >= maxKeys)
                break;
            if (key.isString() && key.toString().length() <= maxLength)
                claimed.add (key.toString());
        }
    return claimed;
}

void Router::set (bool typingNow, const juce::StringArray& claimedCombos)
{
    typing = typingNow;
    // Only the claims are replaced. routedKeys stays, so a key-up can still find the mark of its
    // key-down after the claims change.
    claimed.clear();
    // Modifiers must be spelled in comboOf's order: "shift+ctrl+k" would never match.
    for (const auto& combo : claimedCombos)
        claimed.insert (combo.trim().toLowerCase());
}

Router::Target Router::route (const KeyEvent& event)
{
    if (typing)
        return Target::unchanged;
    using Kind = KeyEvent::Kind;
    if (const auto combo = comboOf (event); event.kind == Kind::down && combo.isNotEmpty() && claimed.count (combo) > 0)
    {
        // With Command held the key-up may never come: it is left to the host.
        if (! event.super)
            routedKeys.insert (event.code);
        return Target::web;
    }
    // Matched by code, not by combination: if Ctrl is released first after ctrl+k, the key-up
    // reads as plain "k" but still follows its key-down.
    if (event.kind == Kind::up && routedKeys.erase (event.code) > 0)
        return Target::web;
    // A key-down for the host drops a mark whose key-up never came, so its own key-up goes to the
    // host as well.
    if (event.kind == Kind::down)
        routedKeys.erase (event.code);
    return Target::host;
}
} // namespace rack::keyfocus
