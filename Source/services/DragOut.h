// Dragging an effect's file out of the plug-in's window into the host.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace rack::dragout
{
/** Waits for the next movement of the left mouse button in `from`'s window and starts the
    system's file drag of `files` from `from` there; when that drag ends, the web view inside
    `from` gets the mouse-up it never saw. `done` is called exactly once, possibly before `start`
    returns: true once a drag ran, false when none did (the button was not down or came up before
    the pointer moved, 3 seconds passed, another drag replaced this one, `from` went, or the
    system refused the drag). One drag waits at a time in the process. [main-thread] */
void start (juce::Component& from, const juce::StringArray& files, std::function<void (bool)> done);

/** What the "drag" request needs of the editor. */
struct RequestFunctions
{
    /** The file a page names (read access), or the empty file when the path is refused. */
    std::function<juce::File (int pageId, const juce::String& path)> fileOfEffect;
    std::function<void (int pageId, const juce::var& req, bool ok, const juce::String& error)> replyToPage;
};

/** The "drag" request {"id", "req", "path"} of an effect page, dragged from `editor`. The reply
    comes once the drag ran ("ok" true) or could not ("the drag didn't start"); a path that names
    no regular file is answered "no such file" at once. No reply comes once `editor` is gone.
    [main-thread] */
void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions);
} // namespace rack::dragout
