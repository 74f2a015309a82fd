// Game controllers through SDL2's game-controller interface, MIDI inputs through ALSA (JUCE).
//
// Only SDL's joystick and game-controller parts are started (no video), and only while someone
// listens: their state is polled. SDL's settings are the whole process's, and a host may read its
// own controllers through the same SDL: what the reader changes (its hints, and the event switch
// when nobody else had started SDL's joysticks) is put back as it was when the last listener
// leaves, and a host's own events are never switched off. Controllers keep reporting while another
// application is in front.

#include "services/Gamepads.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <SDL2/SDL.h>

#include <map>
#include <string>

namespace rack::gamepads::platform
{
namespace
{
/** A hint as it was before the reader set it. */
struct SavedHint
{
    const char* name = nullptr;
    bool had = false, changed = false;
    std::string value;

    void set (const char* hint, const char* to)
    {
        name = hint;
        const char* before = SDL_GetHint (hint);
        had = before != nullptr;
        value = had ? before : "";
        changed = SDL_SetHint (hint, to) == SDL_TRUE;
    }

    void restore()
    {
        if (changed)
            had ? SDL_SetHint (name, value.c_str()) : SDL_ResetHint (name);
        changed = false;
    }
};

/** SDL as the reader uses it, from the first read after a start to `release`. Message thread. */
struct Sdl
{
    bool started = false, switchedEventsOff = false;
    int joystickEvents = SDL_ENABLE, controllerEvents = SDL_ENABLE;
    SavedHint background, signals;
    std::map<SDL_JoystickID, SDL_GameController*> open;

    bool start()
    {
        if (started)
            return true;
        // Someone else in the process reads joysticks through SDL: its events stay as they are
        // (it takes them from SDL's queue); otherwise they are switched off while the reader polls,
        // so that nothing piles up there.
        const bool shared = SDL_WasInit (SDL_INIT_JOYSTICK) != 0;
        background.set (SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        if (! shared)
            signals.set (SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem (SDL_INIT_GAMECONTROLLER) != 0)
        {
            restoreHints();
            return false;
        }
        if (! shared)
        {
            joystickEvents = SDL_JoystickEventState (SDL_QUERY);
            controllerEvents = SDL_GameControllerEventState (SDL_QUERY);
            SDL_JoystickEventState (SDL_IGNORE);
            SDL_GameControllerEventState (SDL_IGNORE);
            switchedEventsOff = true;
        }
        started = true;
        return true;
    }

    void release()
    {
        if (! started)
            return;
        for (auto& [instance, controller] : open)
            SDL_GameControllerClose (controller);
        open.clear();
        if (switchedEventsOff)
        {
            SDL_JoystickEventState (joystickEvents);
            SDL_GameControllerEventState (controllerEvents);
            switchedEventsOff = false;
        }
        SDL_QuitSubSystem (SDL_INIT_GAMECONTROLLER);
        restoreHints();
        started = false;
    }

    void restoreHints()
    {
        background.restore();
        signals.restore();
    }
};

Sdl& sdl()
{
    static Sdl s; // never destroyed before exit, when SDL's state no longer matters
    return s;
}

/** The kind of controller, as the product is known. */
const char* categoryOf (SDL_GameControllerType type)
{
    switch (type)
    {
        case SDL_CONTROLLER_TYPE_XBOX360: return "Xbox 360";
        case SDL_CONTROLLER_TYPE_XBOXONE: return "Xbox One";
        case SDL_CONTROLLER_TYPE_PS3: return "DualShock 3";
        case SDL_CONTROLLER_TYPE_PS4: return "DualShock 4";
        case SDL_CONTROLLER_TYPE_PS5: return "DualSense";
        case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return "Switch Pro Controller";
        default: return "";
    }
}

float buttonValue (SDL_GameController* c, SDL_GameControllerButton b)
{
    return SDL_GameControllerGetButton (c, b) != 0 ? 1.0f : 0.0f;
}

float axisValue (SDL_GameController* c, SDL_GameControllerAxis a)
{
    return juce::jlimit (-1.0f, 1.0f, (float) SDL_GameControllerGetAxis (c, a) / 32767.0f);
}

Pad padOf (SDL_GameController* c)
{
    Pad pad;
    const char* name = SDL_GameControllerName (c);
    juce::String id = name != nullptr && *name != 0 ? juce::String::fromUTF8 (name) : juce::String ("Game Controller");
    id << " (STANDARD GAMEPAD";
    if (const juce::String category (categoryOf (SDL_GameControllerGetType (c))); category.isNotEmpty())
        id << " " << category;
    pad.id = id + ")";

    static constexpr SDL_GameControllerButton order[18] = {
        SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_Y,
        SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
        SDL_CONTROLLER_BUTTON_INVALID, SDL_CONTROLLER_BUTTON_INVALID, // the triggers are axes
        SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_LEFTSTICK,
        SDL_CONTROLLER_BUTTON_RIGHTSTICK, SDL_CONTROLLER_BUTTON_DPAD_UP, SDL_CONTROLLER_BUTTON_DPAD_DOWN,
        SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_GUIDE,
        SDL_CONTROLLER_BUTTON_TOUCHPAD
    };
    for (size_t i = 0; i < 18; ++i)
    {
        float value = 0.0f;
        if (i == 6 || i == 7)
            value = juce::jlimit (0.0f, 1.0f, axisValue (c, i == 6 ? SDL_CONTROLLER_AXIS_TRIGGERLEFT : SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
        else if (SDL_GameControllerHasButton (c, order[i]))
            value = buttonValue (c, order[i]);
        pad.buttons[i] = value;
        if (value > 0.5f)
            pad.pressed |= 1u << i;
    }
    // SDL's y axes already grow downwards: pushed up reads negative.
    pad.axes = { axisValue (c, SDL_CONTROLLER_AXIS_LEFTX), axisValue (c, SDL_CONTROLLER_AXIS_LEFTY),
                 axisValue (c, SDL_CONTROLLER_AXIS_RIGHTX), axisValue (c, SDL_CONTROLLER_AXIS_RIGHTY) };
    return pad;
}
} // namespace

std::vector<Controller> readControllers()
{
    std::vector<Controller> result;
    if (! sdl().start())
        return result;
    auto& open = sdl().open;
    SDL_GameControllerUpdate(); // also notices controllers that came or went

    for (auto it = open.begin(); it != open.end();)
    {
        if (SDL_GameControllerGetAttached (it->second))
        {
            ++it;
            continue;
        }
        SDL_GameControllerClose (it->second);
        it = open.erase (it);
    }
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
    {
        const auto instance = SDL_JoystickGetDeviceInstanceID (i);
        if (instance < 0 || ! SDL_IsGameController (i) || open.count (instance) > 0)
            continue;
        if (auto* c = SDL_GameControllerOpen (i))
            open[instance] = c;
    }
    for (const auto& [instance, c] : open)
        result.push_back ({ (std::intptr_t) instance + 1, padOf (c) }); // 0 marks an empty slot
    return result;
}

void release()
{
    sdl().release();
}

juce::StringArray midiInputNames()
{
    juce::StringArray names;
    for (const auto& device : juce::MidiInput::getAvailableDevices())
        names.add (device.name);
    return names;
}
} // namespace rack::gamepads::platform
