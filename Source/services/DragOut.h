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

/** `start` for files that are still being made: the drag waits for the pointer to move as
    `start`'s does, and starts once `filesReady` has handed over its files (at once when they came
    first). While the pointer has moved and the files are not there yet, no time-out ends the
    wait: the button coming up does ("done(false)"). Returns the drag's number for `filesReady`,
    or 0 when `done` was called at once. [main-thread] */
int startWhenReady (juce::Component& from, std::function<void (bool)> done);

/** The files of drag `number` (`startWhenReady`); none: they could not be made, and the drag
    ends with false. Does nothing once that drag no longer waits. [main-thread] */
void filesReady (int number, const juce::StringArray& files);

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
    dragged is handed out by `DropFiles` in `rack::paths::dragFiles()`, made from the page's file
    as it is at the request and opened without following a link anywhere below its effect's
    folder, so that nothing the effect puts in its place later, and no link it planted, reaches
    the program that takes the drop; it stays there after the drop. A path that names no regular
    file is answered "no such file" at once, a file larger than `maxDragBytes` "the drag didn't
    start". A hard link is made at once; a copy (where no link can be made) is made on a worker
    thread while the drag waits for the pointer, and one not ready when the button comes up, or
    that can't be made, answers "the drag didn't start". Otherwise the reply comes once the drag
    ran ("ok" true) or could not ("the drag didn't start"). No reply comes once `editor` is gone.
    Nothing is handed out for a drag that can't start. [main-thread] */
void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions);
} // namespace rack::dragout
