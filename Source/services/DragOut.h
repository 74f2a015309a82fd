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

/** A file a page names and the effect's folder it lies in (its data or presets folder). */
struct PageFile
{
    juce::File folder, file;
};

/** What the "drag" request needs of the editor. */
struct RequestFunctions
{
    /** The file a page names (read access) and its folder, or empty files when the path is refused. */
    std::function<PageFile (int pageId, const juce::String& path)> fileOfEffect;
    std::function<void (int pageId, const juce::var& req, bool ok, const juce::String& error)> replyToPage;
};

/** The largest file a page can drag out (a render or a take fits several times over). */
constexpr juce::int64 maxDragBytes = juce::int64 (1) << 30;

/** The "drag" request {"id", "req", "path"} of an effect page, dragged from `editor`. What is
    dragged is a copy of the page's file as it is at the request, in a folder of the rack's own
    (`rack::paths::dragCopies()`, where no effect reaches) under the file's own name: the file is
    read without following a link anywhere below its effect's folder, so that nothing the effect
    puts in its place later, and no link it planted, reaches the program that takes the drop. A
    path that names no regular file is answered "no such file" at once, a file larger than
    `maxDragBytes` or one that can't be copied "the drag didn't start". Otherwise the reply comes
    once the drag ran ("ok" true) or could not ("the drag didn't start"). No reply comes once
    `editor` is gone. A drag's copy is removed at the first request after that drag ended, and at
    the process's end; copies left by processes that are gone go at the next request.
    [main-thread] */
void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions);
} // namespace rack::dragout
