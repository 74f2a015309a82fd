// The content folder of one installation job, as the file system sees it.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace rack
{
/** Keeps a content job's files inside its content folder. The folder is resolved once (symbolic
    links followed); every target is checked against it, and files are written through a
    descriptor of their parent folder that is itself checked, without following a link planted at
    the file's own name. Owned by one content job; [thread-safe]: the methods share no mutable
    state, and each `Writer` is used by one thread. */
class ContentFolder
{
public:
    explicit ContentFolder (const juce::File& folder);

    const juce::File& getFolder() const noexcept { return folder; }

    /** The folder's child at a manifest path (which has passed the path rules), made by appending
        it: a leading "~" names a file, never the home folder. */
    juce::File childAt (const juce::String& path) const { return childOf (folder, path); }
    static juce::File childOf (const juce::File& folder, const juce::String& path);

    /** Whether `target` lies below the folder both as written and once its existing part is
        resolved (a symbolic link inside that leads out fails). */
    bool contains (const juce::File& target) const;

    /** Makes `dir` and its missing parents (mode 0755) strictly below the folder. False when `dir`
        is the folder itself, is not inside it, or cannot be made. */
    bool makeFolder (const juce::File& dir) const;

    /** `file` with its deepest existing ancestor replaced by that ancestor's real path and the
        missing rest appended; `file` unchanged when the real path cannot be had. */
    static juce::File resolved (const juce::File& file);

    /** Bytes free on the volume that holds the folder (or its deepest existing ancestor). */
    juce::int64 bytesFree() const;

    /** A new file written beside its target under a temporary name, and moved over the target
        only by `commit`. Destroying an uncommitted writer deletes the temporary file. */
    class Writer
    {
    public:
        /** How the temporary file is named. */
        enum class Temporary
        {
            /** The target's name with ".part" appended: one writer of a target at a time (a
                content job, the only writer in its folder), and a new writer replaces what an
                earlier one left unfinished. */
            shared,
            /** The target's name, a part unique to this writer and ".part": writers of one target
                may overlap, each installs a whole file, and the last to commit wins. */
            own
        };

        /** Opens the target's parent folder (which must lie inside the content folder) and creates
            the temporary file without following links, deleting an old one of the same name
            first. */
        Writer (const ContentFolder& owner, const juce::File& target, size_t bufferBytes = 16384,
                Temporary temporary = Temporary::shared);
        ~Writer();

        Writer (const Writer&) = delete;
        Writer& operator= (const Writer&) = delete;

        bool isOpen() const noexcept { return file >= 0; }

        /** Buffers and writes; false once any write has failed. */
        bool write (const void* data, size_t size);

        /** Writes out the buffer; false once any write has failed. */
        bool flush();

        /** The write position in bytes from the file's start (-1 when not open). */
        juce::int64 position() const;
        /** Writes out the buffer and moves the write position (for formats that finish their
            header last); false once any write has failed. */
        bool seek (juce::int64 offset);

        /** Flushes, optionally syncs to the disk, closes, checks the parent folder again and
            renames the ".part" file over the target. False (and the ".part" file deleted) on any
            failure. */
        bool commit (bool syncToDisk = false);

    private:
        bool parentStillInside() const;
        void discard();

        const ContentFolder& owner;
        juce::String name, partName;
        int parent = -1, file = -1;
        std::vector<char> buffer;
        size_t used = 0;
        bool failed = false;
    };

private:
    bool isInsideResolved (const juce::String& realPath, bool allowFolderItself) const;

    juce::File folder;
    juce::String resolvedFolder;
};
} // namespace rack
