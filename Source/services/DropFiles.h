// The files that drags hand out to other programs, which keep them where the drop put them.
#pragma once

#include "content/ContentFolder.h"

#include <juce_core/juce_core.h>

#include <atomic>

namespace rack::dragout
{
/** A folder of the rack's own (`rack::paths::dragFiles()`, in the user's data folder, where no
    effect reaches) holding the files that drags handed out. A host may import a dropped file by
    reference and keep its path in a project, so nothing here is ever removed by the rack: not at a
    later drag, nor when the editor closes, the process ends or the plug-in is unloaded. The user
    removes what is no longer wanted.

    What is handed out is made from the descriptor that the confined reader opened, never from the
    effect's path again, so nothing the effect puts in the file's place later reaches the program
    that takes the drop:
    - a hard link to that file, in "<device>.<inode>/<name>", where both folders are on one file
      system: made at once and costing no room; a later drag of the same file gives the same path;
    - else a copy, in "<SHA-256 of the content>/<name>", written under a locked temporary name in
      the folder and linked into place without replacing anything: one copy per content and name.
    A name that holds something else (a file the user replaced or edited) is never overwritten: the
    next free one of "<key>-2", "<key>-3", ... is taken. So drags of both plug-in libraries of one
    process, and of processes in other sandboxes that share the folder, never remove or overwrite
    each other's files.

    A value object: each holds only its folder's path. [thread-safe] */
class DropFiles
{
public:
    /** Whether hard links are made (tests make copies on one file system). */
    enum class Links
    {
        whereTheyCan,
        never
    };

    explicit DropFiles (juce::File folder, Links links = Links::whereTheyCan);

    /** A hard link to the file that `from` opened, named `name` (a plain file name); the empty
        file when none can be made here (another file system, the file's last name gone, a refusal
        of the system): then `copy` serves. Takes no time. */
    juce::File link (const ContentFolder::Reader& from, const juce::String& name) const;

    /** A copy of what `from` reads (from where it is now to its end), named `name`; the same file
        as an earlier copy of the same content and name. The empty file when it can't be made, or
        when `cancelled` is set while it copies (its temporary file then goes). Reads and writes the
        whole file: for a worker thread. Temporary files that ended processes left in the folder
        go first. */
    juce::File copy (ContentFolder::Reader& from, const juce::String& name, const std::atomic<bool>& cancelled) const;

private:
    juce::File folder;
    Links links;
};
} // namespace rack::dragout
