// Dragging an effect's file out of the plug-in's window into the host.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace rack::dragout
{
/** Waits for the next movement of the left mouse button in `from`'s window and starts the
    system's file drag of `files` from `from` there; when that drag ends, the web view inside
    `from` gets the mouse-up it never saw. `done` is called exactly once, possibly before `start`
    returns: true once a drag ran, false when none did (the button was not down or came up before
    the pointer moved, 3 seconds passed, another drag replaced this one, `from` went, or the
    system refused the drag). One drag waits at a time in the process. [main-thread] */
void start (juce::Component& from, const juce::StringArray& files, std::function<void (bool)> done);

/** What a drag hands out: files that may take their names only as the drag starts. Destroyed
    without `place`, it leaves nothing behind. */
class HandOut
{
public:
    virtual ~HandOut() = default;

    /** The files to drag, given their names now that the drag starts; none: it can't start.
        [main-thread] */
    virtual juce::StringArray place() = 0;

    /** The system refused the drag after `place`: takes back what `place` made. [main-thread] */
    virtual void unplace() {}
};

/** `start` for files that are still being made: the drag waits for the pointer to move as
    `start`'s does, and starts once `filesReady` has handed over its files (at once when they came
    first). While the pointer has moved and the files are not there yet, no time-out ends the
    wait: the button coming up does ("done(false)"). Returns the drag's number for `filesReady`,
    or 0 when `done` was called at once. [main-thread] */
int startWhenReady (juce::Component& from, std::function<void (bool)> done);

/** The files of drag `number` (`startWhenReady`), placed only when the drag starts and dropped
    (destroyed unplaced) on every other end of the wait; null: they could not be made, and the
    drag ends with false. Does nothing but drop them once that drag no longer waits.
    [main-thread] */
void filesReady (int number, std::unique_ptr<HandOut> files);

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
    dragged is a file of its own that `DropFiles` hands out in `rack::paths::dragFiles()`, made
    from the page's file opened at the request without following a link anywhere below its
    effect's folder, so that nothing the effect writes later, in the file or in its place, and no
    link it planted, reaches the program that takes the drop (nor that program's writes the
    effect); it stays there after the drop. A path that names no regular file is answered "no such
    file" at once, a file larger than `maxDragBytes` "the drag didn't start". The copy is made on a
    worker thread while the drag waits for the pointer, and takes its name in the folder only as
    the drag starts: a copy not ready when the button comes up, or that can't be made, answers
    "the drag didn't start", and a drag that doesn't start leaves nothing in the folder.
    Otherwise the reply comes once the drag ran ("ok" true) or could not ("the drag didn't
    start"). No reply comes once `editor` is gone. [main-thread] */
void handleRequest (juce::Component& editor, const juce::var& request, RequestFunctions functions);
} // namespace rack::dragout
