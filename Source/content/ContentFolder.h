// The content folder of one installation job, as the file system sees it.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace rack
{
/** Keeps files that the rack writes and reads inside one folder that untrusted code may also write
    in (an effect's data folder, where its guest can plant links). The folder is resolved once
    (symbolic links followed: the folder itself is the rack's); every target is checked against it.
    Below it nothing is reached through a link: folders are opened and made one name at a time from
    a descriptor of the folder, never following a link, files are written through a descriptor of
    their parent folder, which is checked again before the finished file is renamed into place, and
    read through a descriptor opened in their parent folder without following a link.
    Used by content jobs, drags, renders and microphone takes; [thread-safe]: the methods share no
    mutable state, and each `Writer` and `Reader` is used by one thread at a time. */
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

    /** Makes `dir` and its missing parents (mode 0755) strictly below the folder, never through a
        link. False when `dir` is the folder itself, is not inside it, a link or a file stands in
        its way, or it cannot be made. */
    bool makeFolder (const juce::File& dir) const;

    /** An open descriptor (of a folder or a file), closed with the object. */
    class Descriptor
    {
    public:
        Descriptor() = default;
        explicit Descriptor (int fd) noexcept : fd (fd) {}
        Descriptor (Descriptor&& other) noexcept : fd (other.fd) { other.fd = -1; }
        Descriptor& operator= (Descriptor&& other) noexcept;
        ~Descriptor();

        bool isOpen() const noexcept { return fd >= 0; }
        int get() const noexcept { return fd; }

    private:
        int fd = -1;
    };

    /** Where a new file goes: the deepest folder on its way that exists, held open from the moment
        it was checked, the folders still to be made below it (outermost first), and the file's
        name. Closed when the target was refused. */
    struct Place
    {
        Descriptor folder;
        juce::StringArray missing;
        juce::String name;

        bool isOpen() const noexcept { return folder.isOpen(); }
    };

    /** The place of `target`, strictly below the folder: the folder is opened by its path (and
        must still be the folder that was resolved), each folder below it by name without
        following a link, as far as they exist. A link or a file where a folder should be, a name
        "." or "..", or a target outside close the place. */
    Place place (const juce::File& target) const;

    /** Makes the place's missing folders (mode 0755) one by one in its open folder, opening each
        without following a link, and leaves the deepest one open. False, with the place closed,
        when one can't be made or a link took its name. */
    static bool makeFolders (Place& place);

    /** `file` with its deepest existing ancestor replaced by that ancestor's real path and the
        missing rest appended; `file` unchanged when the real path cannot be had. */
    static juce::File resolved (const juce::File& file);

    /** Bytes free on the volume that holds the folder (or its deepest existing ancestor). */
    juce::int64 bytesFree() const;

    /** Writes `dir` (the folder itself or a folder below it, reached without a link) to the disk,
        so that the files renamed into it stay there after a power loss. False when it can't be
        opened or synced. */
    bool syncFolder (const juce::File& dir) const;

    /** A file below the folder, opened for reading: its folders one by one from the folder's
        descriptor and the file in the last of them, none through a link, and without waiting (a
        FIFO or a device is opened at once and refused, never read). Only a regular file of at
        most `maxBytes` is open; what `read` gives never exceeds that, even when the file grows. */
    class Reader
    {
    public:
        enum class Refused
        {
            no,       // open
            noFile,   // nothing there, a link on the way or at the name, a folder, not a regular file
            tooLarge, // a regular file of more than `maxBytes`
        };

        Reader (const ContentFolder& owner, const juce::File& target, juce::int64 maxBytes);

        bool isOpen() const noexcept { return file.isOpen(); }
        Refused refused() const noexcept { return why; }

        /** The file's size when it was opened (-1 when not open). */
        juce::int64 getSize() const noexcept { return size; }

        /** The open file's descriptor (-1 when not open), owned by the reader: for what must be
            made of the very file that was opened (its status, a link to it), never for reading
            past the reader's limit. */
        int getDescriptor() const noexcept { return file.get(); }

        /** Reads up to `bytes` bytes: the count read, 0 at the end, -1 on an error or once the file
            has grown past `maxBytes`. */
        juce::int64 read (void* into, size_t bytes);

    private:
        Descriptor file;
        Refused why = Refused::noFile;
        juce::int64 size = -1, limit = 0, done = 0;
    };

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
            /** The target's name, a part unique to this writer and ".part" (`createTemporary`,
                locked while the writer holds it): writers of one target may overlap, each
                installs a whole file, and the last to commit wins. */
            own,
            /** "<name without extension>.partial", else "<...> (2).partial" and so on: the first
                name that nothing (not even a dangling link) has yet; nothing is replaced. */
            firstFree
        };

        /** Opens the target's place (`ContentFolder::place`), which must be inside the folder, and
            creates the temporary file there without following links (for `shared`, deleting an
            old one of the same name first). */
        Writer (const ContentFolder& owner, const juce::File& target, size_t bufferBytes = 16384,
                Temporary temporary = Temporary::shared);
        /** Makes the place's missing folders (none through a link) and creates the temporary file
            in its folder without following links; the target is the place's name there. */
        Writer (const ContentFolder& owner, Place place, Temporary temporary, size_t bufferBytes = 16384);
        ~Writer();

        Writer (const Writer&) = delete;
        Writer& operator= (const Writer&) = delete;

        bool isOpen() const noexcept { return file >= 0; }

        /** Buffers and writes; false once any write has failed. */
        bool write (const void* data, size_t size);

        /** Writes out the buffer; false once any write has failed. */
        bool flush();
        /** Writes out the buffer and makes the file durable on the disk; false once any write or
            this sync has failed. */
        bool sync();

        /** The write position in bytes from the file's start (-1 when not open). */
        juce::int64 position() const;
        /** Writes out the buffer and moves the write position (for formats that finish their
            header last); false once any write has failed. */
        bool seek (juce::int64 offset);

        /** Flushes, optionally syncs to the disk, closes, checks the parent folder again and
            renames the temporary file over the target. False (and the temporary file deleted) on
            any failure. */
        bool commit (bool syncToDisk = false);

        /** Deletes the temporary file without writing out the buffer; every later call fails. */
        void discard();

        /** The temporary file's name (empty while not open). */
        const juce::String& getTemporaryName() const noexcept { return partName; }

    private:
        bool parentStillInside() const;
        void create (Temporary);

        const ContentFolder& owner;
        juce::String name, partName;
        Descriptor parent;
        int file = -1;
        std::vector<char> buffer;
        size_t used = 0;
        bool failed = false;
    };

    /** A seekable output stream over a writer, for formats that finish their header last (the
        framework's WAV writer). The writer outlives it. */
    class WriterStream : public juce::OutputStream
    {
    public:
        explicit WriterStream (Writer& w) : writer (w) {}
        void flush() override { writer.flush(); }
        bool setPosition (juce::int64 position) override { return writer.seek (position); }
        juce::int64 getPosition() override { return writer.position(); }
        bool write (const void* data, size_t size) override { return writer.write (data, size); }

    private:
        Writer& writer;
    };

private:
    bool isInsideResolved (const juce::String& realPath, bool allowFolderItself) const;
    Descriptor openFolder() const;

    juce::File folder;
    juce::String resolvedFolder;
};
} // namespace rack
