// Replacing a file so that readers, in this process or another, see the old content or the new,
// never a mixture.
#pragma once

#include <juce_core/juce_core.h>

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

/** Removes, in the open folder `folder`, the temporary files that `temporaryNameFor` named for a
    process that has ended (a writer that died before it could rename or remove its file): regular
    files "<name>.<pid>-<n>.part" whose pid is not this process and names no running process. Links
    (never followed), folders, other names and the files of live writers stay; nothing below the
    folder is looked at. [thread-safe] */
void removeTemporariesOfEndedProcesses (int folder);

/** Whether `pid` names a process that has ended: above 0 (0 and below would name process groups),
    not this process, and unknown to the system. A live process of another user counts as
    running. [thread-safe] */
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
