// The files that drags hand out to other programs, which keep them where the drop put them.
#pragma once

#include "content/ContentFolder.h"

#include <juce_core/juce_core.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>

namespace rack::dragout
{
/** A folder of the rack's own (`rack::paths::dragFiles()`, in the user's data folder, where no
    effect reaches) holding the files that drags handed out. A host may import a dropped file by
    reference and keep its path in a project, so nothing handed out is ever removed by the rack:
    not at a later drag, nor when the editor closes, the process ends or the plug-in is unloaded.
    The user removes what is no longer wanted.

    What is handed out is a file of its own, a snapshot: nothing the effect writes into its file
    later (in place or in its place) reaches the program that takes the drop, and nothing that
    program writes into the dropped file reaches the effect. It is made from the descriptor that
    the confined reader opened, never from the effect's path again: a clone where the file system
    offers one (copy-on-write: Btrfs, XFS), else a copy of the bytes. It lies in the folder under a
    locked temporary name until the drag starts, and only then takes its name,
    "<SHA-256 of the content>/<name>": one copy per content and name. A name that holds something
    else (a file the user replaced or edited) is never overwritten: the next free one of
    "<key>-2/<name>", "<key>-3/<name>", ... is taken. So drags of both plug-in libraries of one
    process, and of processes in other sandboxes that share the folder, never remove or overwrite
    each other's files.

    A value object: each holds only its folder's path. [thread-safe] */
class DropFiles
{
public:
    explicit DropFiles (juce::File folder);

    /** A copy made by `DropFiles::copy` that has no name in the folder yet: it lies there under a
        locked temporary name (on the disk already) until `place` names it, and goes with this
        object unless it was placed. Used by one thread at a time; it may move between threads. */
    class Copy
    {
    public:
        ~Copy();
        Copy (const Copy&) = delete;
        Copy& operator= (const Copy&) = delete;

        /** Gives the copy its name: the earlier copy of the same content and name that `copy`
            found, while it is unchanged, else one link of the copy at the first free name, with
            the folders whose entries that changed written to the disk. The file's path; the empty
            file when no name could be had (nothing is left of it then). Only a few system calls:
            for the moment the drag starts. Called once. */
        juce::File place();

        /** Takes back a name that `place` made (a drag that the system refused after all) while
            it still names this copy; an earlier copy found by `copy` stays. */
        void unplace();

    private:
        friend class DropFiles;
        Copy (juce::File folder, ContentFolder::Descriptor drags, int file, juce::String temporaryName,
              juce::String name, juce::String digest);

        juce::File folder;
        ContentFolder::Descriptor drags;
        int file; // the temporary file, holding its lock
        juce::String temporaryName, name, digest;
        struct stat made {};
        int earlier = 0; // the "<key>" number holding the same content and name, 0 for none
        struct stat earlierStatus {};
        int placedAt = 0; // the number of the name that `place` made
        bool madeItsFolder = false;
    };

    /** A copy of the whole file that `from` opened (nothing read from it yet), to be named `name`
        (a plain file name) by `Copy::place`; with it the earlier copy of the same content and name
        is looked for. Null when it can't be made, or when `cancelled` is set while it copies (its
        temporary file then goes). Reads and writes the whole file: for a worker thread. Temporary
        files that ended processes left in the folder go first. */
    std::unique_ptr<Copy> copy (ContentFolder::Reader& from, const juce::String& name, const std::atomic<bool>& cancelled) const;

private:
    juce::File folder;
};
} // namespace rack::dragout
