// Replacing a file so that readers, in this process or another, see the old content or the new,
// never a mixture.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace rack
{
/** Writes all `size` bytes to the open file `fd`, going on after interrupted and partial writes.
    False when a write fails (the file then holds some of the bytes). [thread-safe] */
bool writeAll (int fd, const void* data, size_t size);

/** A temporary name for a new version of the file named `fileName`, unique to the caller in this
    process and across processes: the name, ".", the process id, "-", a counter, ".part". A ".part"
    shared between writers could be truncated by one while another renames it into place.
    [thread-safe] */
juce::String temporaryNameFor (const juce::String& fileName);

/** Makes, in the open folder `folder`, a new file for a new version of `fileName` under a name of
    `temporaryNameFor` (mode 0644, no link followed), and takes the lock on it that tells live
    writers from ended ones (see `removeTemporariesOfEndedProcesses`): it lasts as long as the
    returned descriptor, or a duplicate of it, stays open. Where the file system can't lock at all,
    the file is made without a lock (no cleaner removes it then). A name that is taken (a process
    with the same id in another PID namespace, or the other plug-in library of this process, which
    counts on its own), whose lock another holder has, or that a cleaner removed before the lock
    was taken is passed over for the next; a name given up is removed while it is still the
    caller's file.
    Returns the descriptor (open for writing, close-on-exec) and sets `name`; -1 when no file could
    be made. [thread-safe] */
int createTemporary (int folder, const juce::String& fileName, juce::String& name);

/** Ends a writer's temporary file `temporaryName` (open as `fd`, made by `createTemporary` in the
    open folder `folder`): closes `fd`, which reports any late write error, and, when `ok` and
    `stillValid` (if given) allow, renames the file over `target` in that folder; otherwise removes
    it. The lock is held until the rename has been made, so no cleaner takes the file between.
    Returns whether the file is now at `target`. `fd` is -1 afterwards. [thread-safe] */
bool installTemporary (int& fd, int folder, const juce::String& temporaryName, const juce::String& target, bool ok,
                       const std::function<bool()>& stillValid = {});

/** Removes, in the open folder `folder`, the temporary files that `temporaryNameFor` named for a
    process that has ended (a writer that died before it could rename or remove its file): regular
    files "<name>.<pid>-<n>.part" whose pid is not this process and looks ended
    (`processHasEnded`), and whose writer's lock (`createTemporary`) can be taken at once. The lock
    is what tells: a pid can look ended for a live writer in another PID namespace (another
    sandbox or container sharing the folder), so a file whose lock can't be tested (the file
    system can't lock) is kept. A file of an older writer that holds no lock is still kept while
    its pid lives. Links (never followed), folders, other names and the files of live
    writers stay; nothing below the folder is looked at. [thread-safe] */
void removeTemporariesOfEndedProcesses (int folder);

/** Whether `pid` looks like a process that has ended: above 0 (0 and below would name process
    groups), not this process, and unknown to the system. A live process of another user counts as
    running; one in another PID namespace looks ended, so nothing is removed on this answer alone.
    [thread-safe] */
bool processHasEnded (int pid);

/** Writes `size` bytes into a new sibling of `file` named by `temporaryNameFor`, flushes it to the disk and renames it over `file`. Missing parent
    folders are made (mode 0755). Returns whether `file` now holds the data; on failure `file` is
    unchanged and the temporary file is gone. Two writers of one file at once each install a
    complete file; the last rename wins. [thread-safe] */
bool writeAtomically (const juce::File& file, const void* data, size_t size);

inline bool writeAtomically (const juce::File& file, const juce::MemoryBlock& data)
{
    return writeAtomically (file, data.getData(), data.getSize());
}
} // namespace rack
